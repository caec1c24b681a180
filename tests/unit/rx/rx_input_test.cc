// The receive path: what is passed up and what is absorbed, authentication, timestamps,
// interval and delay statistics, and the counters of every refusal and failure.
#include <cerrno>

#include "rx_fixture.h"

namespace lumo::test {
namespace {

// 0x100 is 256, the number the expected log lines show in brackets after "lumo Rx".
constexpr uint32_t DISC = 0x100;
constexpr uint64_t MS = 1000000;
// With no element or Auth Section a frame is 66 bytes, 42 of Ethernet, IPv4 and UDP headers and 24
// of BFD. The literal 66 in the expected log lines is this value, so the two must change together.
constexpr uint32_t FRAME_LEN = BFD_OFFSET + LUMO_BFD_HDR_LEN;

// Adds one known session and a raw clock driven by hand to rx_test. Intervals, delays and the
// memory of sequence numbers are measured on that clock, while the detection timer runs on the
// time moved by sim::advance, so a test can move either one without disturbing the other.
class rx_input_test : public rx_test {
  protected:
    void SetUp() override {
        rx_test::SetUp();
        // raw_ns_ is static and keeps its value from one test to the next, so each test has to put
        // it back to one second. The base class is set up first, then the simulator is told the
        // same value.
        raw_ns_ = 1000 * MS;
        sim::set_raw_clock_ns(raw_ns_);
    }
    // Installs session DISC.
    void install(uint8_t flags = RX_SESSION_TIMER, const lumo_rx_auth &auth = {}) {
        // The ASSERT in here ends only this helper and not the calling test, so after a refused
        // request the test runs on without its session.
        session_params p;
        p.discriminator = DISC;
        p.flags = flags;
        p.auth = auth;
        ASSERT_EQ(set_session(p), 0);
    }
    static bfd_fields packet() {
        bfd_fields f;
        f.your_disc = DISC;
        return f;
    }
    // Moves the raw clock (and nothing else) forward.
    static void clock_forward(uint64_t ns) {
        raw_ns_ += ns;
        sim::set_raw_clock_ns(raw_ns_);
    }
    static inline uint64_t raw_ns_ = 1000 * MS;
};

// Five equal packets come 10 ms apart. Only the first produces a message, yet all five count in
// the interval statistics, so being absorbed does not mean being ignored.
TEST_F(rx_input_test, FirstPacketIsPassedUpWholeAndRepeatsAreAbsorbed) {
    set_global_level(2);
    install();
    const std::vector<uint8_t> bfd = bfd_bytes(packet());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(receive_bytes(bfd, 0, LUMO_RX_PORT_SINGLE_HOP, nullptr, 7));
        clock_forward(10 * MS);
    }
    const std::vector<packet_change> changes = take_changes();
    ASSERT_EQ(changes.size(), 1u);
    const packet_change &c = changes[0];
    // The length counts the 66 frame bytes exactly, without rounding up to the netlink alignment
    // of four.
    EXPECT_EQ(c.hdr.nlmsg_len, LUMO_NLMSG_HDRLEN + sizeof(lumo_packet_change) + FRAME_LEN);
    EXPECT_EQ(c.hdr.nlmsg_type, LUMO_MSG_PACKET_CHANGE);
    EXPECT_EQ(c.hdr.nlmsg_flags, 0);
    EXPECT_EQ(c.hdr.nlmsg_seq, 0u);
    EXPECT_EQ(c.hdr.nlmsg_pid, 0u);
    // The prefix describes the frame that follows it: where it arrived, and at which offsets its
    // IP header and BFD packet begin. The receiver relies on these offsets to find the packet in
    // the untouched frame.
    EXPECT_EQ(c.prefix.discriminator, DISC);
    EXPECT_EQ(c.prefix.ifindex, 7u);
    EXPECT_EQ(c.prefix.member_ifindex, 0u);
    EXPECT_EQ(c.prefix.l3_offset, ETH_LEN);
    EXPECT_EQ(c.prefix.bfd_offset, BFD_OFFSET);
    EXPECT_EQ(c.prefix.packet_len, FRAME_LEN);
    EXPECT_EQ(c.frame, udp4_frame(bfd, LUMO_RX_PORT_SINGLE_HOP));
    // Before the first packet the stored length is 0, so the length check alone sends it up: 66 !=
    // 0.
    EXPECT_TRUE(sim::has_log("lumo Rx (256): Passing up - 66 != 0"));
    EXPECT_TRUE(sim::has_log("lumo Rx (256): Passing packet for session 256 to SSM vrf"));

