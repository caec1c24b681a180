// Framing, decoders and builders of liblumo, on hand-written bytes.
#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "lumo/client.h"

namespace lumo::client {
namespace {

// Checks the wire format from both sides: builders are compared with headers written out byte by
// byte, and the splitter and decoders are fed buffers made the same way. This helper copies the
// length it is given without checking it, which is how the malformed cases arise. Well-formed
// input for the decoders goes through append_message and then view(), which splits the buffer and
// returns its first message. Integers are copied in host order, so the literal bytes in the
// expectations hold on a little-endian machine.
std::vector<uint8_t> header_bytes(uint32_t len, uint16_t type, uint16_t flags, uint32_t seq,
                                  uint32_t pid) {
    std::vector<uint8_t> b(16);
    std::memcpy(&b[0], &len, 4);
    std::memcpy(&b[4], &type, 2);
    std::memcpy(&b[6], &flags, 2);
    std::memcpy(&b[8], &seq, 4);
    std::memcpy(&b[12], &pid, 4);
    return b;
}

void append(std::vector<uint8_t> &to, const std::vector<uint8_t> &bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

TEST(Framing, DebugLevelRequestHasTheDocumentedBytes) {
    std::vector<uint8_t> buf;
    const lumo_debug_level_msg m = make_debug_level(42, 0x0102, true);
    append_message(buf, LUMO_MSG_SET_DEBUG_LEVEL, LUMO_NLM_F_REQUEST | LUMO_NLM_F_ACK, 7, 99,
                   bytes_of(m));

    // The first 28 is the length, 16 + 12; the second is the message type. Flags 0x05 are request
    // and acknowledge together.
    std::vector<uint8_t> want = header_bytes(28, 28, 0x05, 7, 99);
    // Level 0x0102 appears as 0x02, 0x01, low byte first, and the true argument became flag bit 1.
    append(want, {42, 0, 0, 0, /*flags*/ 1, 0, 0, 0, /*level*/ 0x02, 0x01, /*reserved*/ 0, 0});
    EXPECT_EQ(buf, want);
}

TEST(Framing, PayloadIsPaddedButLengthIsNot) {
    std::vector<uint8_t> buf;
    const lumo_tx_path_ready_msg ready = make_tx_path_ready();
    append_message(buf, LUMO_MSG_TX_PATH_READY, LUMO_NLM_F_REQUEST, 1, 0, bytes_of(ready));
    const uint8_t odd[5] = {1, 2, 3, 4, 5};
    // Five bytes is the odd size that forces padding: the length says 16 + 5 = 21, while the
    // buffer grows by 24 so that a following header would start on a multiple of four.
    append_message(buf, 40, 0, 2, 0, odd);

    std::vector<uint8_t> want = header_bytes(20, 29, 0x01, 1, 0);
    append(want, {0, 0, 0, 0});
    append(want, header_bytes(21, 40, 0, 2, 0));
    append(want, {1, 2, 3, 4, 5, 0, 0, 0});
    EXPECT_EQ(buf, want);

    std::vector<message_view> msgs;
    ASSERT_EQ(split_messages(buf, msgs), 0);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].hdr.nlmsg_type, 29);
    EXPECT_EQ(msgs[0].payload.size(), 4u);
    EXPECT_EQ(msgs[1].hdr.nlmsg_seq, 2u);
    // The splitter gives back the five bytes without the three of padding.
    ASSERT_EQ(msgs[1].payload.size(), 5u);
    EXPECT_EQ(msgs[1].payload[4], 5);
}

struct split_case {
    const char *name;
    std::vector<uint8_t> buf;
    int result;
    // Number of messages expected in the output, for refused buffers too.
    size_t count;
};

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>> &parts) {
    std::vector<uint8_t> out;
    for (auto &p : parts) {
        append(out, p);
    }
    return out;
}

