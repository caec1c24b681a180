// Reception checks of lumo_packet_valid and the authentication-type helpers.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "bfd/bfd_test_util.h"
#include "lumo/bfd.h"

namespace lumo::bfd::test {
namespace {

// Zero is free to mean acceptance because it is no reason code: lumo_packet_reason_text(0) gives
// the unknown text.
constexpr uint32_t VALID = 0;

// One row of the reception table. The packet is a function, so its bytes are built when the row
// runs, inside the scope that names the case.
struct rx_case {
    const char *name;
    std::function<bytes()> packet;
    uint32_t expected;  // VALID or a LUMO_RFC_* code
};

bytes plain() {
    // The acceptable base that other rows spoil: state Up, both discriminators nonzero, Detect
    // Mult 3, Length 24 and no authentication.
    return make_packet({});
}

// The edit runs before make_packet, which then computes Length and adds the A flag for a non-empty
// section. A wrong Length therefore has to be patched in afterwards with set_byte.
bytes with(const std::function<void(bfd_fields &)> &edit, const bytes &section = {}) {
    bfd_fields f;
    edit(f);
    return make_packet(f, section);
}

// A Simple Password section of the given Auth Len (password bytes 'p').
bytes simple_with_len(uint8_t auth_len) {
    // Type, Auth Len and key ID are kept even when auth_len is below 3. An auth_len of 4 adds one
    // password byte, which makes a 28-byte packet.
    bytes s{LUMO_AUTH_SIMPLE_PASSWORD, auth_len, 1};
    s.resize(auth_len < 3 ? 3 : auth_len, 'p');
    return s;
}

// A section of a type with an Auth Len that need not match it, padded to at least 4 bytes.
bytes section_with_len(uint8_t type, uint8_t auth_len) {
    bytes s{type, auth_len, 1, 0};
    // The section only grows here, with zeros, so a small Auth Len still leaves four real bytes
    // behind it.
    if (auth_len > s.size()) {
        s.resize(auth_len);
    }
    return s;
}

// Also lengthens, filling with zeros: the 24-byte plain packet becomes 40 bytes. The Length byte
// keeps its old value, which is how rows make it disagree with the datagram size.
bytes truncate(bytes b, size_t n) {
    b.resize(n);
    return b;
}

// Patches a finished packet, leaving the caller's bytes alone as b is a copy. Offset 3 is Length;
// offset 25 is Auth Len, the second byte after the 24-byte header.
bytes set_byte(bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}

// Rows follow the order of the checks. Those with two faults pin that order: 23 bytes with version
// 0 must report the size, not the version. Moving a check in lumo_packet_valid can therefore fail
// a row even though the packet is still rejected.
const rx_case rx_cases[] = {
    {"unauthenticated 24 bytes", plain, VALID},
    {"bytes beyond Length are allowed", [] { return truncate(plain(), 40); }, VALID},
    // 1. datagram size, before anything else
    {"23 bytes even with a wrong version",
     [] { return truncate(with([](auto &f) { f.version = 0; }), 23); }, LUMO_RFC_TOO_SHORT},
    {"empty datagram", [] { return bytes{}; }, LUMO_RFC_TOO_SHORT},
    // 2. version
    {"24 bytes of version 0", [] { return with([](auto &f) { f.version = 0; }); },
     LUMO_RFC_VERSION},
    {"version 2 before a Length beyond the data",
     [] { return set_byte(with([](auto &f) { f.version = 2; }), 3, 60); }, LUMO_RFC_VERSION},
    // 3. Length against the datagram, before any authentication test
    {"Length 60 in 52 bytes with a bad auth type",
     [] { return set_byte(truncate(make_packet({}, section_with_len(9, 28)), 52), 3, 60); },
     LUMO_RFC_LENGTH_BEYOND_DATA},
    // 4. authentication section
    {"A set, Length 27, whatever the type",
     [] { return set_byte(truncate(make_packet({}, section_with_len(2, 24)), 27), 3, 27); },
     LUMO_RFC_AUTH_TOO_SHORT},
    {"A set in a 24-byte datagram: no section byte is read",
     [] { return with([](auto &f) { f.flags = LUMO_BFD_FLAG_AUTH; }); }, LUMO_RFC_AUTH_TOO_SHORT},
    {"A set, short Length before Detect Mult 0",
     [] {
         // The packet is built with 24 + 4 = 28 bytes, then cut to 27 with Length set to match.
         // Length agrees with the datagram, so only the authentication minimum and Detect Mult are
         // at fault, and the former must win.
         return set_byte(truncate(make_packet({.detect_mult = 0}, section_with_len(1, 4)), 27), 3,
                         27);
     },
     LUMO_RFC_AUTH_TOO_SHORT},
    {"Simple Password, Length 28, Auth Len 4", [] { return make_packet({}, simple_with_len(4)); },
     VALID},
    {"Simple Password, Auth Len 19", [] { return make_packet({}, simple_with_len(19)); }, VALID},
    {"Simple Password, Auth Len 3",
     [] { return set_byte(make_packet({}, simple_with_len(4)), 25, 3); }, LUMO_RFC_SIMPLE_AUTH_LEN},
    {"Simple Password, Auth Len 20", [] { return make_packet({}, simple_with_len(20)); },
     LUMO_RFC_SIMPLE_AUTH_LEN},
    {"Keyed MD5, Auth Len 24", [] { return make_packet({}, seq_section(2, 1, 1)); }, VALID},
    {"Meticulous MD5, Auth Len 28", [] { return make_packet({}, section_with_len(3, 28)); },
     LUMO_RFC_MD5_AUTH_LEN},
    {"Keyed MD5, Auth Len 8", [] { return make_packet({}, section_with_len(2, 8)); },
     LUMO_RFC_MD5_AUTH_LEN},
    {"Keyed SHA1, Auth Len 28", [] { return make_packet({}, seq_section(4, 1, 1)); }, VALID},
    {"Meticulous SHA1, Auth Len 24", [] { return make_packet({}, section_with_len(5, 24)); },
     LUMO_RFC_SHA1_AUTH_LEN},
    {"type 255, Auth Len 8", [] { return make_packet({}, seq_section(255, 1, 1)); }, VALID},
    {"type 255, Auth Len 24", [] { return make_packet({}, section_with_len(255, 24)); },
     LUMO_RFC_SEQ_ONLY_AUTH_LEN},
    {"A set, type 0", [] { return make_packet({}, section_with_len(0, 8)); }, LUMO_RFC_AUTH_TYPE},
    {"A set, type 6", [] { return make_packet({}, section_with_len(6, 24)); }, LUMO_RFC_AUTH_TYPE},
    {"A set, type 254", [] { return make_packet({}, section_with_len(254, 8)); },
     LUMO_RFC_AUTH_TYPE},
    {"A set, bad type before Detect Mult 0",
     [] { return make_packet({.detect_mult = 0}, section_with_len(7, 8)); }, LUMO_RFC_AUTH_TYPE},
    // 5. Length without authentication
    {"A clear, Length 20 in 24 bytes", [] { return set_byte(plain(), 3, 20); },
     LUMO_RFC_LENGTH_TOO_SHORT},
    {"A clear, Length 20 before Detect Mult 0",
     [] { return set_byte(with([](auto &f) { f.detect_mult = 0; }), 3, 20); },
     LUMO_RFC_LENGTH_TOO_SHORT},
    // 6..9. header fields
    {"Detect Mult 0 with M set",
     [] {
         // Two faults at once: the M bit is refused too, but Detect Mult is tested first.
         return with([](auto &f) {
             f.detect_mult = 0;
             f.flags = LUMO_BFD_FLAG_MULTIPOINT;
         });
     },
     LUMO_RFC_DETECT_MULT_ZERO},
    {"M set with My Discriminator 0",
     [] {
         // M is reported ahead of the zero My Discriminator, which would otherwise be the reason.
         return with([](auto &f) {
             f.flags = LUMO_BFD_FLAG_MULTIPOINT;
             f.my_disc = 0;
         });
     },
     LUMO_RFC_MULTIPOINT},
    {"My Discriminator 0 in Up with Your Discriminator 0",
     [] {
         // Your Discriminator 0 is an error of its own in Up, so this row shows that My
         // Discriminator is tested before it.
         return with([](auto &f) {
             f.my_disc = 0;
             f.your_disc = 0;
         });
     },
     LUMO_RFC_MY_DISC_ZERO},
    {"Down with Your Discriminator 0",
     [] {
         // A peer that is Down may not have learned our discriminator yet, so zero has to be
         // accepted or a session could never start.
         return with([](auto &f) {
             f.state = LUMO_BFD_STATE_DOWN;
             f.your_disc = 0;
         });
     },
     VALID},
    {"AdminDown with Your Discriminator 0",
     [] {
         return with([](auto &f) {
             f.state = LUMO_BFD_STATE_ADMIN_DOWN;
             f.your_disc = 0;
         });
     },
     VALID},
    {"Init with Your Discriminator 0",
     [] {
         // Init means the sender has already heard from us, so it must know our discriminator;
         // zero is excused only in Down and AdminDown.
         return with([](auto &f) {
             f.state = LUMO_BFD_STATE_INIT;
             f.your_disc = 0;
         });
     },
     LUMO_RFC_YOUR_DISC_ZERO},
    {"Up with Your Discriminator 0", [] { return with([](auto &f) { f.your_disc = 0; }); },
     LUMO_RFC_YOUR_DISC_ZERO},
    {"P, F, C and D are not interpreted",
     [] {
         // A and M are left out because each of them changes the outcome: A calls for a section
         // and M is refused.
         return with([](auto &f) {
             f.flags = LUMO_BFD_FLAG_POLL | LUMO_BFD_FLAG_FINAL | LUMO_BFD_FLAG_CPI |
                       LUMO_BFD_FLAG_DEMAND;
         });
     },
     VALID},
};

TEST(PacketValid, ReasonCodesInOrder) {
    for (const auto &c : rx_cases) {
        SCOPED_TRACE(c.name);
        // The heap copy ends at the last datagram byte, so in a sanitizer build a check that reads
        // a field before testing the size is caught, even for the empty datagram.
        const exact_buffer pkt(c.packet());
        // A value outside the range of reason codes, and not zero either, so that clearing the
        // reason on success would also fail the test.
        constexpr uint32_t UNTOUCHED = 0xdeadbeef;
        uint32_t reason = UNTOUCHED;
        const bool valid = lumo_packet_valid(pkt.data.get(), pkt.size, &reason);
        if (c.expected == VALID) {
            EXPECT_TRUE(valid);
            EXPECT_EQ(reason, UNTOUCHED) << "the reason is left alone on success";
        } else {
            EXPECT_FALSE(valid);
            EXPECT_EQ(reason, c.expected);
        }
    }
}

TEST(PacketValid, EveryReasonHasItsOwnText) {
    const std::string unknown = lumo_packet_reason_text(0);
    EXPECT_EQ(unknown, "unknown reason");
    // One past the highest code. A code added after LUMO_RFC_VERSION breaks this line and must
    // also extend the loop below.
    EXPECT_EQ(lumo_packet_reason_text(LUMO_RFC_VERSION + 1), unknown);
    EXPECT_EQ(lumo_packet_reason_text(0xffffffffu), unknown);
    EXPECT_STREQ(lumo_packet_reason_text(LUMO_RFC_DETECT_MULT_ZERO), "Detect Mult 0");
    std::set<std::string> seen;
    // The loop relies on the codes being contiguous, with these two names at the ends.
    for (uint32_t code = LUMO_RFC_AUTH_TOO_SHORT; code <= LUMO_RFC_VERSION; ++code) {
        const std::string text = lumo_packet_reason_text(code);
        EXPECT_NE(text, unknown) << "code " << code;
        // insert reports false when the text is already in the set, which means two codes share
        // one message.
        EXPECT_TRUE(seen.insert(text).second) << "code " << code << " repeats \"" << text << '"';
    }
}

// The same length is asked for in three ways: from a password string, from a received section and
// from a configured key. They must agree for each type.
TEST(AuthHeaderLen, ByTypeForEachForm) {
    const lumo_auth_key key = make_key(1, "secret");
    lumo_auth_section section{};
    // 3 bytes before the password plus the 6 of "secret". The value stays 9 for every type, so
    // results such as 24 for type 2 must come from the type and not from this field.
    section.auth_len = 9;
    std::memcpy(reinterpret_cast<uint8_t *>(&section) + 3, "secret", 6);
    struct {
        uint8_t type;
        uint32_t expected;
    } cases[] = {{0, 0}, {1, 9}, {2, 24}, {3, 24}, {4, 28}, {5, 28}, {6, 0}, {254, 0}, {255, 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(lumo_auth_header_len(c.type, "secret"), c.expected);
        EXPECT_EQ(lumo_auth_header_len_hdr(c.type, &section), static_cast<int>(c.expected));
        EXPECT_EQ(lumo_auth_header_len_for_python(c.type, key), static_cast<int>(c.expected));
    }
}

TEST(AuthHeaderLen, SimplePasswordLengthRules) {
    // The string has 19 characters, of which 16 count: 3 + 16 = 19. Without the cap the result
    // would be 22.
    EXPECT_EQ(lumo_auth_header_len(1, "0123456789abcdefXYZ"), 19u) << "at most 16 bytes";
    // An empty password still yields the 3 leading bytes here, whereas the section form below
    // answers 0 for an Auth Len of 3.
    EXPECT_EQ(lumo_auth_header_len(1, ""), 3u);
    EXPECT_EQ(lumo_auth_header_len_for_python(1, make_key(1, "0123456789abcdefXYZ")), 19);

    lumo_auth_section section{};
    uint8_t *password = reinterpret_cast<uint8_t *>(&section) + 3;
    section.auth_len = 19;
    std::memcpy(password, "0123456789abcdef", 16);
    EXPECT_EQ(lumo_auth_header_len_hdr(1, &section), 19);
    // Four password bytes remain before the zero, so the result is 3 + 4 = 7 although Auth Len
    // still says 19.
    password[4] = 0;
    EXPECT_EQ(lumo_auth_header_len_hdr(1, &section), 7) << "up to the first zero byte";
    section.auth_len = 6;
    // The zero byte is overwritten again, leaving Auth Len as the only limit: 6 - 3 = 3 password
    // bytes count.
    std::memcpy(password, "0123456789abcdef", 16);
    EXPECT_EQ(lumo_auth_header_len_hdr(1, &section), 6) << "at most Auth Len - 3 bytes";
    // Outside 4 to 19 the result is 0 rather than a clamped length, matching the range
    // lumo_packet_valid accepts.
    section.auth_len = 20;
    EXPECT_EQ(lumo_auth_header_len_hdr(1, &section), 0);
    section.auth_len = 3;
    EXPECT_EQ(lumo_auth_header_len_hdr(1, &section), 0);
}

// Higher bits must be ignored: 0x102 behaves as type 2, 0x1ff as 255 and 0x100 as 0.
TEST(AuthTypePredicates, LowEightBitsOfTheType) {
    struct {
        uint32_t type;
        // keyed holds for types 2 and 4 only, not for the meticulous types 3 and 5 nor for the
        // simple password. seq also covers 255, which has a sequence number but no digest.
        bool simple, md5, sha1, seq, keyed;
    } cases[] = {
        {0, false, false, false, false, false},     {1, true, false, false, false, false},
        {2, false, true, false, true, true},        {3, false, true, false, true, false},
        {4, false, false, true, true, true},        {5, false, false, true, true, false},
        {6, false, false, false, false, false},     {255, false, false, false, true, false},
        {0x102, false, true, false, true, true},    {0x1ff, false, false, false, true, false},
        {0x100, false, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(lumo_is_simple_auth(c.type), c.simple);
        EXPECT_EQ(lumo_is_md5_auth(c.type), c.md5);
        EXPECT_EQ(lumo_is_sha1_auth(c.type), c.sha1);
        EXPECT_EQ(lumo_auth_has_seq_num(c.type), c.seq);
        EXPECT_EQ(lumo_auth_is_keyed(c.type), c.keyed);
    }
}

}  // namespace
}  // namespace lumo::bfd::test
