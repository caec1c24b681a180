// Installation checks of lumo_tx_set_packet_valid: discriminator, socket type, the
// authentication section against the A bit, the element walk, Length within the data, period.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "bfd/bfd_test_util.h"
#include "lumo/bfd.h"

namespace lumo::bfd::test {
namespace {

// Builds transmit-packet install payloads in memory, passes them to the validator and compares the
// returned errno and the traced text with a table. A case starts from a packet that would pass and
// spoils one aspect of it, or two where the order of the checks matters. The install struct holds
// record and data apart while a case edits them, and payload() joins them last, so the recorded
// data length follows whatever was appended. The trace list is shared between cases and has to be
// emptied before a call.
constexpr uint32_t DISC = 7;
// Plain packets therefore end at 28 + 24 = 52, the figure that recurs in the expected size
// messages.
constexpr uint32_t IP_UDP_LEN = 28;  // IPv4 and UDP headers before the BFD header

// A LUMO_MSG_TX_SET_PACKET payload: the fixed record, then the packet data.
struct install {
    // Value-initialised, so the socket type, auth type and auth section a case leaves alone are
    // zero.
    lumo_tx_set_packet_msg msg{};
    bytes data;

    // IPv4 and UDP headers (zero here), then the BFD packet and anything after it.
    explicit install(const bytes &bfd_and_rest) : data(IP_UDP_LEN) {
        msg.discriminator = DISC;
        msg.period_us = 1000000;
        msg.bfd_offset = IP_UDP_LEN;
        data.insert(data.end(), bfd_and_rest.begin(), bfd_and_rest.end());
    }

    // Sets the authentication record of the message, not the packet: the A bit and the section
    // inside the packet come from make_packet, which lets a case make the two disagree. Without a
    // template the section stays zero. A longer template is cut to the size of the section, so the
    // copy cannot run past it.
    install &auth(uint8_t type, const bytes &tmpl = {}) {
        msg.auth.auth_type = type;
        std::copy_n(tmpl.begin(), std::min(tmpl.size(), sizeof msg.auth.section),
                    reinterpret_cast<uint8_t *>(&msg.auth.section));
        return *this;
    }

    // Returns a reference for chaining. When a setup calls it on a temporary, the lambda returns
    // install by value, so the copy is taken before the temporary dies.
    install &append(const bytes &tail) {
        data.insert(data.end(), tail.begin(), tail.end());
        return *this;
    }

