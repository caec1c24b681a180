// Byte access to BFD packets: big-endian fields at any alignment, and the small facts about
// the authentication section that validation and authentication share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lumo/bfd.h"

namespace lumo::bfd {

[[nodiscard]] inline uint32_t get_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The Simple Password section header (RFC 5880 section 4.2): Auth Type, Auth Len, Auth Key ID;
// the password follows.
struct bfd_auth_password {
    uint8_t auth_type;
    uint8_t auth_len;
    uint8_t key_id;
};
static_assert(sizeof(bfd_auth_password) == 3);

[[nodiscard]] inline bool auth_bit(const uint8_t *pkt) {
    return (pkt[LUMO_BFD_OFF_FLAGS] & LUMO_BFD_FLAG_AUTH) != 0;
}

// Bytes of the section that authentication reads or writes for a type: the whole Auth Len for
// Simple Password, the fixed section of the digest types, the 8 bytes of type 255.
[[nodiscard]] inline uint32_t auth_section_span(uint8_t auth_type, uint8_t auth_len) {
    uint32_t fixed = 0;
    if (lumo_is_md5_auth(auth_type)) {
        fixed = LUMO_AUTH_LEN_MD5;
    } else if (lumo_is_sha1_auth(auth_type)) {
        fixed = LUMO_AUTH_LEN_SHA1;
    } else if (auth_type == LUMO_AUTH_SEQ_NUM_ONLY) {
        fixed = LUMO_AUTH_LEN_SEQ_NUM_ONLY;
    }
    return auth_len > fixed ? auth_len : fixed;
}

// True when the authentication section of pkt lies within its Length (byte 3), which the
// caller has checked against the bytes it holds.
[[nodiscard]] inline bool auth_section_fits(const uint8_t *pkt) {
    const uint32_t length = pkt[LUMO_BFD_OFF_LENGTH];
    if (length < LUMO_BFD_MIN_AUTH_LEN) {
        return false;
    }
    return length >= LUMO_BFD_HDR_LEN +
                         auth_section_span(pkt[LUMO_BFD_OFF_AUTH_TYPE], pkt[LUMO_BFD_OFF_AUTH_LEN]);
}

}  // namespace lumo::bfd