TEST(Framing, SplitRefusesMalformedBuffers) {
    // The lengths sit right at the limits: 15 is one below the header size and 17 one above the 16
    // bytes present. The value 0xffffffff would wrap to 0 if rounded up to a multiple of four in
    // 32 bits before being compared. The final message may lack its padding, so a length of 17
    // with exactly 17 bytes left is accepted.
    const std::vector<split_case> cases = {
        {"empty", {}, -EBADMSG, 0},
        {"shorter than a header", {1, 2, 3}, -EBADMSG, 0},
        {"length below the header", header_bytes(15, 2, 0, 1, 1), -EBADMSG, 0},
        {"length beyond the buffer", header_bytes(17, 2, 0, 1, 1), -EBADMSG, 0},
        {"huge length", header_bytes(0xffffffff, 2, 0, 1, 1), -EBADMSG, 0},
        {"trailing bytes", concat({header_bytes(16, 1, 0, 0, 1), {0, 0, 0}}), -EBADMSG, 0},
        {"second message broken",
         concat({header_bytes(16, 1, 0, 0, 1), header_bytes(40, 1, 0, 0, 1)}), -EBADMSG, 0},
        {"last message unpadded",
         concat({header_bytes(20, 1, 0, 0, 1), {1, 2, 3, 4}, header_bytes(17, 1, 0, 0, 1), {9}}), 0,
         2},
        {"bare header", header_bytes(16, 3, 0, 0, 1), 0, 1},
    };
    for (const auto &c : cases) {
        std::vector<message_view> msgs;
        EXPECT_EQ(split_messages(c.buf, msgs), c.result) << c.name;
        // A broken second message must also withdraw the first, so a caller never acts on part of
        // a refused buffer.
        EXPECT_EQ(msgs.size(), c.count) << c.name;
    }
}

// The payload in the result points into buf, so the buffer must outlive it. The decoder calls
// below pass temporaries, which last until the end of the full expression. If the split fails the
// test is marked failed and an empty view is returned, so front() is not called on an empty
// vector.
message_view view(const std::vector<uint8_t> &buf) {
    std::vector<message_view> msgs;
    EXPECT_EQ(split_messages(buf, msgs), 0);
    return msgs.empty() ? message_view{} : msgs.front();
}

std::vector<uint8_t> message(uint16_t type, uint32_t pid, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> buf;
    append_message(buf, type, 0, 1, pid, payload);
    return buf;
}

