// The receive-session requests liblumo builds and the notifications it decodes.
#include "client/rx_session_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "client/notifications.h"

namespace lumo::client {
namespace {

// Checks the layout of receive-session requests and the decoding of the two notifications that
// lumod sends on its own. A request is a fixed record followed by a complete, framed failure
// message, so the test reads the record with this helper, takes the rest by length and runs it
// through the same splitter and decoder a receiver would use. The copy needs a payload of at least
// the record's size, which is why the builder's result is asserted first. Refusals and packet
// changes are driven by tables in which a case differs from a good one in a single respect.
lumo_rx_session_msg fixed_part(const std::vector<uint8_t> &payload) {
    lumo_rx_session_msg m{};
    std::memcpy(&m, payload.data(), sizeof(m));
    return m;
}

TEST(rx_session_builder, PayloadCarriesEveryParameterAndTheFailureMessage) {
    rx_session_params p;
    p.discriminator = 0x42;
    p.type = 3;
    p.timer = true;
    p.tlv_timestamp = true;
    p.detect_mult = 5;
    p.interval_us = 50000;
    p.diag = 1;
    p.latch = {7, 9};
    p.auth_type = LUMO_AUTH_METICULOUS_KEYED_SHA1;
    p.bind_ifindex = 4;
    p.ttl_check = LUMO_TTL_CHECK_255;
    // Two keys of different length: a short one to show the zero fill, and one of 20 bytes, the
    // longest SHA1 key the builder takes.
    p.keys = {{3, {'k', 'e', 'y'}}, {4, std::vector<uint8_t>(20, 'x')}};
    p.cookie = 0x1122334455667788;
    std::vector<uint8_t> payload;
    ASSERT_EQ(build_rx_set_session(p, payload), 0);

    const lumo_rx_session_msg m = fixed_part(payload);
    EXPECT_EQ(m.discriminator, 0x42u);
    EXPECT_EQ(m.type, 3);
    // The two booleans that were set become bits of one flags field; equality also shows that no
    // other bit is on.
    EXPECT_EQ(m.flags, RX_SESSION_TIMER | RX_SESSION_TLV_TIMESTAMP);
    EXPECT_EQ(m.detect_mult, 5);
    EXPECT_EQ(m.diag, 1);
    EXPECT_EQ(m.latch_discriminators[0], 7u);
    EXPECT_EQ(m.latch_discriminators[1], 9u);
    // Two discriminators were given, so the next slot must read zero.
    EXPECT_EQ(m.latch_discriminators[2], 0u);
    EXPECT_EQ(m.interval, 50000u);
    EXPECT_EQ(m.auth.ifindex, 4u);
    EXPECT_EQ(m.auth.auth_type, LUMO_AUTH_METICULOUS_KEYED_SHA1);
    EXPECT_EQ(m.auth.ttl_check, LUMO_TTL_CHECK_255);
    // Compares five bytes for a three-byte key, so the first two bytes of fill are checked as
    // well.
    EXPECT_EQ(std::memcmp(m.auth.keys[0].key, "key\0\0", 5), 0);
    EXPECT_EQ(m.auth.keys[0].key_id, 3);
    EXPECT_EQ(m.auth.keys[0].valid, 1);
    EXPECT_EQ(m.auth.keys[1].key[19], 'x');
    EXPECT_EQ(m.auth.keys[1].key_id, 4);

    // The failure message follows, whole: a LUMO_MSG_SESSION_FAILURE with the cookie.
    ASSERT_EQ(payload.size(), sizeof(m) + m.failure_len);
    const std::vector<uint8_t> failure(payload.begin() + sizeof(m), payload.end());
    // The bytes must equal those of the separate builder, given the same discriminator, diag and
    // cookie.
    EXPECT_EQ(failure, build_session_failure(0x42, 1, 0x1122334455667788));
    std::vector<message_view> msgs;
    ASSERT_EQ(split_messages(failure, msgs), 0);
    ASSERT_EQ(msgs.size(), 1u);
    lumo_session_failure f{};
    ASSERT_EQ(decode_session_failure(msgs[0], &f), 0);
    EXPECT_EQ(f.discriminator, 0x42u);
    EXPECT_EQ(f.diag, 1);
    EXPECT_EQ(f.cookie, 0x1122334455667788u);
    // Sequence number and port id 0 tie the message to no request.
    EXPECT_EQ(msgs[0].hdr.nlmsg_seq, 0u);
    EXPECT_EQ(msgs[0].hdr.nlmsg_pid, 0u);
}

TEST(rx_session_builder, ParametersLumodWouldRefuseOrMisreadAreRefused) {
    struct refusal {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(rx_session_params &p);
    };
    const refusal cases[] = {
        {"discriminator 0", [](rx_session_params &p) { p.discriminator = 0; }},
        {"type 5", [](rx_session_params &p) { p.type = 5; }},
        {"nine latch discriminators",
         [](rx_session_params &p) { p.latch = std::vector<uint32_t>(9, 1); }},
        {"latch discriminator 0",
         [](rx_session_params &p) {
             p.latch = {3, 0, 4};
         }},
        {"three keys",
         [](rx_session_params &p) {
             p.auth_type = LUMO_AUTH_KEYED_MD5;
             p.keys = {{1, {'a'}}, {2, {'b'}}, {3, {'c'}}};
         }},
        {"key without authentication",
         [](rx_session_params &p) {
             p.keys = {{1, {'a'}}};
         }},
        {"empty key",
         [](rx_session_params &p) {
             p.auth_type = LUMO_AUTH_KEYED_MD5;
             p.keys = {{1, {}}};
         }},
        {"password of 17 bytes",
         [](rx_session_params &p) {
             p.auth_type = LUMO_AUTH_SIMPLE_PASSWORD;
             p.keys = {{1, std::vector<uint8_t>(17, 'p')}};
         }},
        {"MD5 key of 17 bytes",
         [](rx_session_params &p) {
             p.auth_type = LUMO_AUTH_KEYED_MD5;
             p.keys = {{1, std::vector<uint8_t>(17, 'k')}};
         }},
        {"SHA1 key of 21 bytes",
         [](rx_session_params &p) {
             p.auth_type = LUMO_AUTH_KEYED_SHA1;
             p.keys = {{1, std::vector<uint8_t>(21, 'k')}};
         }},
    };
    for (const refusal &c : cases) {
        rx_session_params p;
        // A discriminator and an interval are set first, so a refusal should come from the change
        // and not from a field left at zero.
        p.discriminator = 1;
        p.interval_us = 1000;
        c.change(p);
        // Starts with old contents. Just the return value is checked, so the test promises nothing
        // about what a refused call leaves in the vector.
        std::vector<uint8_t> payload = {1, 2, 3};
        EXPECT_EQ(build_rx_set_session(p, payload), -EINVAL) << c.name;
    }
}

// Takes the stated packet length and the real number of frame bytes separately, so that a case can
// make them disagree.
std::vector<uint8_t> packet_change_message(uint32_t l3, uint32_t bfd, uint32_t packet_len,
                                           size_t frame_bytes) {
    lumo_packet_change p{};
    p.discriminator = 9;
    p.ifindex = 2;
    p.l3_offset = l3;
    p.bfd_offset = bfd;
    p.packet_len = packet_len;
    std::vector<uint8_t> payload(sizeof(p) + frame_bytes, 0xab);
    std::memcpy(payload.data(), &p, sizeof(p));
    std::vector<uint8_t> buf;
    append_message(buf, LUMO_MSG_PACKET_CHANGE, 0, 0, 0, payload);
    // append_message pads to a multiple of four; cutting the buffer back leaves the message at its
    // stated length, which the splitter accepts for the last message of a buffer.
    buf.resize(LUMO_NLMSG_HDRLEN + payload.size());  // lumod sends the exact length
    return buf;
}

TEST(notifications, PacketChangeDecodesOnlyWhenItsLengthsAgree) {
    struct decode_case {
        const char *name;
        uint32_t l3, bfd, packet_len;
        size_t frame_bytes;
        int expected;
    };
    // The good case adds up as 14 + 28 = 42 for the BFD header and 42 + 24 = 66 for the frame. The
    // others miss by one byte in either direction, put the BFD offset at 67 in a frame of 66, or
    // place the IP header at 50, behind the BFD header at 42.
    const decode_case cases[] = {
        {"whole", 14, 42, 66, 66, 0},
        {"frame shorter than its length", 14, 42, 66, 65, -EBADMSG},
        {"frame longer than its length", 14, 42, 66, 67, -EBADMSG},
        {"BFD header beyond the frame", 14, 67, 66, 66, -EBADMSG},
        {"IP header after the BFD header", 50, 42, 66, 66, -EBADMSG},
    };
    for (const decode_case &c : cases) {
        const std::vector<uint8_t> buf =
            packet_change_message(c.l3, c.bfd, c.packet_len, c.frame_bytes);
        std::vector<message_view> msgs;
        // Splitting must succeed in the bad cases too, since their framing is correct; the
        // disagreement is inside the payload and left to the decoder.
        ASSERT_EQ(split_messages(buf, msgs), 0) << c.name;
        packet_change_view v{};
        EXPECT_EQ(decode_packet_change(msgs[0], &v), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(v.prefix.discriminator, 9u);
            EXPECT_EQ(v.frame.size(), 66u);
            // The BFD view runs from its offset to the end of the frame: 66 - 42 = 24.
            EXPECT_EQ(v.bfd().size(), 24u);
        }
    }
    // A prefix cut short, and a message of another type.
    message_view short_msg{};
    short_msg.hdr.nlmsg_type = LUMO_MSG_PACKET_CHANGE;
    const uint8_t few[10] = {};
    // Set by hand without going through the splitter; the array has to stay alive as long as the
    // view is used.
    short_msg.payload = few;
    packet_change_view v{};
    EXPECT_EQ(decode_packet_change(short_msg, &v), -EBADMSG);
    lumo_session_failure f{};
    EXPECT_EQ(decode_session_failure(short_msg, &f), -EBADMSG);
}

}  // namespace
}  // namespace lumo::client
