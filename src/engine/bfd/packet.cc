// The BFD Control packet as received: the RFC 5880 section 6.8.6 checks that every datagram
// passes before a session is looked up, the length of the authentication section of each type,
// and the predicates on authentication types.

#include <cstring>

#include "engine/bfd/wire.h"
#include "lumo/bfd.h"

using lumo::bfd::auth_bit;
using lumo::bfd::get_be32;

// Runs for every received datagram, in receive softirq context: byte compares only. The order
// of the checks decides which reason is reported when several fail.
bool lumo_packet_valid(const uint8_t *pkt, size_t len, uint32_t *reason) {
    // Zero means that no check has failed so far. *reason is written only on failure, so after a
    // true result the caller's variable still holds its old value.
    uint32_t code = 0;
    // This check has to come first: the ones after it read header bytes without looking at len
    // again.
    if (len < LUMO_BFD_HDR_LEN) {
        code = LUMO_RFC_TOO_SHORT;
    } else if ((pkt[LUMO_BFD_OFF_VERS_DIAG] >> 5) != LUMO_BFD_VERSION) {
        code = LUMO_RFC_VERSION;
    } else if (pkt[LUMO_BFD_OFF_LENGTH] > len) {
        // Length is only bounded from above by len, so trailing bytes are accepted: a 60-byte
        // datagram with Length 24 passes.
        code = LUMO_RFC_LENGTH_BEYOND_DATA;
    } else if (auth_bit(pkt)) {
        // The A bit selects the lower bound for Length: 28 with an authentication section, 24
        // without one. Auth Len is judged against its type alone; auth_section_fits in wire.h is
        // the test that the section also ends within Length.
        if (pkt[LUMO_BFD_OFF_LENGTH] < LUMO_BFD_MIN_AUTH_LEN) {
            code = LUMO_RFC_AUTH_TOO_SHORT;
        } else {
            // 28 <= Length <= len: the section header is readable.
            const uint8_t auth_len = pkt[LUMO_BFD_OFF_AUTH_LEN];
            switch (pkt[LUMO_BFD_OFF_AUTH_TYPE]) {
                case LUMO_AUTH_SIMPLE_PASSWORD:
                    // The range is the 3-byte section header plus a password of 1 to 16 bytes.
                    if (auth_len < LUMO_AUTH_LEN_SIMPLE_MIN ||
                        auth_len > LUMO_AUTH_LEN_SIMPLE_MAX) {
                        code = LUMO_RFC_SIMPLE_AUTH_LEN;
                    }
                    break;
                case LUMO_AUTH_KEYED_MD5:
                case LUMO_AUTH_METICULOUS_KEYED_MD5:
                    if (auth_len != LUMO_AUTH_LEN_MD5) {
                        code = LUMO_RFC_MD5_AUTH_LEN;
                    }
                    break;
                case LUMO_AUTH_KEYED_SHA1:
                case LUMO_AUTH_METICULOUS_KEYED_SHA1:
                    if (auth_len != LUMO_AUTH_LEN_SHA1) {
                        code = LUMO_RFC_SHA1_AUTH_LEN;
                    }
                    break;
                case LUMO_AUTH_SEQ_NUM_ONLY:
                    if (auth_len != LUMO_AUTH_LEN_SEQ_NUM_ONLY) {
                        code = LUMO_RFC_SEQ_ONLY_AUTH_LEN;
                    }
                    break;
                default:
                    // Type 0 also ends here: a packet with the A bit set must name a known type.
                    code = LUMO_RFC_AUTH_TYPE;
                    break;
            }
        }
    } else if (pkt[LUMO_BFD_OFF_LENGTH] < LUMO_BFD_HDR_LEN) {
        // Reached only with the A bit clear, for example by a 24-byte datagram whose Length says
        // 20.
        code = LUMO_RFC_LENGTH_TOO_SHORT;
    }

    // The header fields are read only after the first group has passed, because a datagram that
    // failed as too short may not contain them.
    if (code == 0) {
        if (pkt[LUMO_BFD_OFF_DETECT_MULT] == 0) {
            code = LUMO_RFC_DETECT_MULT_ZERO;
        } else if ((pkt[LUMO_BFD_OFF_FLAGS] & LUMO_BFD_FLAG_MULTIPOINT) != 0) {
            code = LUMO_RFC_MULTIPOINT;
        } else if (get_be32(pkt + LUMO_BFD_OFF_MY_DISC) == 0) {
            code = LUMO_RFC_MY_DISC_ZERO;
        } else if (get_be32(pkt + LUMO_BFD_OFF_YOUR_DISC) == 0 &&
                   (pkt[LUMO_BFD_OFF_FLAGS] & LUMO_BFD_STATE_INIT_OR_UP) != 0) {
            // A peer in AdminDown (0) or Down (1) may not have learned our discriminator yet, so
            // zero is accepted from it. Init (2) and Up (3) share the high bit of the state field,
            // so one mask covers both.
            code = LUMO_RFC_YOUR_DISC_ZERO;
        }
    }
    if (code != 0) {
        if (reason != nullptr) {
            *reason = code;
        }
        return false;
    }
    return true;
}