    bytes payload() const {
        lumo_tx_set_packet_msg m = msg;
        // Computed here and on a copy, so it counts bytes appended after construction: a plain
        // packet with one extra byte gives 53. The stored msg keeps its data_len of 0.
        m.data_len = static_cast<uint32_t>(data.size());
        bytes b(sizeof m);
        std::memcpy(b.data(), &m, sizeof m);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
};

bytes plain() {
    return make_packet({});
}

// Takes the vector by value and returns the changed copy. Nothing checks the index, so it must lie
// inside the packet.
bytes set_byte(bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}

struct tx_case {
    const char *name;
    // A function rather than a finished install, so a case can be built again: the test calls it
    // once for the payload and once more for the discriminator it expects in the trace.
    std::function<install()> setup;
    int expected;
    const char *message;  // the one message expected, nullptr for none
    bool message_is_prefix = false;
};

// In the size messages the first number is the data length and the second the offset the walk had
// reached; then come the discriminator, the type of the offending element and the last length
// taken. With elements {0x81, 2, 0x05, 2} the walk goes from 52 to 54, stops at type 5 and prints
// "56 vs 54 ... Tlv 5. 2". A template of type 2 moves the start of the walk to 28 + 48 = 76 even
// when the A bit is clear, while the type 1 template leaves it at 52.
const tx_case tx_cases[] = {
    {"unauthenticated packet ending with its header", [] { return install(plain()); }, 0, nullptr},
    {"discriminator 0",
     [] {
         install i(plain());
         i.msg.discriminator = 0;
         return i;
     },
     -EINVAL, nullptr},
    {"socket type 1",
     [] {
         install i(plain());
         i.msg.sock_type = 1;
         return i;
     },
     0, nullptr},
    {"socket type 2",
     [] {
         install i(plain());
         i.msg.sock_type = 2;
         return i;
     },
     -EAFNOSUPPORT, nullptr},
    // Authentication section against the A bit
    {"A set, Simple Password template with Auth Len 3",
     [] {
         // An Auth Len of 3 covers just the type, length and key id bytes, so the password has no
         // length although bytes follow it in the template.
         return install(make_packet({}, simple_section(1, ""))).auth(1, {1, 3, 1, 'a', 'b', 'c'});
     },
     -EINVAL, "auth_header_len 0 less than bfd_auth_password len 3"},
    {"A clear, the same template and no trailing bytes",
     [] {
         return install(plain()).auth(1, {1, 3, 1, 'a', 'b', 'c'});
     },
     0, nullptr},
    {"A set, template password starting with a zero byte",
     [] {
         return install(make_packet({}, simple_section(1, "x"))).auth(1, {1, 4, 1, 0});
     },
     -EINVAL, "auth_header_len 3 less than bfd_auth_password len 3"},
    {"A set, Simple Password of 3 bytes",
     [] {
         const bytes s = simple_section(1, "abc");
         return install(make_packet({}, s)).auth(1, s);
     },
     0, nullptr},
    {"A set, type 6", [] { return install(make_packet({}, seq_section(2, 1, 0))).auth(6); },
     -EINVAL, "auth_header_len 0 less than bfd_auth_password len 3"},
    {"A set, type 255 with its 8-byte section",
     [] { return install(make_packet({}, seq_section(255, 1, 0))).auth(255); }, 0, nullptr},
    {"A set, Keyed SHA1 with its 28-byte section",
     [] { return install(make_packet({}, seq_section(4, 1, 0))).auth(4); }, 0, nullptr},
    // Element walk
    {"Keyed MD5 section and one extra zero byte",
     [] { return install(make_packet({}, seq_section(2, 1, 0))).auth(2).append({0}); }, -EINVAL,
     "Packet size incorrect for auth type 2. 77 vs 76. Disc 7, Tlv 0. 0"},
    {"element 0x81 of length 2 ending at the end",
     [] {
         return install(plain()).append({0x81, 2});
     },
     0, nullptr},
    {"elements of type 1 and 0x81",
     [] {
         // The walk steps 52, 55, 57 and lands exactly on the end, which is what acceptance
         // requires.
         return install(plain()).append({1, 3, 9, 0x81, 2});
     },
     0, nullptr},
    {"element of type 2",
     [] {
         return install(plain()).append({0x02, 2});
     },
     -EINVAL, "Packet size incorrect for auth type 0. 54 vs 52. Disc 7, Tlv 2. 0"},
    {"bad second element reports the first one's length",
     [] {
         return install(plain()).append({0x81, 2, 0x05, 2});
     },
     -EINVAL, "Packet size incorrect for auth type 0. 56 vs 54. Disc 7, Tlv 5. 2"},
    {"element of length 4 with 3 bytes present",
     [] {
         // The length is added before the bounds test: 52 + 4 = 56 passes the 55 bytes present,
         // hence "55 vs 56".
         return install(plain()).append({1, 4, 0});
     },
     -EINVAL, "Packet size incorrect for auth type 0. 55 vs 56. Disc 7, Tlv 1. 4"},
    {"element of length 0 would not advance",
     [] {
         return install(plain()).append({1, 0});
     },
     -EINVAL, "Packet size incorrect for auth type 0. 54 vs 52. Disc 7, Tlv 1. 0"},
    {"type byte as the last byte of the data", [] { return install(plain()).append({1}); }, -EINVAL,
     "Packet size incorrect for auth type 0. 53 vs 52. Disc 7, Tlv 1. 0"},
    {"A clear, type 2 template: data must reach the end of its section",
     [] { return install(plain()).auth(2); }, -EINVAL,
     "Packet size incorrect for auth type 2. 52 vs 76. Disc 7, Tlv 0. 0"},
    {"A clear, type 2 template, data reaching BFD offset + 48",
     [] { return install(plain()).auth(2).append(bytes(24)); }, 0, nullptr},
    // Everything the transmit path touches lies inside the data
    {"BFD offset beyond the data",
     [] {
         install i(plain());
         // The end of the header is 100 + 24 = 124, which is past the 52 bytes of data.
         i.msg.bfd_offset = 100;
         return i;
     },
     -EINVAL, "Packet size incorrect for auth type 0. 52 vs 124. Disc 7, Tlv 0. 0"},
    {"BFD offset near 2^32",
     [] {
         install i(plain());
         // Adding the 24-byte header to this offset in 32 bits would wrap round to 8 and look as
         // if it fitted. The figures in the message are left open by matching the prefix alone.
         i.msg.bfd_offset = 0xfffffff0u;
         return i;
     },
     -EINVAL, "Packet size incorrect", true},
    {"Length beyond the data", [] { return install(set_byte(plain(), 3, 60)); }, -EINVAL,
     "BFD length 60 at offset 28 exceeds packet data of 52 bytes"},
    {"Length within the data, elements after it",
     [] {
         // The BFD Length still says 24, so these six bytes lie outside the BFD packet but inside
         // the data; the walk covers them, from 52 to 58.
         return install(plain()).append({0x81, 6, 1, 2, 3, 4});
     },
     0, nullptr},
    // Period, last
    {"zero period",
     [] {
         install i(plain());
         i.msg.period_us = 0;
         return i;
     },
     -EINVAL, "Zero period is not supported"},
    {"zero period behind a size error",
     [] {
         install i(plain());
         i.msg.period_us = 0;
         // The stray byte makes the data 53 long. Getting the size message instead of the period
         // message pins the order of the two checks.
         return i.append({0});
     },
     -EINVAL, "Packet size incorrect", true},
};

TEST(TxSetPacketValid, Cases) {
    for (const auto &c : tx_cases) {
        SCOPED_TRACE(c.name);
        // Messages left by the previous case would otherwise be counted against this one.
        traced().clear();
        const exact_buffer payload(c.setup().payload());
        const auto *msg = reinterpret_cast<const lumo_tx_set_packet_msg *>(payload.data.get());
        EXPECT_EQ(lumo_tx_set_packet_valid(msg, capture_trace), c.expected);
        if (c.message == nullptr) {
            // The streamed front() is evaluated only if the expectation fails, that is, when the
            // list has an element.
            EXPECT_TRUE(traced().empty()) << traced().front().text;
            continue;
        }
        // Must be fatal, because the lines below index the first message. It leaves the whole
        // test, so later cases do not run after such a failure.
        ASSERT_EQ(traced().size(), 1u);
        EXPECT_EQ(traced()[0].detail, 0);
        EXPECT_EQ(traced()[0].discriminator, c.setup().msg.discriminator);
        if (c.message_is_prefix) {
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            EXPECT_EQ(traced()[0].text.rfind(c.message, 0), 0u) << traced()[0].text;
        } else {
            EXPECT_EQ(traced()[0].text, c.message);
        }
    }
}

TEST(TxSetPacketValid, NoTraceFunctionIsAllowed) {
    // The extra byte picks a failure that does produce a message, so the validator reaches the
    // point where it would call the trace function and has to cope with nullptr.
    const exact_buffer payload(install(plain()).append({0}).payload());
    EXPECT_EQ(lumo_tx_set_packet_valid(
                  reinterpret_cast<const lumo_tx_set_packet_msg *>(payload.data.get()), nullptr),
              -EINVAL);
}

}  // namespace
}  // namespace lumo::bfd::test