    const session_view v = view_session(DISC);
    EXPECT_EQ(v.passed_up, 1u);
    // The session keeps a copy of the whole frame as the reference for later packets, together
    // with the offsets needed to find the BFD part in it.
    EXPECT_EQ(v.packet, c.frame);
    EXPECT_EQ(v.ifindex, 7u);
    EXPECT_EQ(v.l3_offset, ETH_LEN);
    EXPECT_EQ(v.bfd_offset, BFD_OFFSET);
    // The first packet raises the count but has no predecessor, so it adds nothing to the sum and
    // no zero to the minimum. An average therefore has to divide by count - 1, here 40000 / 4 =
    // 10000 us.
    EXPECT_EQ(v.interval_stats.count, 5u);
    EXPECT_EQ(v.interval_stats.sum, 40000u);  // four intervals of 10 ms
    EXPECT_EQ(v.interval_stats.min, 10000u);
    EXPECT_EQ(v.interval_stats.max, 10000u);
    EXPECT_EQ(v.period_interval_stats.count, 5u);
    EXPECT_EQ(v.period_interval_stats.sum, 40000u);
    // The session has neither timestamp flag, so no delay is taken from the packets.
    EXPECT_EQ(v.delay_stats.count, 0u);
    // The clock starts at 1000 ms and the fifth packet comes after four steps of 10 ms, which
    // gives 1 s and 40 ms. The fifth step follows the last packet and is not seen.
    EXPECT_EQ(v.last_rx.sec, 1u);
    EXPECT_EQ(v.last_rx.nsec, 40 * MS);
}

// A second packet that differs from the first in one way, and whether it goes up (and why).
struct change_case {
    const char *name;
    void (*change)(bfd_fields &f);
    uint32_t member;
    bool passed_up;
    // A null pointer means that the case expects no particular message.
    const char *log;
};

class rx_change_test : public rx_input_test, public ::testing::WithParamInterface<change_case> {};

TEST_P(rx_change_test, SecondPacket) {
    const change_case &c = GetParam();
    set_global_level(2);
    install();
    ASSERT_TRUE(receive(packet()));
    // Takes the message of the first packet off the queue, and the next line clears its log, so
    // that what is checked below can only come from the second packet.
    ASSERT_EQ(take_changes().size(), 1u);
    sim::clear_logs();

    bfd_fields f = packet();
    c.change(f);
    ASSERT_TRUE(receive(f, c.member));
    const std::vector<packet_change> changes = take_changes();
    EXPECT_EQ(changes.size(), c.passed_up ? 1u : 0u);
    if (c.log != nullptr) {
        EXPECT_TRUE(sim::has_log(c.log)) << c.log;
    }
    // A third identical packet goes up again only when Poll or Final is set.
    ASSERT_TRUE(receive(f, c.member));
    // The second packet has become the reference if it went up, so an equal third one finds no
    // difference, in the member link either. Poll and Final override this, since each such packet
    // has to reach user space to be answered or acted on.
    const bool poll_or_final = (f.flags & (LUMO_BFD_FLAG_POLL | LUMO_BFD_FLAG_FINAL)) != 0;
    EXPECT_EQ(take_changes().size(), poll_or_final ? 1u : 0u);
}

// The length is compared first, then the content, and the Poll and Final bits are looked at last.
// That is why a first Poll packet is reported as changed content and not as a poll bit. The value
// 1 in the echo interval lies in the last of the 24 header bytes, which shows that the comparison
// reaches that far.
INSTANTIATE_TEST_SUITE_P(
    Cases, rx_change_test,
    ::testing::Values(
        change_case{"Identical", [](bfd_fields &) {}, 0, false, nullptr},
        change_case{"StateChange", [](bfd_fields &f) { f.state = LUMO_BFD_STATE_DOWN; }, 0, true,
                    "lumo Rx (256): Passing up - content changed"},
        change_case{"LastHeaderByte", [](bfd_fields &f) { f.required_min_echo_rx_us = 1; }, 0, true,
                    "lumo Rx (256): Passing up - content changed"},
        change_case{"MemberLink", [](bfd_fields &) {}, 3, true,
                    "lumo Rx (256): Passing up - member link changed"},
        change_case{"Length",
                    [](bfd_fields &f) {
                        // An element of type 1 whose length byte counts all four of its bytes,
                        // which makes the frame 66 + 4 = 70 bytes long.
                        f.elements = {0x01, 4, 0, 0};
                    },
                    0, true, "lumo Rx (256): Passing up - 70 != 66"},
        change_case{"Poll", [](bfd_fields &f) { f.flags = LUMO_BFD_FLAG_POLL; }, 0, true,
                    "lumo Rx (256): Passing up - content changed"},
        change_case{"Final", [](bfd_fields &f) { f.flags = LUMO_BFD_FLAG_FINAL; }, 0, true,
                    "lumo Rx (256): Passing up - content changed"},
        change_case{"MyDiscriminatorWithoutTimestamp", [](bfd_fields &f) { f.my_disc = 99; }, 0,
                    true, "lumo Rx (256): Passing up - content changed"}),
    [](const auto &info) { return std::string(info.param.name); });

// Three packets for each flag give six messages. The first of each three goes up because it
// differs from what is stored, by length at the start and by content when Poll gives way to Final.
// Only the other two of each three are left to be explained by the bit itself, hence the two
// counts of 2.
TEST_F(rx_input_test, PollAndFinalArePassedUpEveryTime) {
    set_global_level(2);
    install();
    for (uint8_t flag : {LUMO_BFD_FLAG_POLL, LUMO_BFD_FLAG_FINAL}) {
        bfd_fields f = packet();
        f.flags = flag;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(receive(f));
        }
    }
    EXPECT_EQ(take_changes().size(), 6u);
    EXPECT_EQ(sim::count_logs("Passing up - poll bit set"), 2u);
    EXPECT_EQ(sim::count_logs("Passing up - final bit set"), 2u);
}

