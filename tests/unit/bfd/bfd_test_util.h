// Builders and references shared by the packet and authentication tests: BFD packets built
// field by field, authentication sections, digests by OpenSSL (an independent implementation),
// and a trace callback that records what it is given.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/bfd/wire.h"
#include "lumo/bfd.h"

namespace lumo::bfd::test {

using bytes = std::vector<uint8_t>;

struct trace_line {
    int detail;
    uint32_t discriminator;
    std::string text;
};

inline std::vector<trace_line> &traced() {
    static std::vector<trace_line> lines;
    return lines;
}

inline void capture_trace(int detail, uint32_t discriminator, const char *text) {
    traced().push_back({detail, discriminator, text});
}

inline std::vector<std::string> traced_texts() {
    std::vector<std::string> texts;
    for (const auto &l : traced()) {
        texts.push_back(l.text);
    }
    return texts;
}

using lumo::bfd::get_be32;
using lumo::bfd::put_be32;

// The mandatory section of a BFD Control packet.
struct bfd_fields {
    uint8_t version = 1;
    uint8_t diag = 0;
    uint8_t state = LUMO_BFD_STATE_UP;
    uint8_t flags = 0;  // LUMO_BFD_FLAG_*; A is set by make_packet when a section is given
    uint8_t detect_mult = 3;
    uint32_t my_disc = 0x01020304;
    uint32_t your_disc = 0x0a0b0c0d;
    uint32_t desired_min_tx = 300000;
    uint32_t required_min_rx = 300000;
    uint32_t required_min_echo_rx = 0;
};

// Header, then the authentication section (A set when it is not empty); Length counts both.
inline bytes make_packet(const bfd_fields &f, const bytes &section = {}) {
    bytes p(LUMO_BFD_HDR_LEN + section.size());
    p[0] = static_cast<uint8_t>(f.version << 5 | (f.diag & LUMO_BFD_DIAG_MASK));
    p[1] = static_cast<uint8_t>(f.state << LUMO_BFD_STATE_SHIFT | f.flags |
                                (section.empty() ? 0 : LUMO_BFD_FLAG_AUTH));
    p[2] = f.detect_mult;
    put_be32(&p[4], f.my_disc);
    put_be32(&p[8], f.your_disc);
    put_be32(&p[12], f.desired_min_tx);
    put_be32(&p[16], f.required_min_rx);
    put_be32(&p[20], f.required_min_echo_rx);
    std::copy(section.begin(), section.end(), p.begin() + LUMO_BFD_HDR_LEN);
    p[3] = static_cast<uint8_t>(p.size());
    return p;
}

inline bytes simple_section(uint8_t key_id, const std::string &password) {
    bytes s(3 + password.size());
    s[0] = LUMO_AUTH_SIMPLE_PASSWORD;
    s[1] = static_cast<uint8_t>(s.size());
    s[2] = key_id;
    std::copy(password.begin(), password.end(), s.begin() + 3);
    return s;
}

// Section of a sequence-number type (2..5, 255) with a zero digest.
inline bytes seq_section(uint8_t type, uint8_t key_id, uint32_t seq) {
    uint8_t len = LUMO_AUTH_LEN_SEQ_NUM_ONLY;
    if (lumo_is_md5_auth(type)) {
        len = LUMO_AUTH_LEN_MD5;
    } else if (lumo_is_sha1_auth(type)) {
        len = LUMO_AUTH_LEN_SHA1;
    }
    bytes s(len);
    s[0] = type;
    s[1] = len;
    s[2] = key_id;
    put_be32(&s[4], seq);
    return s;
}

inline bytes openssl_digest(const EVP_MD *md, const uint8_t *data, size_t len) {
    bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data, len, out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

inline bytes openssl_md5(const bytes &b) {
    return openssl_digest(EVP_md5(), b.data(), b.size());
}
inline bytes openssl_sha1(const bytes &b) {
    return openssl_digest(EVP_sha1(), b.data(), b.size());
}

// Signs a packet of a digest type as its sender would (RFC 5880 sections 6.7.3, 6.7.4): key in
// the digest field, digest over Length bytes, digest in the field.
inline void sign_packet(bytes &pkt, const uint8_t key[LUMO_AUTH_KEY_LEN]) {
    const bool md5 = lumo_is_md5_auth(pkt[LUMO_BFD_OFF_AUTH_TYPE]);
    const size_t n = md5 ? LUMO_MD5_DIGEST_LEN : LUMO_SHA1_DIGEST_LEN;
    std::memcpy(&pkt[LUMO_BFD_OFF_AUTH_DIGEST], key, n);
    const bytes d = openssl_digest(md5 ? EVP_md5() : EVP_sha1(), pkt.data(), pkt[3]);
    std::memcpy(&pkt[LUMO_BFD_OFF_AUTH_DIGEST], d.data(), n);
}

inline lumo_auth_key make_key(uint8_t key_id, const std::string &material, bool valid = true) {
    lumo_auth_key k{};
    std::memcpy(k.key, material.data(), std::min<size_t>(material.size(), sizeof k.key));
    k.key_id = key_id;
    k.valid = valid ? 1 : 0;
    return k;
}

// A heap copy of exactly the given bytes, so that the sanitizers see any read past its end.
struct exact_buffer {
    explicit exact_buffer(const bytes &b) : size(b.size()), data(new uint8_t[b.size()]) {
        std::copy(b.begin(), b.end(), data.get());
    }
    bytes contents() const { return bytes(data.get(), data.get() + size); }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

}  // namespace lumo::bfd::test
