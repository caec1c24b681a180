// SHA-1 as FIPS 180-1 defines it, for the digests of Keyed and Meticulous Keyed SHA1 over BFD
// packets. A streaming context that the one-shot sha1_cksum keeps on its stack: safe in any
// context, on any number of CPUs at once.

#include <bit>
#include <cstddef>
#include <cstring>

#include "lumo/bfd.h"

namespace {

constexpr uint32_t SHA1_INIT[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
constexpr uint32_t SHA1_BLOCK = 64;
constexpr uint32_t SHA1_COUNT_AT = 56;  // the bit count fills the last 8 bytes of a block

inline uint32_t load_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void lumo_sha1_init(lumo_sha1_ctx *ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    std::memcpy(ctx->state, SHA1_INIT, sizeof ctx->state);
}

// Compresses the block buffer into H0..H4: 80 rounds, message words big-endian, the schedule
// kept as 16 words in a circular buffer.
void lumo_sha1_step(lumo_sha1_ctx *ctx) {
    uint32_t w[16];
    for (size_t i = 0; i < 16; i++) {
        w[i] = load_be32(ctx->block + 4 * i);
    }
    uint32_t a = ctx->state[0];
    uint32_t b = ctx->state[1];
    uint32_t c = ctx->state[2];
    uint32_t d = ctx->state[3];
    uint32_t e = ctx->state[4];
#pragma GCC unroll 80
    for (int t = 0; t < 80; t++) {
        if (t >= 16) {
            w[t & 15] =
                std::rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
        }
        uint32_t f;
        uint32_t k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        const uint32_t temp = std::rotl(a, 5) + f + e + k + w[t & 15];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = temp;
    }
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
}

void lumo_sha1_loop(lumo_sha1_ctx *ctx, const uint8_t *data, uint32_t len) {
    while (len > 0) {
        const uint32_t room = SHA1_BLOCK - ctx->fill;
        const uint32_t n = len < room ? len : room;
        std::memcpy(ctx->block + ctx->fill, data, n);
        ctx->bit_count += uint64_t{n} * 8;
        ctx->fill = static_cast<uint8_t>((ctx->fill + n) % SHA1_BLOCK);
        data += n;
        len -= n;
        if (ctx->fill == 0) {
            lumo_sha1_step(ctx);
        }
    }
}

// FIPS 180-1 section 4: 0x80, zeros, the 64-bit bit count most significant byte first.
void lumo_sha1_pad(lumo_sha1_ctx *ctx) {
    uint32_t pos = ctx->fill;
    ctx->block[pos++] = 0x80;
    if (pos > SHA1_COUNT_AT) {
        std::memset(ctx->block + pos, 0, SHA1_BLOCK - pos);
        lumo_sha1_step(ctx);
        pos = 0;
    }
    std::memset(ctx->block + pos, 0, SHA1_COUNT_AT - pos);
    for (int i = 0; i < 8; i++) {
        ctx->block[SHA1_COUNT_AT + i] = static_cast<uint8_t>(ctx->bit_count >> (56 - 8 * i));
    }
    lumo_sha1_step(ctx);
    ctx->fill = 0;
}

void lumo_sha1_result(lumo_sha1_ctx *ctx, uint8_t out[LUMO_SHA1_DIGEST_LEN]) {
    lumo_sha1_pad(ctx);
    for (size_t i = 0; i < 5; i++) {
        out[4 * i] = static_cast<uint8_t>(ctx->state[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(ctx->state[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(ctx->state[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(ctx->state[i]);
    }
}

void sha1_cksum(const uint8_t *data, uint32_t len, uint8_t out[LUMO_SHA1_DIGEST_LEN]) {
    lumo_sha1_ctx ctx;
    lumo_sha1_init(&ctx);
    lumo_sha1_loop(&ctx, data, len);
    // The whole input has been read: the output may overlap it.
    lumo_sha1_result(&ctx, out);
}

void lumo_sha1_cksum(const uint8_t *data, uint32_t len, uint8_t out[LUMO_SHA1_DIGEST_LEN]) {
    sha1_cksum(data, len, out);
}