std::vector<uint8_t> le32(int32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

TEST(Decoders, AcknowledgementNeedsTheWholeRecordAndAnErrno) {
    std::vector<uint8_t> full = le32(-EPERM);
    // The request header completes the record: 4 + 16 = 20 bytes.
    append(full, header_bytes(28, 28, 5, 1, 7));
    int err = 1;
    ASSERT_EQ(decode_ack(view(message(LUMO_NLMSG_ERROR, 7, full)), &err), 0);
    EXPECT_EQ(err, -EPERM);

    std::vector<uint8_t> positive = le32(1);
    append(positive, header_bytes(28, 28, 5, 1, 7));
    std::vector<uint8_t> too_negative = le32(-5000);
    append(too_negative, header_bytes(28, 28, 5, 1, 7));
    // One defect each: header missing, payload empty, errno positive, errno too far below zero,
    // and a complete record under the wrong message type.
    const std::vector<std::vector<uint8_t>> bad = {
        message(LUMO_NLMSG_ERROR, 7, le32(0)),  // error without the request header
        message(LUMO_NLMSG_ERROR, 7, {}),           message(LUMO_NLMSG_ERROR, 7, positive),
        message(LUMO_NLMSG_ERROR, 7, too_negative), message(LUMO_NLMSG_DONE, 7, full),
    };
    for (const auto &b : bad) {
        // Reset to a value no valid answer would give, so the check below shows that a refused
        // message leaves the output untouched.
        err = 1;
        EXPECT_EQ(decode_ack(view(b), &err), -EBADMSG);
        EXPECT_EQ(err, 1);
    }
}

TEST(Decoders, DoneCarriesAnErrno) {
    int err = 1;
    ASSERT_EQ(decode_done(view(message(LUMO_NLMSG_DONE, 7, le32(0))), &err), 0);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(decode_done(view(message(LUMO_NLMSG_DONE, 7, le32(-ENOBUFS))), &err), 0);
    EXPECT_EQ(err, -ENOBUFS);
    // Two bytes are too few for the errno.
    EXPECT_EQ(decode_done(view(message(LUMO_NLMSG_DONE, 7, {0, 0})), &err), -EBADMSG);
    EXPECT_EQ(decode_done(view(message(LUMO_NLMSG_DONE, 7, le32(3))), &err), -EBADMSG);
}

TEST(Decoders, Greeting) {
    uint32_t port = 0;
    uint32_t version = 0;
    // The port id is taken from the header's pid field, here 1234, and the version from the
    // payload.
    ASSERT_EQ(decode_greeting(view(message(LUMO_NLMSG_NOOP, 1234, le32(1))), &port, &version), 0);
    EXPECT_EQ(port, 1234u);
    EXPECT_EQ(version, 1u);

    EXPECT_EQ(decode_greeting(view(message(LUMO_NLMSG_NOOP, 1234, le32(2))), &port, &version),
              -EPROTONOSUPPORT);
    // Port id 0 is refused although the version is right.
    EXPECT_EQ(decode_greeting(view(message(LUMO_NLMSG_NOOP, 0, le32(1))), &port, &version),
              -EBADMSG);
    EXPECT_EQ(decode_greeting(view(message(LUMO_NLMSG_NOOP, 5, {1, 0})), &port, &version),
              -EBADMSG);
    EXPECT_EQ(decode_greeting(view(message(LUMO_NLMSG_ERROR, 5, le32(1))), &port, &version),
              -EBADMSG);
}

TEST(Decoders, StatusNeedsTheWholeRecord) {
    lumo_status_record rec{};
    rec.hz = 250;
    rec.wheel_mask = 0x38;
    std::vector<uint8_t> payload(reinterpret_cast<uint8_t *>(&rec),
                                 reinterpret_cast<uint8_t *>(&rec) + sizeof(rec));
    lumo_status_record out{};
    ASSERT_EQ(decode_status(view(message(LUMO_NLMSG_NOOP, 5, payload)), &out), 0);
    EXPECT_EQ(out.hz, 250u);
    EXPECT_EQ(out.wheel_mask, 0x38u);

    // Four bytes short: a partial record is refused rather than filled in with zeros.
    payload.resize(sizeof(rec) - 4);
    EXPECT_EQ(decode_status(view(message(LUMO_NLMSG_NOOP, 5, payload)), &out), -EBADMSG);
}

TEST(Names, NamespaceNamesAreOnePathComponent) {
    EXPECT_TRUE(valid_netns_name("blue"));
    EXPECT_TRUE(valid_netns_name("vrf-1.a"));
    EXPECT_TRUE(valid_netns_name(std::string(255, 'a')));
    // The last name is built with an explicit length to keep its embedded zero byte; from the
    // literal alone it would be just "a". Length 256 is one more than the longest accepted name
    // above.
    const std::vector<std::string> bad_names = {
        "", ".", "..", "../x", "a/b", "/etc", std::string(256, 'a'), std::string("a\0b", 3)};
    for (const std::string &bad : bad_names) {
        EXPECT_FALSE(valid_netns_name(bad)) << bad;
    }
}

TEST(Names, OnlyRootOrTheConfiguredUidIsTrusted) {
    EXPECT_TRUE(trusted_server_uid(0, 0));
    EXPECT_TRUE(trusted_server_uid(0, 1000));
    EXPECT_TRUE(trusted_server_uid(1000, 1000));
    // The first argument is the server's uid and the second the configured one, so the order
    // matters: root is accepted under another setting, but uid 1000 is not when 0 is configured.
    EXPECT_FALSE(trusted_server_uid(1000, 0));
    EXPECT_FALSE(trusted_server_uid(65534, 1000));
}

}  // namespace
}  // namespace lumo::client