TEST_F(rx_input_test, ElementsBeyondTheHeaderAreNotComparedWithoutAuthentication) {
    install();
    bfd_fields f = packet();
    f.elements = {0x01, 4, 0xaa, 0xbb};
    ASSERT_TRUE(receive(f));
    // Same length and same header, only the element's value differs. Without authentication the
    // comparison stops after the 24 header bytes, so this packet is absorbed.
    f.elements = {0x01, 4, 0xcc, 0xdd};
    ASSERT_TRUE(receive(f));
    EXPECT_EQ(take_changes().size(), 1u);
}

// Keyed packets: only the header and Auth Type / Auth Len are compared, so a new Sequence
// Number and digest are absorbed.
TEST_F(rx_input_test, AuthenticatedPacketsAreComparedOn26Bytes) {
    const std::vector<uint8_t> key = {'s', 'e', 'c', 'r', 'e', 't'};
    lumo_rx_auth auth{};
    auth.auth_type = LUMO_AUTH_METICULOUS_KEYED_MD5;
    auth.keys[0] = auth_key(5, key);
    install(RX_SESSION_TIMER, auth);
    // The meticulous type wants a higher number in every packet, so these three are all accepted
    // while their numbers and digests differ. The 26 bytes are the 24 of the header plus Auth Type
    // and Auth Len.
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        bfd_fields f = packet();
        f.auth = auth_section(LUMO_AUTH_METICULOUS_KEYED_MD5, 5, seq);
        std::vector<uint8_t> pkt = bfd_bytes(f);
        // Signing comes last because the digest covers the finished packet; a byte changed
        // afterwards would make the check fail.
        sign(pkt, key);
        ASSERT_TRUE(receive_bytes(pkt));
    }
    EXPECT_EQ(take_changes().size(), 1u);
    const session_view v = view_session(DISC);
    // The number is taken from the absorbed packets too. If it stayed at that of the one passed
    // up, it would read 1 and the window would fall behind the peer.
    EXPECT_EQ(v.auth_seq, 3u);
    EXPECT_EQ(v.interval_stats.count, 3u);
    EXPECT_EQ(v.auth_failures, 0u);
}