// Returns a string literal for every value, including 0 and unknown codes, so the result is never
// null and must not be freed.
const char *lumo_packet_reason_text(uint32_t reason) {
    switch (reason) {
        case LUMO_RFC_AUTH_TOO_SHORT:
            return "authenticated packet shorter than 28 bytes";
        case LUMO_RFC_SEQ_ONLY_AUTH_LEN:
            return "sequence-number-only Auth Len not 8";
        case LUMO_RFC_MD5_AUTH_LEN:
            return "MD5 Auth Len not 24";
        case LUMO_RFC_LENGTH_BEYOND_DATA:
            return "Length beyond the bytes received";
        case LUMO_RFC_SIMPLE_AUTH_LEN:
            return "Simple Password Auth Len outside 4..19";
        case LUMO_RFC_SHA1_AUTH_LEN:
            return "SHA1 Auth Len not 28";
        case LUMO_RFC_TOO_SHORT:
            return "fewer than 24 bytes";
        case LUMO_RFC_YOUR_DISC_ZERO:
            return "Your Discriminator 0 in state Init or Up";
        case LUMO_RFC_MULTIPOINT:
            return "Multipoint bit set";
        case LUMO_RFC_DETECT_MULT_ZERO:
            return "Detect Mult 0";
        case LUMO_RFC_MY_DISC_ZERO:
            return "My Discriminator 0";
        case LUMO_RFC_LENGTH_TOO_SHORT:
            return "Length below 24";
        case LUMO_RFC_AUTH_TYPE:
            return "unknown Auth Type";
        case LUMO_RFC_VERSION:
            return "version not 1";
        default:
            return "unknown reason";
    }
}

// Length of the password at key, up to its first zero byte and at most max bytes.
static uint32_t password_len(const uint8_t *key, uint32_t max) {
    uint32_t n = 0;
    // The bound is tested before the byte is read, so a password that fills all max bytes needs no
    // terminator.
    while (n < max && key[n] != 0) {
        n++;
    }
    return n;
}

// Section length of the types whose length does not depend on a password; 0 for Simple
// Password and for the types without a section.
static uint32_t fixed_auth_header_len(uint8_t auth_type) {
    if (lumo_is_md5_auth(auth_type)) {
        return LUMO_AUTH_LEN_MD5;
    }
    if (lumo_is_sha1_auth(auth_type)) {
        return LUMO_AUTH_LEN_SHA1;
    }
    if (auth_type == LUMO_AUTH_SEQ_NUM_ONLY) {
        return LUMO_AUTH_LEN_SEQ_NUM_ONLY;
    }
    return 0;
}

