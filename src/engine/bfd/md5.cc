// MD5 as RFC 1321 defines it, for the digests of Keyed and Meticulous Keyed MD5 over BFD
// packets of at most 255 bytes. Whole 64-byte blocks are compressed straight from the caller's
// buffer; only the final partial block and the padding are gathered into a local block. State
// lives on the stack: safe in any context, on any number of CPUs at once.

#include <bit>
#include <cstddef>
#include <cstring>

#include "lumo/bfd.h"

namespace {

constexpr uint32_t MD5_INIT[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// T[i] = floor(abs(sin(i + 1)) * 2^32), RFC 1321 section 3.4.
constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Per-round shift amounts, four per round.
constexpr int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t load_le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

inline void store_le32(uint8_t *p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    std::memcpy(p, &v, sizeof v);
}

// Compresses one 64-byte block (message words little-endian) into the state.
void md5_transform(uint32_t state[4], const uint8_t *block) {
    uint32_t x[16];
    for (size_t i = 0; i < 16; i++) {
        x[i] = load_le32(block + 4 * i);
    }
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    // One step of RFC 1321 section 3.4: a = b + ((a + f(b, c, d) + x[k] + T[i]) <<< s).
    auto step = [&](uint32_t f, int i, int k) {
        const uint32_t rotated = std::rotl(a + f + T[i] + x[k], S[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b += rotated;
    };
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) {
        step((b & c) | (~b & d), i, i);
    }
#pragma GCC unroll 16
    for (int i = 16; i < 32; i++) {
        step((b & d) | (c & ~d), i, (5 * i + 1) & 15);
    }
#pragma GCC unroll 16
    for (int i = 32; i < 48; i++) {
        step(b ^ c ^ d, i, (3 * i + 5) & 15);
    }
#pragma GCC unroll 16
    for (int i = 48; i < 64; i++) {
        step(c ^ (b | ~d), i, (7 * i) & 15);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void md5_cksum_block(const uint8_t *data, uint32_t len, uint32_t total_len, uint32_t state[4]) {
    while (len >= 64) {
        md5_transform(state, data);
        data += 64;
        len -= 64;
    }
    // RFC 1321 section 3.1-3.2: 0x80, zeros to 56 bytes modulo 64, the bit count (64 bits,
    // little-endian) of the whole message.
    uint8_t block[64] = {};
    std::memcpy(block, data, len);
    block[len] = 0x80;
    if (len >= 56) {
        md5_transform(state, block);
        std::memset(block, 0, sizeof block);
    }
    store_le32(block + 56, total_len * 8u);
    store_le32(block + 60, total_len >> 29);
    md5_transform(state, block);
}

void lumo_md5_cksum(const uint8_t *data, uint32_t len, uint32_t total_len,
                    uint8_t out[LUMO_MD5_DIGEST_LEN], const uint32_t *state) {
    uint32_t s[4];
    std::memcpy(s, state != nullptr ? state : MD5_INIT, sizeof s);
    md5_cksum_block(data, len, total_len, s);
    // Only now is the output written: it may overlap the input.
    for (size_t i = 0; i < 4; i++) {
        store_le32(out + 4 * i, s[i]);
    }
}