// Authentication is checked before anything else in the session is touched. A refused packet must
// not restart the timer, enter the statistics or replace the stored frame, or a sender without the
// key could keep a dead session up.
TEST_F(rx_input_test, RefusedAuthenticationIsCountedAndLeavesDetectionAlone) {
    set_global_level(2);
    const std::vector<uint8_t> key = {'k', 'e', 'y'};
    lumo_rx_auth auth{};
    auth.auth_type = LUMO_AUTH_KEYED_SHA1;
    auth.keys[0] = auth_key(1, key);
    install(RX_SESSION_TIMER, auth);
    // Read before time moves on, so that a timer restarted by one of the three packets would show
    // a later expiry.
    const unsigned long expires = view_session(DISC).expires;
    sim::advance(10);

    bfd_fields f = packet();
    f.auth = auth_section(LUMO_AUTH_KEYED_SHA1, 1, 1);
    std::vector<uint8_t> wrong = bfd_bytes(f);
    sign(wrong, {'w', 'r', 'o', 'n', 'g'});
    ASSERT_TRUE(receive_bytes(wrong));
    // Signed with the right key but of another type than the session's, so it is refused for its
    // type.
    bfd_fields md5 = packet();
    md5.auth = auth_section(LUMO_AUTH_KEYED_MD5, 1, 1);
    std::vector<uint8_t> other_type = bfd_bytes(md5);
    sign(other_type, key);
    ASSERT_TRUE(receive_bytes(other_type));
    ASSERT_TRUE(receive(packet()));  // A clear for a keyed session

    session_view v = view_session(DISC);
    EXPECT_EQ(v.auth_failures, 3u);
    // Only the MD5 packet counts as a type mismatch. The packet without an Auth Section is a plain
    // failure, and so is the one with the wrong key.
    EXPECT_EQ(v.auth_type_mismatches, 1u);
    EXPECT_EQ(v.expires, expires);
    EXPECT_EQ(v.interval_stats.count, 0u);
    EXPECT_EQ(v.passed_up, 0u);
    EXPECT_EQ(sim::count_logs("lumo Rx (256): Packet failed auth check"), 3u);
    EXPECT_TRUE(take_changes().empty());

    // A peer sending only badly authenticated packets lets the session time out.
    for (int i = 0; i < 20; ++i) {
        sim::advance(5);
        ASSERT_TRUE(receive_bytes(wrong));
    }
    EXPECT_EQ(view_session(DISC).timeouts, 1u);

    // The good packet carries the same sequence number 1 as the refused ones. It is the first to
    // be accepted, so it goes up and its number is the first one stored.
    std::vector<uint8_t> good = bfd_bytes(f);
    sign(good, key);
    ASSERT_TRUE(receive_bytes(good));
    v = view_session(DISC);
    EXPECT_EQ(v.passed_up, 1u);
    EXPECT_EQ(v.auth_seq, 1u);
}

// A peer that starts its Sequence Numbers anew (a restart) is refused while the session still
// remembers the old ones, and accepted once no authentic packet has come for twice the
// detection time (3 x 100 ms here), for the keyed and the meticulous types alike.
class rx_auth_seq_test : public rx_input_test, public ::testing::WithParamInterface<uint8_t> {};

// The limit is 2 x 300 = 600 ms. At 599 ms number 5 is refused against 1000, and at 600 ms it is
// accepted, so the limit itself already counts as elapsed.
TEST_P(rx_auth_seq_test, OldNumbersAreForgottenAfterTwiceTheDetectionTime) {
    const uint8_t type = GetParam();
    const std::vector<uint8_t> key = {'k', 'e', 'y'};
    lumo_rx_auth auth{};
    auth.auth_type = type;
    auth.keys[0] = auth_key(1, key);
    install(RX_SESSION_TIMER, auth);
    // Builds a fresh packet with a valid digest for each number, so a refusal can only be due to
    // the number.
    auto signed_packet = [&](uint32_t seq) {
        bfd_fields f = packet();
        f.auth = auth_section(type, 1, seq);
        std::vector<uint8_t> pkt = bfd_bytes(f);
        sign(pkt, key);
        return pkt;
    };
    ASSERT_TRUE(receive_bytes(signed_packet(1000)));
    // Only the raw clock moves, so the detection timer does not run out meanwhile and plays no
    // part in the result.
    clock_forward(599 * MS);
    ASSERT_TRUE(receive_bytes(signed_packet(5)));
    session_view v = view_session(DISC);
    EXPECT_EQ(v.auth_failures, 1u);
    EXPECT_EQ(v.auth_seq, 1000u);

    // One more millisecond is enough because the refused packet at 599 ms did not count as
    // authentic. Had it restarted the measurement, the old number would still hold here.
    clock_forward(1 * MS);
    ASSERT_TRUE(receive_bytes(signed_packet(5)));
    v = view_session(DISC);
    EXPECT_EQ(v.auth_failures, 1u);
    EXPECT_EQ(v.auth_seq, 5u);
    // From here the window applies to the new numbers.
    ASSERT_TRUE(receive_bytes(signed_packet(4)));
    // No time has passed since 5 was accepted, so 4 lies behind the window and is refused.
    EXPECT_EQ(view_session(DISC).auth_failures, 2u);
}

