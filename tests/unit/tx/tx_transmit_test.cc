// Transmission: what goes out (flags, timestamps, latched fields, checksum, address and control
// message) and what is counted when it cannot.
#include <cerrno>

#include "engine/tx/tx_transmit.h"
#include "platform/alloc.h"
#include "tx/tx_fixture.h"

namespace lumo::test {
namespace {

// Checks the bytes, address, control message and flags of packets that reached the simulated
// socket, and the counters when a packet cannot be sent. Tests usually install a packet, declare
// the path ready or advance the clock, and read the result with sent_by(). Some compare the sent
// copy with the stored data, because certain changes belong on the wire alone and others must
// persist. Installing before path_ready() yields exactly one packet at a known moment, which the
// timestamp and address tests depend on. Multi-byte fields are read big-endian except where host
// order is the point of the test.
uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

class tx_transmit_test : public tx_test {
  protected:
    // The stored BFD header of packet `disc`.
    std::vector<uint8_t> stored_bfd(uint32_t disc, const tx_params &params) {
        // The layout is computed anew from the parameters, so they must be the ones the packet was
        // installed with. Otherwise the BFD offset would not match the stored data.
        tx_layout layout{};
        (void)tx_packet_data(params, &layout);
        const std::vector<uint8_t> data = view(disc)->data;
        return std::vector<uint8_t>(data.begin() + layout.bfd_offset, data.end());
    }
    // Runs `change` on the packet under its lock and its wheel's lock.
    template <typename F>
    static void mutate(uint32_t disc, F change) LUMO_NO_THREAD_SAFETY_ANALYSIS {
        tx_packet *p = lumo_tx_get_packet(nullptr, disc);
        // A failed assertion leaves this helper but not the calling test, which carries on with
        // the packet unchanged.
        ASSERT_NE(p, nullptr);
        {
            plat::spin_guard_bh wheel_guard(wheels[p->wheel]->lock);
            plat::spin_guard_bh packet_guard(p->lock);
            change(p);
        }
        // Comes after both guards have ended: the packet's lock lies inside the packet, and
        // dropping a last reference frees it.
        lumo_tx_put_packet(p);
    }
};

TEST_F(tx_transmit_test, PollAndFinalNeverGoTogetherAndOobFinalIsSentOnce) {
    set_global_level(3);
    ASSERT_EQ(path_ready(), 0);
    const tx_params params{.disc = 5,
                           .period_us = 40000,
                           .flags = LUMO_TX_FLAG_OOB,
                           .bfd_flags = LUMO_BFD_FLAG_POLL | LUMO_BFD_FLAG_FINAL};
    ASSERT_EQ(install(params), 0);
    sim::advance(25);
    const auto sent = sent_by(5);
    ASSERT_GE(sent.size(), 3u);
    // Both flags were requested, but BFD does not allow Poll and Final in one packet. The
    // out-of-band packet answers with Final, and Poll has to wait.
    EXPECT_EQ(bfd_of(sent[0])[1] & (LUMO_BFD_FLAG_POLL | LUMO_BFD_FLAG_FINAL), LUMO_BFD_FLAG_FINAL);
    for (size_t i = 1; i < sent.size(); i++) {
        EXPECT_EQ(bfd_of(sent[i])[1] & (LUMO_BFD_FLAG_POLL | LUMO_BFD_FLAG_FINAL),
                  LUMO_BFD_FLAG_POLL)
            << i;
    }
    EXPECT_TRUE(sim::has_log("lumo Tx (5): Final cleared, Poll restored to: 1"));
    // Final is cleared in the stored header as well, since each later regular send starts from
    // that data and would repeat it.
    EXPECT_EQ(stored_bfd(5, params)[1] & (LUMO_BFD_FLAG_POLL | LUMO_BFD_FLAG_FINAL),
              LUMO_BFD_FLAG_POLL);
}

TEST_F(tx_transmit_test, RegularFinalClearsPollOnTheWireOnly) {
    ASSERT_EQ(path_ready(), 0);
    const tx_params params{
        .disc = 5, .period_us = 40000, .bfd_flags = LUMO_BFD_FLAG_POLL | LUMO_BFD_FLAG_FINAL};
    ASSERT_EQ(install(params), 0);
    sim::advance(35);
    const auto sent = sent_by(5);
    ASSERT_GE(sent.size(), 3u);
    for (const auto &sp : sent) {
        EXPECT_EQ(bfd_of(sp)[1] & (LUMO_BFD_FLAG_POLL | LUMO_BFD_FLAG_FINAL), LUMO_BFD_FLAG_FINAL);
    }
    // Unlike the out-of-band case, the stored header keeps both flags. Poll is removed from the
    // outgoing packet alone, so each regular send makes the same choice again.
    EXPECT_EQ(stored_bfd(5, params)[1] & (LUMO_BFD_FLAG_POLL | LUMO_BFD_FLAG_FINAL),
              LUMO_BFD_FLAG_POLL | LUMO_BFD_FLAG_FINAL);
}

constexpr uint64_t RAW_NS = 0x123456789A0ull;
// The stamp counts units of 16 ns and keeps the low 32 bits: 0x123456789A0 / 16 is 0x123456789A,
// which is cut to 0x3456789A.
constexpr uint32_t STAMP = static_cast<uint32_t>(RAW_NS / 16);

TEST_F(tx_transmit_test, HeaderTimestampIsWrittenInHostOrder) {
    ASSERT_EQ(install({.disc = 5, .flags = LUMO_TX_FLAG_STAMP_HEADER}), 0);
    // The clock is set before the path becomes ready, because that call sends the packet and takes
    // the stamp.
    sim::set_raw_clock_ns(RAW_NS);
    ASSERT_EQ(path_ready(), 0);
    const auto sent = sent_by(5);
    ASSERT_EQ(sent.size(), 1u);
    uint32_t stamp = 0;
    // Copied in host byte order, where be32() would swap the bytes on a little-endian machine. The
    // copy also avoids an unaligned read.
    std::memcpy(&stamp, bfd_of(sent[0]) + 4, 4);
    EXPECT_EQ(stamp, STAMP);
    // The checksum covers the stamp, so it has to be computed after the stamp is written.
    EXPECT_TRUE(udp_checksum_ok(sent[0].data.data(), sent[0].data.size()));
}

struct element_case {
    const char *name;
    uint8_t auth_type;
    std::vector<uint8_t> elements;
    std::vector<uint8_t> expected;  // the elements as sent
};

// The stamp split into the bytes 0x34, 0x56, 0x78 and 0x9A, highest first, as an element carries
// it.
const uint8_t S0 = STAMP >> 24, S1 = (STAMP >> 16) & 0xff, S2 = (STAMP >> 8) & 0xff,
              S3 = STAMP & 0xff;

// An element is a type byte, a length that counts both leading bytes, and its value. Length 6
// therefore leaves exactly 4 bytes for the stamp, and length 3 makes the search step over 0x01, 3,
// 9 to the next element. A stamp written despite length 2 would overwrite 0x01, 6, 1, 2.
const element_case element_cases[] = {
    {"after_the_header", LUMO_AUTH_NONE, {0x81, 6, 0, 0, 0, 0}, {0x81, 6, S0, S1, S2, S3}},
    {"after_an_md5_section",
     LUMO_AUTH_METICULOUS_KEYED_MD5,
     {0x81, 6, 0, 0, 0, 0},
     {0x81, 6, S0, S1, S2, S3}},
    {"second_element",
     LUMO_AUTH_NONE,
     {0x01, 3, 9, 0x81, 6, 0, 0, 0, 0},
     {0x01, 3, 9, 0x81, 6, S0, S1, S2, S3}},
    {"no_timestamp_element", LUMO_AUTH_NONE, {0x01, 6, 1, 2, 3, 4}, {0x01, 6, 1, 2, 3, 4}},
    // Too short to hold a stamp: the element after it stays as it is.
    {"timestamp_element_too_short",
     LUMO_AUTH_NONE,
     {0x81, 2, 0x01, 6, 1, 2, 3, 4},
     {0x81, 2, 0x01, 6, 1, 2, 3, 4}},
};

class tx_element_test : public tx_test, public ::testing::WithParamInterface<element_case> {};

TEST_P(tx_element_test, TimestampGoesIntoTheFirstTimestampElementBigEndian) {
    const element_case &c = GetParam();
    tx_params params{.disc = 5, .flags = LUMO_TX_FLAG_STAMP_TLV, .auth_type = c.auth_type};
    if (c.auth_type != LUMO_AUTH_NONE) {
        params.key = {1, 2, 3, 4};
    }
    params.elements = c.elements;
    ASSERT_EQ(install(params), 0);
    sim::set_raw_clock_ns(RAW_NS);
    ASSERT_EQ(path_ready(), 0);
    const auto sent = sent_by(5);
    ASSERT_EQ(sent.size(), 1u);
    const uint8_t *bfd = bfd_of(sent[0]);
    // The elements start after the 24 byte header and, with MD5, after a section of 24 more bytes:
    // 8 fixed ones and a 16 byte digest.
    const size_t start = 24 + (c.auth_type != LUMO_AUTH_NONE ? 24 : 0);
    EXPECT_EQ(std::vector<uint8_t>(bfd + start, bfd + start + c.expected.size()), c.expected);
    EXPECT_TRUE(udp_checksum_ok(sent[0].data.data(), sent[0].data.size()));
}

INSTANTIATE_TEST_SUITE_P(tx, tx_element_test, ::testing::ValuesIn(element_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(tx_timestamp, SaturatesBeyondTheNanosecondRange) {
    EXPECT_EQ(tx_timestamp(RAW_NS), STAMP);
    // A signed 64 bit nanosecond count ends within second 9223372036. The second before it is
    // still divided by 16 and cut to 32 bits, while the whole of that last second already gives
    // the saturated value.
    EXPECT_EQ(tx_timestamp(9223372035ull * 1000000000ull), 0xF91725E0u);  // truncated
    EXPECT_EQ(tx_timestamp(9223372036ull * 1000000000ull), 0xFFFFFFFFu);
}

TEST_F(tx_transmit_test, LatchedDiagnosticRewritesTheHeaderAndThePeriod) {
    set_global_level(2);
    ASSERT_EQ(path_ready(), 0);
    ASSERT_EQ(install({.disc = 5,
                       .period_us = 50000,
                       .state = LUMO_BFD_STATE_UP,
                       .latch_state = LUMO_BFD_STATE_DOWN,
                       .latch_period_us = 1000000}),
              0);
    // The period of 50000 us is 12 jiffies, so one packet leaves with the original header before
    // anything is latched.
    sim::advance(15);
    ASSERT_EQ(sent_by(5).size(), 1u);
    tx_packet *p = lumo_tx_get_packet(nullptr, 5);
    lumo_tx_latch(p, 3);
    // A pending diagnostic is overwritten, not queued, and nothing in the header changes until the
    // next send applies it.
    lumo_tx_latch(p, 1);  // the later latch wins
    lumo_tx_put_packet(p);
    EXPECT_TRUE(sim::has_log("lumo Tx (5): Latching packet 5 with diag 1"));

    sim::advance(15);
    sim::advance(600);
    const auto sent = sent_by(5);
    ASSERT_GE(sent.size(), 4u);
    for (size_t i = 1; i < sent.size(); i++) {
        const uint8_t *bfd = bfd_of(sent[i]);
        // The version fills the top three bits and the diagnostic the low five: 1 * 32 + 1 = 0x21.
        EXPECT_EQ(bfd[0], 0x21) << i;  // version 1, diagnostic 1
        EXPECT_EQ(bfd[1] >> 6, LUMO_BFD_STATE_DOWN) << i;
        // Your Discriminator is cleared, and Desired Min TX Interval in the next field takes the
        // latch period.
        EXPECT_EQ(be32(bfd + 8), 0u) << i;
        EXPECT_EQ(be32(bfd + 12), 1000000u) << i;
        EXPECT_EQ(be32(bfd + 16), 50000u) << i;  // untouched
        EXPECT_TRUE(udp_checksum_ok(sent[i].data.data(), sent[i].data.size()));
    }
    // The latch period of 1000000 us is 250 jiffies. The comparison uses later packets because the
    // one that applied the latch was still due by the old period.
    EXPECT_EQ(sent[3].at - sent[2].at, 250u);  // at the latch interval
    const packet_view v = *view(5);
    EXPECT_EQ(v.period, 1000000u);
    // Applying the latch uses up the diagnostic. If it stayed set, each further send would latch
    // again and the count of 1 below would grow.
    EXPECT_EQ(v.diag, 0u);
    EXPECT_EQ(v.latched, 1u);
    EXPECT_EQ(sim::count_logs("lumo Tx (5): Packet 5 latched to diag 1"), 1u);
}

struct send_case {
    const char *name;
    tx_params params;
    // The destination as the raw bytes of the socket address, so that its layout and zeroed fields
    // are compared too.
    std::vector<uint8_t> name_bytes;
    // The raw control message, empty when no source address is to be forced.
    std::vector<uint8_t> control;
    unsigned flags;
};

std::vector<uint8_t> in6_name(std::vector<uint8_t> addr) {
    // A sockaddr_in6 has 28 bytes: family, port and flow label take the first 8, the address the
    // next 16 and the scope the last 4. Setting byte 0 alone gives the family on a little-endian
    // host.
    std::vector<uint8_t> n(28, 0);
    n[0] = 10;  // AF_INET6, port 0, flow 0, scope 0
    std::copy(addr.begin(), addr.end(), n.begin() + 8);
    return n;
}

// An IPv4 destination travels in an IPv6 socket address as ten zero bytes, two of 0xff and the
// four address bytes, so one address format serves both families.
const std::vector<uint8_t> V4_MAPPED_DST = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 2};
const std::vector<uint8_t> V6_DST = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
// The Linux values of MSG_DONTWAIT and, below, MSG_CONFIRM, spelled out so that the flags are
// compared as numbers.
constexpr unsigned DONTWAIT = 0x40;
constexpr unsigned CONFIRM = 0x800;

// A zero source address leaves the control message out. Otherwise its length is the 16 byte header
// plus the packet info: 16 + 12 = 28 for IPv4 and 16 + 20 = 36 for IPv6. The period 999999 is just
// under one second, where CONFIRM is added. The link-level packet does without it in spite of its
// short period.
const send_case send_cases[] = {
    {"ipv4_bare", {.disc = 5, .zero_source = true}, in6_name(V4_MAPPED_DST), {}, DONTWAIT},
    {"ipv4_pktinfo",
     {.disc = 5, .ifindex = 3},
     in6_name(V4_MAPPED_DST),
     {28, 0, 0, 0, 0,   0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0,  // cmsghdr: SOL_IP, IP_PKTINFO
      3,  0, 0, 0, 192, 0, 2, 1, 0, 0, 0, 0},             // ifindex, source to use, address
     DONTWAIT},
    {"ipv6_pktinfo",
     {.disc = 5, .v6 = true},
     in6_name(V6_DST),
     {36,   0,    0,    0,    0, 0, 0, 0, 41, 0, 0, 0, 50, 0, 0, 0,  // SOL_IPV6, IPV6_PKTINFO
      0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 1, 0, 0, 0, 0},
     DONTWAIT},
    {"ipv6_bare", {.disc = 5, .v6 = true, .zero_source = true}, in6_name(V6_DST), {}, DONTWAIT},
    {"confirm_below_one_second",
     {.disc = 5, .period_us = 999999, .zero_source = true},
     in6_name(V4_MAPPED_DST),
     {},
     DONTWAIT | CONFIRM},
    {"link_level",
     {.disc = 5, .sock_type = LUMO_TX_SOCK_LINK, .period_us = 50000, .ifindex = 7},
     {17, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0},  // AF_PACKET, ifindex 7
     {},
     DONTWAIT},
};

class tx_send_test : public tx_test, public ::testing::WithParamInterface<send_case> {};

TEST_P(tx_send_test, AddressControlMessageAndFlagsFollowThePacket) {
    const send_case &c = GetParam();
    ASSERT_EQ(install(c.params), 0);
    ASSERT_EQ(path_ready(), 0);
    const auto sent = sent_by(5);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sock_type, c.params.sock_type);
    EXPECT_EQ(sent[0].name, c.name_bytes);
    EXPECT_EQ(sent[0].control, c.control);
    EXPECT_EQ(sent[0].flags, c.flags);
    tx_layout layout{};
    // This call also fills in the layout, so it must come before the checksum check, which skips
    // whatever lies before the IP header.
    EXPECT_EQ(sent[0].data.size(), tx_packet_data(c.params, &layout).size());
    EXPECT_TRUE(udp_checksum_ok(sent[0].data.data() + layout.ip_offset,
                                sent[0].data.size() - layout.ip_offset));
}

INSTANTIATE_TEST_SUITE_P(tx, tx_send_test, ::testing::ValuesIn(send_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(tx_transmit_test, ChecksumIsRecomputedForAuthenticatedPackets) {
    for (bool v6 : {false, true}) {
        const uint32_t disc = v6 ? 6 : 4;
        tx_params params{.disc = disc, .v6 = v6, .auth_type = LUMO_AUTH_KEYED_SHA1, .key = {1, 2}};
        // The agent's checksum is wrong on purpose: the engine's must be right.
        std::vector<uint8_t> payload = tx_set_payload(params);
        // Bytes 6 and 7 of the UDP header are its checksum, and the header follows an IP header of
        // 20 or 40 bytes. The exclusive or with a nonzero value is certain to change the byte.
        payload[sizeof(lumo_tx_set_packet_msg) + (v6 ? 40 : 20) + 6] ^= 0x5a;
        ASSERT_EQ(request(agent_, LUMO_MSG_TX_SET_PACKET, payload), 0);
        const std::vector<uint8_t> stored = view(disc)->data;
        // The checksum is already right in the stored data, before anything is sent. The sent
        // copies are checked separately, because authentication rewrites bytes that the checksum
        // covers.
        EXPECT_TRUE(udp_checksum_ok(stored.data(), stored.size())) << v6;
    }
    ASSERT_EQ(path_ready(), 0);
    for (uint32_t disc : {4u, 6u}) {
        const auto sent = sent_by(disc);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(udp_checksum_ok(sent[0].data.data(), sent[0].data.size())) << disc;
    }
}

TEST_F(tx_transmit_test, MeticulousSequenceNumbersCountFromZero) {
    ASSERT_EQ(path_ready(), 0);
    ASSERT_EQ(install({.disc = 5,
                       .period_us = 40000,
                       .auth_type = LUMO_AUTH_METICULOUS_KEYED_SHA1,
                       .key = {7, 7, 7}}),
              0);
    // Sends fall at jiffies 10, 20, 30 and 40, which makes four packets with the numbers 0 to 3.
    sim::advance(45);
    const auto sent = sent_by(5);
    ASSERT_EQ(sent.size(), 4u);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(be32(bfd_of(sent[i]) + 28), i);
    }
}

TEST_F(tx_transmit_test, FailedSendIsCountedAndRescheduled) {
    set_global_level(2);
    ASSERT_EQ(path_ready(), 0);
    ASSERT_EQ(install({.disc = 5, .period_us = 40000}), 0);
    // The clock is stepped so that each result meets one send: an error at jiffy 10, a short send
    // at 20 and a normal one at 30. That the later ones happen at all shows the packet was
    // rescheduled.
    sim::set_send_result(-ENOBUFS);
    sim::advance(11);
    EXPECT_TRUE(sim::has_log("lumo Tx (5): Error Txing: -105"));
    sim::set_send_result(10);  // a short send counts too
    sim::advance(10);
    sim::set_send_result(0);
    sim::advance(10);
    const packet_view v = *view(5);
    EXPECT_EQ(v.tx_errors, 2u);
    EXPECT_EQ(v.stats.count, 3u);         // every attempt is a regular transmission
    EXPECT_EQ(send_times(5).size(), 2u);  // the short one and the last reached the sim
}

TEST_F(tx_transmit_test, UnsendablePacketsAreCountedAtEveryPassAndNotRescheduled) {
    set_global_level(2);
    ASSERT_EQ(path_ready(), 0);
    ASSERT_EQ(install({.disc = 5, .period_us = 40000}), 0);
    ASSERT_EQ(install({.disc = 6, .period_us = 40000}), 0);
    ASSERT_EQ(install({.disc = 7, .period_us = 40000, .latch_period_us = 300000}), 0);
    mutate(5, [](tx_packet *p) {
        plat::kfree(p->data);
        // Cleared after the free, so that a later release of the packet does not free the same
        // data twice.
        p->data = nullptr;
        p->len = 0;
    });
    // One byte less than the shortest IPv4 header.
    mutate(6, [](tx_packet *p) { p->len = 19; });
    // Data that no longer holds the BFD header (a replacement may keep old data).
    mutate(7, [](tx_packet *p) {
        // The BFD header starts at offset 28, so the data now ends at 38 while the whole header
        // needs 28 + 24 = 52 bytes.
        p->len = p->bfd_offset + 10;
        // Makes a latch pending directly, so the next pass has to rewrite a header that is not
        // fully there.
        p->diag = 1;
    });
    sim::clear_sent();
    // The first step covers the pass at jiffy 10, and the next 512 jiffies bring the slot round
    // twice more. The packets stay in their slot because nothing reschedules them.
    sim::advance(12);
    sim::advance(512);
    EXPECT_TRUE(sim::sent().empty());
    const packet_view five = *view(5);
    const packet_view six = *view(6);
    const packet_view seven = *view(7);
    EXPECT_EQ(five.no_data, 3u);  // at its slot, then once per revolution
    EXPECT_EQ(six.too_short, 3u);
    // The latch is tried and counted at each pass. It cannot be written into the data, so the
    // diagnostic stays pending, although the period has already changed to the latch period.
    EXPECT_EQ(seven.latched, 3u);
    EXPECT_EQ(seven.too_short_to_modify, 3u);
    EXPECT_EQ(seven.diag, 1u);
    EXPECT_EQ(seven.period, 300000u);
    EXPECT_EQ(sim::count_logs("lumo Tx (5): No packet to send!"), 3u);
    EXPECT_EQ(sim::count_logs("lumo Tx (6): Packet too short. 19 bytes"), 3u);
    EXPECT_TRUE(sim::has_log("lumo Tx (7): Packet too short to modify (disc 7 len 38 < 52)"));
}

struct interval_case {
    uint64_t interval_us;
    int bucket;
};

TEST(tx_interval_stats, FirstSendOnlyCountsThenIntervalsAreBucketedByPeriod) {
    lumo_tx_interval_stats s{};
    reset_interval_stats(&s);
    // The first send has no predecessor, so its interval of 123456 is ignored: it raises the count
    // and leaves sum, minimum and maximum alone.
    record_interval_stats(&s, 123456, 50000, 5);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.sum, 0u);
    EXPECT_EQ(s.min, TX_STATS_MIN_NONE);
    // A bucket includes its upper bound: exactly two periods fall into bucket 1 and exactly three
    // into bucket 2, while one microsecond more goes to bucket 3, which has no upper limit.
    const interval_case cases[] = {{50000, 0}, {100000, 1}, {150000, 2}, {150001, 3}, {1000, 0}};
    uint64_t buckets[4] = {};
    for (const interval_case &c : cases) {
        record_interval_stats(&s, c.interval_us, 50000, 5);
        buckets[c.bucket]++;
    }
    // Five intervals plus the first send. The sum below covers the five intervals alone, so an
    // average has to divide by count - 1.
    EXPECT_EQ(s.count, 6u);
    EXPECT_EQ(s.sum, 50000u + 100000 + 150000 + 150001 + 1000);
    EXPECT_EQ(s.min, 1000u);
    EXPECT_EQ(s.max, 150001u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(s.buckets[i], buckets[i]) << i;
    }
}

}  // namespace
}  // namespace lumo::test
