// Receive authentication cost per packet: lumo_auth_valid for an unauthenticated, a Keyed MD5
// and a Keyed SHA1 packet, each beside OpenSSL's digest of the same bytes, so that the ratio of
// the engine's own digests to a tuned library can be read from one run. Transmit (the digest
// only, lumo_auth_process) is measured the same way.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "lumo/bfd.h"

namespace {

constexpr uint8_t KEY_ID = 1;
const uint8_t KEY[LUMO_AUTH_KEY_LEN] = {'b', 'e', 'n', 'c', 'h', '-', 'k', 'e', 'y', '-',
                                        '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A BFD packet of the given type (0, 2 or 4) as a peer sends it, signed with KEY.
std::vector<uint8_t> packet(uint8_t type) {
    const uint8_t section = type == LUMO_AUTH_KEYED_MD5    ? LUMO_AUTH_LEN_MD5
                            : type == LUMO_AUTH_KEYED_SHA1 ? LUMO_AUTH_LEN_SHA1
                                                           : 0;
    std::vector<uint8_t> p(LUMO_BFD_HDR_LEN + section);
    p[0] = LUMO_BFD_VERSION << 5;
    p[1] = LUMO_BFD_STATE_UP << LUMO_BFD_STATE_SHIFT | (section ? LUMO_BFD_FLAG_AUTH : 0);
    p[2] = 3;
    p[3] = static_cast<uint8_t>(p.size());
    put_be32(&p[4], 1);
    put_be32(&p[8], 2);
    put_be32(&p[12], 300000);
    put_be32(&p[16], 300000);
    if (section != 0) {
        p[24] = type;
        p[25] = section;
        p[26] = KEY_ID;
        put_be32(&p[28], 1000);
        const size_t n = type == LUMO_AUTH_KEYED_MD5 ? LUMO_MD5_DIGEST_LEN : LUMO_SHA1_DIGEST_LEN;
        std::memcpy(&p[32], KEY, n);
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_Digest(p.data(), p.size(), digest, &len,
                   type == LUMO_AUTH_KEYED_MD5 ? EVP_md5() : EVP_sha1(), nullptr);
        std::memcpy(&p[32], digest, n);
    }
    return p;
}

void auth_valid(benchmark::State &state, uint8_t type) {
    std::vector<uint8_t> pkt = packet(type);
    lumo_rx_auth auth{};
    auth.auth_type = type;
    std::memcpy(auth.keys[0].key, KEY, sizeof KEY);
    auth.keys[0].key_id = KEY_ID;
    auth.keys[0].valid = 1;
    uint64_t short_count = 0;
    uint64_t mismatch_count = 0;
    for (auto _ : state) {
        uint32_t seq = 1000;  // keyed: the same number again is accepted
        const bool ok = lumo_auth_valid(pkt.data(), &auth, auth.keys, &seq, &short_count,
                                        &mismatch_count, 3, nullptr, 0, pkt.size(), nullptr);
        if (!ok) {
            state.SkipWithError("packet refused");
            break;
        }
        benchmark::DoNotOptimize(pkt.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkt.size()));
}

// OpenSSL's digest of the same bytes, with its context and method set up once.
void openssl_digest(benchmark::State &state, const char *name, uint8_t type) {
    const std::vector<uint8_t> pkt = packet(type);
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    uint8_t digest[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        unsigned len = 0;
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, pkt.data(), pkt.size());
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkt.size()));
}

// OpenSSL's digest of `bytes` for authentication `type` (2 or 4); its length in *len.
void reference_digest(const std::vector<uint8_t> &bytes, uint8_t type, uint8_t *digest,
                      unsigned *len) {
    EVP_Digest(bytes.data(), bytes.size(), digest, len,
               type == LUMO_AUTH_KEYED_MD5 ? EVP_md5() : EVP_sha1(), nullptr);
}

// The engine's own digest of the same bytes, without the authentication around it.
void lumo_digest(benchmark::State &state, uint8_t type) {
    const std::vector<uint8_t> pkt = packet(type);
    const auto len = static_cast<uint32_t>(pkt.size());
    uint8_t digest[LUMO_SHA1_DIGEST_LEN];
    for (auto _ : state) {
        if (type == LUMO_AUTH_KEYED_MD5) {
            lumo_md5_cksum(pkt.data(), len, len, digest, nullptr);
        } else {
            sha1_cksum(pkt.data(), len, digest);
        }
        benchmark::DoNotOptimize(digest);
    }
    uint8_t expected[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    reference_digest(pkt, type, expected, &n);
    if (std::memcmp(digest, expected, n) != 0) {
        state.SkipWithError("the digest differs from OpenSSL's");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkt.size()));
}

void auth_process(benchmark::State &state, uint8_t type) {
    std::vector<uint8_t> pkt = packet(type);
    lumo_auth_section tmpl{};
    std::memcpy(tmpl.key, KEY, sizeof KEY);
    uint32_t counter = 0;
    std::memset(&pkt[32], 0, pkt.size() - 32);
    for (auto _ : state) {
        lumo_auth_process(pkt.data(), 0, type, &counter, &tmpl, nullptr);
        benchmark::DoNotOptimize(pkt.data());
    }
    // The last packet signed must carry the digest of its bytes with the key in its place.
    std::vector<uint8_t> keyed = pkt;
    const size_t n = type == LUMO_AUTH_KEYED_MD5 ? LUMO_MD5_DIGEST_LEN : LUMO_SHA1_DIGEST_LEN;
    std::memcpy(&keyed[32], KEY, n);
    uint8_t expected[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    reference_digest(keyed, type, expected, &len);
    if (std::memcmp(&pkt[32], expected, n) != 0) {
        state.SkipWithError("the packet was not signed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkt.size()));
}

BENCHMARK_CAPTURE(auth_valid, none, LUMO_AUTH_NONE);
BENCHMARK_CAPTURE(auth_valid, keyed_md5, LUMO_AUTH_KEYED_MD5);
BENCHMARK_CAPTURE(lumo_digest, md5_48_bytes, LUMO_AUTH_KEYED_MD5);
BENCHMARK_CAPTURE(openssl_digest, md5_same_48_bytes, "MD5", LUMO_AUTH_KEYED_MD5);
BENCHMARK_CAPTURE(auth_valid, keyed_sha1, LUMO_AUTH_KEYED_SHA1);
BENCHMARK_CAPTURE(lumo_digest, sha1_52_bytes, LUMO_AUTH_KEYED_SHA1);
BENCHMARK_CAPTURE(openssl_digest, sha1_same_52_bytes, "SHA1", LUMO_AUTH_KEYED_SHA1);
BENCHMARK_CAPTURE(auth_process, keyed_md5, LUMO_AUTH_KEYED_MD5);
BENCHMARK_CAPTURE(auth_process, keyed_sha1, LUMO_AUTH_KEYED_SHA1);

}  // namespace