INSTANTIATE_TEST_SUITE_P(Types, rx_auth_seq_test,
                         ::testing::Values(LUMO_AUTH_KEYED_MD5, LUMO_AUTH_METICULOUS_KEYED_SHA1),
                         [](const auto &info) {
                             return info.param == LUMO_AUTH_KEYED_MD5 ? "KeyedMd5"
                                                                      : "MeticulousKeyedSha1";
                         });

// Without RX_SESSION_TIMER the session still compares, stores and counts. The packet must not arm
// a timer that the configuration left off.
TEST_F(rx_input_test, UnarmedSessionIsComparedAndCountedButItsTimerNotTouched) {
    install(0);
    ASSERT_TRUE(receive(packet()));
    ASSERT_TRUE(receive(packet()));
    const session_view v = view_session(DISC);
    EXPECT_FALSE(v.timer_pending);
    EXPECT_EQ(v.interval_stats.count, 2u);
    EXPECT_EQ(v.passed_up, 1u);
    EXPECT_EQ(take_changes().size(), 1u);
}

// Time moves on before the packet comes, so an expiry of now plus the full 3 x 100 ms shows a
// restart and not the rest of the old period.
TEST_F(rx_input_test, PacketRestartsDetectionWithTheFullTime) {
    set_global_level(3);
    install();
    sim::advance(50);
    ASSERT_TRUE(receive(packet()));
    const session_view v = view_session(DISC);
    EXPECT_EQ(v.expires, sim::now() + plat::usecs_to_jiffies(300000));
    EXPECT_TRUE(v.timer_pending);
    EXPECT_TRUE(sim::has_log("lumo Rx (256): Reset timer for session 256 to"));
}

// The sender puts its send time into My Discriminator, which would make each packet look new. The
// receive path therefore takes the delay from the field and clears it before comparing the
// content.
TEST_F(rx_input_test, TimestampInMyDiscriminatorIsZeroedAndMeasuresTheDelay) {
    install(RX_SESSION_TIMER | RX_SESSION_DISC_TIMESTAMP);
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < 4; ++i) {
        clock_forward(10 * MS);
        bfd_fields f = packet();
        // Sent 1.6 us (100 ticks) + i ticks ago, in host byte order.
        const uint32_t ts = static_cast<uint32_t>(raw_ns_ / 16) - 100 - i;
        std::vector<uint8_t> pkt = bfd_bytes(f);
        // Copied in host byte order, unlike the other header fields and the timestamp elements,
        // which are big-endian.
        std::memcpy(&pkt[LUMO_BFD_OFF_MY_DISC], &ts, 4);
        ASSERT_TRUE(receive_bytes(pkt));
    }
    // The first goes up as received (the length decides before the comparison); the second
    // differs from it in the cleared field; the rest are absorbed.
    const std::vector<packet_change> changes = take_changes();
    ASSERT_EQ(changes.size(), 2u);
    // The first timestamp is 1010000000 / 16 - 100 = 63124900, or 0x03c335a4. Its first two bytes
    // are non-zero in either byte order, so this shows that the field went up uncleared.
    EXPECT_NE(changes[0].bfd()[LUMO_BFD_OFF_MY_DISC] | changes[0].bfd()[5], 0);
    const std::vector<uint8_t> second = changes[1].bfd();
    EXPECT_EQ(std::vector<uint8_t>(second.begin() + 4, second.begin() + 8),
              std::vector<uint8_t>(4, 0));
    const session_view v = view_session(DISC);
    // Delays are kept in ticks of 16 ns and not in microseconds: 100, 101, 102 and 103, which add
    // up to 406.
    EXPECT_EQ(v.delay_stats.count, 4u);
    EXPECT_EQ(v.delay_stats.min, 100u);
    EXPECT_EQ(v.delay_stats.max, 103u);
    EXPECT_EQ(v.delay_stats.last, 103u);
    EXPECT_EQ(v.delay_stats.sum, 406u);
    EXPECT_EQ(v.period_delay_stats.count, 4u);
}

// Where a timestamp element is found, and where the walk gives up.
struct timestamp_case {
    const char *name;
    std::vector<uint8_t> elements;  // counted in Length
    std::vector<uint8_t> trailer;   // received beyond Length
    bool stamped;
};

class rx_timestamp_test : public rx_input_test,
                          public ::testing::WithParamInterface<timestamp_case> {};