// A null password counts as empty and gives 3, the bare section header; "secret" gives 3 + 6 = 9.
// Otherwise the pointer must be readable up to its first zero byte or for LUMO_AUTH_PASSWORD_MAX
// bytes. The digest types ignore it.
uint32_t lumo_auth_header_len(uint8_t auth_type, const char *password) {
    if (auth_type == LUMO_AUTH_SIMPLE_PASSWORD) {
        const auto *p = reinterpret_cast<const uint8_t *>(password);
        return sizeof(lumo::bfd::bfd_auth_password) +
               (p == nullptr ? 0 : password_len(p, LUMO_AUTH_PASSWORD_MAX));
    }
    return fixed_auth_header_len(auth_type);
}

// Takes the Simple Password length from a section already in wire form, whose auth_len bytes must
// be readable. A null section or an Auth Len outside 4..19 yields 0, which
// lumo_tx_set_packet_valid refuses when the A bit is set.
int lumo_auth_header_len_hdr(uint8_t auth_type, const lumo_auth_section *section) {
    if (auth_type == LUMO_AUTH_SIMPLE_PASSWORD) {
        if (section == nullptr || section->auth_len < LUMO_AUTH_LEN_SIMPLE_MIN ||
            section->auth_len > LUMO_AUTH_LEN_SIMPLE_MAX) {
            return 0;
        }
        // The range check above keeps this subtraction from wrapping and leaves n between 1 and
        // 16.
        const uint32_t n = section->auth_len - sizeof(lumo::bfd::bfd_auth_password);
        lumo_auth_key key{};
        // The offsets count from the start of the packet while section points at Auth Type, so
        // their difference is the password's offset within the section.
        std::memcpy(key.key,
                    reinterpret_cast<const uint8_t *>(section) + LUMO_BFD_OFF_AUTH_PASSWORD -
                        LUMO_BFD_OFF_AUTH_TYPE,
                    n);
        // A zero byte ends the password early: Auth Len 10 with "abc" and then a zero gives 3 + 3
        // = 6, not 10.
        return static_cast<int>(sizeof(lumo::bfd::bfd_auth_password) + password_len(key.key, n));
    }
    return static_cast<int>(fixed_auth_header_len(auth_type));
}

// The key arrives by value, so there is no null case; an all-zero key gives 3 for Simple Password.
int lumo_auth_header_len_for_python(uint8_t auth_type, lumo_auth_key key) {
    if (auth_type == LUMO_AUTH_SIMPLE_PASSWORD) {
        return static_cast<int>(sizeof(lumo::bfd::bfd_auth_password) +
                                password_len(key.key, LUMO_AUTH_PASSWORD_MAX));
    }
    return static_cast<int>(fixed_auth_header_len(auth_type));
}

// This and the predicates below look at the low byte only, so higher bits in the argument do not
// change the answer.
bool lumo_is_simple_auth(uint32_t auth_type) {
    return (auth_type & 0xff) == LUMO_AUTH_SIMPLE_PASSWORD;
}

bool lumo_is_md5_auth(uint32_t auth_type) {
    const uint32_t t = auth_type & 0xff;
    return t == LUMO_AUTH_KEYED_MD5 || t == LUMO_AUTH_METICULOUS_KEYED_MD5;
}

bool lumo_is_sha1_auth(uint32_t auth_type) {
    const uint32_t t = auth_type & 0xff;
    return t == LUMO_AUTH_KEYED_SHA1 || t == LUMO_AUTH_METICULOUS_KEYED_SHA1;
}

bool lumo_auth_has_seq_num(uint32_t auth_type) {
    const uint32_t t = auth_type & 0xff;
    // The range test relies on the four digest types having consecutive values, 2 to 5. Simple
    // Password lies below it, and the sequence-number-only type needs its own comparison.
    return (t >= LUMO_AUTH_KEYED_MD5 && t <= LUMO_AUTH_METICULOUS_KEYED_SHA1) ||
           t == LUMO_AUTH_SEQ_NUM_ONLY;
}

// True only for the two non-meticulous digest types, whose sequence number may repeat from one
// packet to the next. The meticulous types return false although they use a key too.
bool lumo_auth_is_keyed(uint32_t auth_type) {
    const uint32_t t = auth_type & 0xff;
    return t == LUMO_AUTH_KEYED_MD5 || t == LUMO_AUTH_KEYED_SHA1;
}