TEST_P(rx_timestamp_test, Element) {
    const timestamp_case &c = GetParam();
    // Both timestamp flags are set, so a case without an element also shows that the element flag
    // takes precedence and the delay is not read from My Discriminator instead.
    install(RX_SESSION_TIMER | RX_SESSION_TLV_TIMESTAMP | RX_SESSION_DISC_TIMESTAMP);
    const uint32_t ts = static_cast<uint32_t>(raw_ns_ / 16) - 50;
    // The case tables are built before the clock is set, so they hold a placeholder that is
    // replaced here by the real send time. The bound i + 5 keeps the four written bytes inside the
    // vector and leaves a cut-off element as it is.
    auto patch = [&](std::vector<uint8_t> &bytes) {
        for (size_t i = 0; i + 5 < bytes.size(); ++i) {
            if (bytes[i] == 0x81 && bytes[i + 1] == 6 && bytes[i + 2] == 0xee) {
                put_be32(&bytes[i + 2], ts);
            }
        }
    };
    bfd_fields f = packet();
    f.elements = c.elements;
    // Has to happen before bfd_bytes, which puts the elements into the packet. The trailer is
    // patched on its own and appended afterwards, so Length does not cover it.
    patch(f.elements);
    std::vector<uint8_t> pkt = bfd_bytes(f);
    std::vector<uint8_t> trailer = c.trailer;
    patch(trailer);
    pkt.insert(pkt.end(), trailer.begin(), trailer.end());
    ASSERT_TRUE(receive_bytes(pkt));
    const session_view v = view_session(DISC);
    // The packet counts as received in every case; a walk that gives up costs only the delay
    // sample.
    EXPECT_EQ(v.interval_stats.count, 1u);
    EXPECT_EQ(v.delay_stats.count, c.stamped ? 1u : 0u);
    if (c.stamped) {
        EXPECT_EQ(v.delay_stats.last, 50u);
    }
}

// Type 0x81 with length 6, which covers the type, the length byte and four bytes of timestamp. The
// 0xee marks the placeholder that the test looks for.
const std::vector<uint8_t> STAMP = {0x81, 6, 0xee, 0, 0, 0};

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An element of length 0 would never move the walk forward, so it has to end it. An element whose
// length runs past the end must not be read. Bytes beyond Length are ignored, except after a
// section that starts with 255, where the stamp is found two bytes in.
INSTANTIATE_TEST_SUITE_P(
    Cases, rx_timestamp_test,
    ::testing::Values(
        timestamp_case{"First", STAMP, {}, true},
        timestamp_case{"AfterAnotherElement", cat({0x01, 4, 9, 9}, STAMP), {}, true},
        timestamp_case{"NoElementMeansNoTimestampWhateverMyDiscriminatorSays", {}, {}, false},
        timestamp_case{"ZeroLengthEndsTheWalk", cat({0x01, 0, 9, 9}, STAMP), {}, false},
        timestamp_case{"TruncatedAtTheEnd", {0x01, 4, 9, 9, 0x81, 6, 0xee}, {}, false},
        timestamp_case{"BeyondLength", {}, STAMP, false},
        // Some senders leave an 8-byte sequence-number section out of Length.
        timestamp_case{
            "SequenceOnlySectionBeyondLength", {}, {255, 2, 0x81, 6, 0xee, 0, 0, 0}, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(rx_input_test, NewMaximumIntervalIsTracedForSequenceOnlySessions) {
    set_global_level(2);
    lumo_rx_auth auth{};
    auth.auth_type = LUMO_AUTH_SEQ_NUM_ONLY;
    install(RX_SESSION_TIMER, auth);
    // The clock moves after each packet, so a gap is measured by the next one. The packet after
    // the loop is needed to close the last gap of 15 ms.
    for (uint64_t gap : {10u, 10u, 20u, 15u}) {
        ASSERT_TRUE(receive(packet()));
        clock_forward(gap * MS);
    }
    ASSERT_TRUE(receive(packet()));
    // Intervals 10, 10, 20, 15: only 20 exceeds the maximum once two packets are counted.
    EXPECT_EQ(sim::count_logs("lumo Rx (256): New max rx interval"), 1u);
    EXPECT_TRUE(sim::has_log("lumo Rx (256): New max rx interval 20000"));
}

// The failed allocation is the session's reference copy. passed_up counts the decision to pass the
// packet up and not its delivery, so it reads 1 with no message sent. The stored frame stays
// empty, so the next packet differs in length and goes up.
TEST_F(rx_input_test, FailedCopyIsCountedAndTheNextPacketGoesUp) {
    install();
    sim::fail_alloc_nth(1);
    ASSERT_TRUE(receive(packet()));
    EXPECT_TRUE(take_changes().empty());
    session_view v = view_session(DISC);
    EXPECT_EQ(v.copy_failures, 1u);
    EXPECT_EQ(v.passed_up, 1u);
    EXPECT_TRUE(v.packet.empty());
    ASSERT_TRUE(receive(packet()));
    EXPECT_EQ(take_changes().size(), 1u);
    EXPECT_EQ(view_session(DISC).passed_up, 2u);
}

TEST_F(rx_input_test, FailedExpansionDropsThePacketAndTheNextOneGoesUp) {
    set_global_level(2);
    install();
    sim::fail_alloc_nth(2);  // the reference copy, then the headroom
    ASSERT_TRUE(receive(packet()));
    EXPECT_TRUE(take_changes().empty());
    EXPECT_TRUE(sim::has_log("lumo Rx: failed to expand skb -12"));
    EXPECT_EQ(view_session(DISC).expand_failures, 1u);
    // An identical packet still goes up, so the reference stored before the failure does not
    // stand. Otherwise user space would never learn of the packet it missed.
    ASSERT_TRUE(receive(packet()));
    EXPECT_EQ(take_changes().size(), 1u);

    bfd_fields none = packet();
    none.your_disc = 0x999;
    // Without a session no reference copy is made, so here the headroom is the first allocation.
    // The failure is counted in the VRF, as there is no session to hold it.
    sim::fail_alloc_nth(1);
    ASSERT_TRUE(receive(none));
    EXPECT_EQ(vrf_->rx_expand_errors.load(), 1u);
    EXPECT_TRUE(take_changes().empty());
}

// Both frames have 70 bytes: 14 + 24 + 8 + 24 with IP options, then 14 + 20 + 8 + 28 with an Auth
// Section. The keyed comparison wants 26 bytes, but the stored BFD part starts at 46 and has only
// 24 left, so comparing would read past its end.
TEST_F(rx_input_test, StoredFrameShorterThanTheComparisonCountsAsChanged) {
    // A stored frame with IP options and a plain header; then, after the session learnt
    // Simple Password, a frame of the same length with a plain IP header and a section.
    install(RX_SESSION_TIMER);
    std::vector<uint8_t> first = udp4_frame(bfd_bytes(packet()), LUMO_RX_PORT_SINGLE_HOP);
    // Version 4 with a header of 6 words, 24 bytes, to match the four option bytes inserted next.
    first[ETH_LEN] = 0x46;
    first.insert(first.begin() + ETH_LEN + IPV4_LEN, {1, 1, 1, 1});  // NOP options
    ASSERT_TRUE(sim::inject(sim::init_net(), LUMO_RX_PORT_SINGLE_HOP, first, ETH_LEN, 24));
    ASSERT_EQ(take_changes().size(), 1u);

    session_params p;
    p.discriminator = DISC;
    p.auth.auth_type = LUMO_AUTH_SIMPLE_PASSWORD;
    p.auth.keys[0] = auth_key(1, {'p'});
    ASSERT_EQ(set_session(p), 0);
    bfd_fields f = packet();
    f.auth = {LUMO_AUTH_SIMPLE_PASSWORD, 4, 1, 'p'};
    const std::vector<uint8_t> second = udp4_frame(bfd_bytes(f), LUMO_RX_PORT_SINGLE_HOP);
    // Equal lengths keep the length check from deciding, so the packet gets as far as the content
    // comparison.
    ASSERT_EQ(second.size(), first.size());
    ASSERT_TRUE(sim::inject(sim::init_net(), LUMO_RX_PORT_SINGLE_HOP, second, ETH_LEN, IPV4_LEN));
    EXPECT_EQ(take_changes().size(), 1u);
    EXPECT_EQ(view_session(DISC).bfd_offset, BFD_OFFSET);
}

TEST_F(rx_input_test, PacketsWithoutSessionArePassedUpAndCounted) {
    set_global_level(2);
    bfd_fields zero = packet();
    zero.your_disc = 0;
    // BFD allows a zero Your Discriminator only in state Down or AdminDown; in another state the
    // packet would be invalid and not go up.
    zero.state = LUMO_BFD_STATE_DOWN;
    ASSERT_TRUE(receive(zero));
    bfd_fields unknown = packet();
    unknown.your_disc = 0x4242;
    unknown.auth = auth_section(LUMO_AUTH_KEYED_MD5, 1, 77);
    ASSERT_TRUE(receive(unknown));

    const std::vector<packet_change> changes = take_changes();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].prefix.discriminator, 0u);
    EXPECT_EQ(changes[1].prefix.discriminator, 0x4242u);
    // The packet goes up unchanged with its Auth Section. Without a session there is no key to
    // check it against, so that is left to the receiver.
    EXPECT_EQ(changes[1].bfd(), bfd_bytes(unknown));
    EXPECT_EQ(vrf_->rx_zero_discriminator.load(), 1u);
    EXPECT_EQ(vrf_->rx_no_session.load(), 1u);
    EXPECT_TRUE(sim::has_log("lumo Rx: Passing up - discriminator==0"));
    EXPECT_TRUE(sim::has_log("lumo Rx (16962): Passing up - no session 16962"));
    EXPECT_TRUE(sim::has_log("lumo Rx (16962): Rx seqnum 77"));
}

// Datagrams that are not BFD Control packets are counted and dropped.
TEST_F(rx_input_test, InvalidDatagramsAreCountedAndDropped) {
    set_global_level(2);
    install();
    // An empty datagram, one cut off after three bytes, one a byte short of the 24-byte header,
    // and a long one filled with 0xff. Together with the wrong version below they make the five
    // invalid packets.
    const std::vector<std::vector<uint8_t>> garbage = {
        {},
        {0x20, 0xc0, 3},
        std::vector<uint8_t>(23, 0x20),
        std::vector<uint8_t>(200, 0xff),
    };
    for (const auto &g : garbage) {
        ASSERT_TRUE(receive_bytes(g));
    }
    bfd_fields v2 = packet();
    std::vector<uint8_t> bad_version = bfd_bytes(v2);
    // The version is in the top three bits, so 0x40 means version 2, where 0x20 would be the valid
    // version 1.
    bad_version[0] = 0x40;
    ASSERT_TRUE(receive_bytes(bad_version));
    EXPECT_EQ(vrf_->rx_invalid.load(), 5u);
    EXPECT_TRUE(sim::has_log("lumo Rx: Packet failed RFC validation due to 7"));
    EXPECT_TRUE(sim::has_log("lumo Rx: Packet failed RFC validation due to 14"));
    EXPECT_TRUE(take_changes().empty());
    EXPECT_EQ(view_session(DISC).interval_stats.count, 0u);
    // The path keeps serving.
    ASSERT_TRUE(receive(packet()));
    EXPECT_EQ(take_changes().size(), 1u);
}

TEST_F(rx_input_test, WakeUpWithoutDatagramIsCounted) {
    set_global_level(2);
    // The socket's handler runs with nothing queued, so it has to cope with finding no datagram.
    // It counts this and sends nothing up.
    ASSERT_TRUE(sim::wake_empty(sim::init_net(), LUMO_RX_PORT_MULTI_HOP));
    EXPECT_EQ(vrf_->rx_missing.load(), 1u);
    EXPECT_TRUE(sim::has_log("lumo Rx: Packet missing!"));
}

TEST_F(rx_input_test, FirstWakeUpDeclaresTheTransmitPathReadyOnce) {
    set_global_level(2);
    // A wake-up is enough, even an empty one. The flag is shared by all ports and namespaces, so
    // the two packets that follow must not repeat the message.
    ASSERT_TRUE(sim::wake_empty(sim::init_net(), LUMO_RX_PORT_ECHO));
    ASSERT_TRUE(receive(packet()));
    plat::net *other = sim::create_net();
    ASSERT_TRUE(receive(packet(), 0, LUMO_RX_PORT_SINGLE_HOP, other));
    EXPECT_EQ(sim::count_logs("lumo Rx: Tx path ready from kernel"), 1u);
    EXPECT_EQ(first_packet.load(), 0);
}

// Sessions are found by discriminator alone, whatever VRF or port the packet came in on. Five
// ports in two namespaces give the 10 packets counted.
TEST_F(rx_input_test, EveryPortOfEveryVrfReachesTheSession) {
    install();
    plat::net *other = sim::create_net();
    for (plat::net *ns : {sim::init_net(), other}) {
        for (uint16_t port : LUMO_RX_PORTS) {
            ASSERT_TRUE(receive(packet(), 0, port, ns)) << port;
        }
    }
    EXPECT_EQ(view_session(DISC).interval_stats.count, 10u);
}

}  // namespace
}  // namespace lumo::test
