// The session state machine against RFC 5880: reception rules (RFC 5880 section 6.8.6),
// timer rules (RFC 5880 sections 6.8.2, 6.8.3, 6.8.4, 6.8.7) and the Poll Sequence (RFC 5880
// section 6.5).
#include "agent/session_fsm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace lumo::agent {
namespace {

// Drives session_fsm through plain calls: packets made by from_remote, parameter changes,
// administrative commands and detection expiry, with no clock or network involved. After each call
// the tests read the returned fsm_result and the session's state, advertised packet, transmit
// interval and detection time. Coming Up usually starts a Poll Sequence, so tests of later changes
// first end it with a Final packet, as session_up_settled does. The rest covers the wire side:
// encode_control and decode_control, then packet_authentic on signed packets.
constexpr uint32_t LOCAL_DISC = 0x1001;
// Differs from LOCAL_DISC in every non-zero digit, so a mix-up of the two discriminators shows.
constexpr uint32_t REMOTE_DISC = 0x2002;

// A packet from the remote side in `state`, addressed to us unless it is Down.
bfd_control from_remote(bfd_state state, uint32_t tx_us = 300000, uint32_t rx_us = 300000,
                        uint8_t mult = 3) {
    bfd_control c;
    c.state = state;
    c.detect_mult = mult;
    c.length = LUMO_BFD_HDR_LEN;
    c.my_disc = REMOTE_DISC;
    // Zero is legal here because a remote that is Down may not have learned our discriminator yet;
    // decode_control refuses it from a remote that is Up.
    c.your_disc = state == bfd_state::DOWN ? 0 : LOCAL_DISC;
    c.desired_min_tx_us = tx_us;
    c.required_min_rx_us = rx_us;
    return c;
}

session_params params(uint32_t tx_ms, uint32_t rx_ms, uint8_t mult = 3) {
    // The session counts in microseconds: 300 ms becomes 300000. The product is 32 bits wide, so
    // arguments above 4294967 ms would wrap.
    return {tx_ms * 1000, rx_ms * 1000, mult};
}

// Drives a fresh session into `state` with ordinary packets.
session_fsm session_in(bfd_state state, const session_params &p = params(300, 300)) {
    session_fsm s(LOCAL_DISC, p);
    // A new session starts Down, and one packet is enough for either move: a remote Down leads to
    // Init, a remote Init straight to Up. A session returned in Up may still have its Poll
    // Sequence open, depending on p.
    switch (state) {
        case bfd_state::ADMIN_DOWN:
            (void)s.set_admin_down(true);
            break;
        case bfd_state::DOWN:
            break;
        case bfd_state::INIT:
            (void)s.receive(from_remote(bfd_state::DOWN));
            break;
        case bfd_state::UP:
            (void)s.receive(from_remote(bfd_state::INIT));
            break;
    }
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(s.session_state(), state);
    return s;
}

// Up, with the Poll Sequence of coming Up already answered.
session_fsm session_up_settled(const session_params &p, uint32_t remote_rx_us = 300000) {
    session_fsm s(LOCAL_DISC, p);
    (void)s.receive(from_remote(bfd_state::INIT, 300000, remote_rx_us));
    bfd_control fin = from_remote(bfd_state::UP, 300000, remote_rx_us);
    // The Final repeats the intervals of the first packet, so all it does is end the poll; the
    // values in force stay as they were.
    fin.final = true;
    (void)s.receive(fin);
    EXPECT_EQ(s.session_state(), bfd_state::UP);
    EXPECT_FALSE(s.poll_active());
    return s;
}

// One cell of the state table: the local state, the state in the received packet, and what must
// come out.
struct transition_case {
    const char *name;
    bfd_state local;
    bfd_state received;
    bfd_state expected;
    bfd_diag expected_diag;
    bool discarded;
};

// NEIGHBOR_DOWN appears just where a packet takes the session from Init or Up to Down. A Down
// session that receives AdminDown does not move and keeps NONE. The AdminDown rows keep the
// diagnostic that set_admin_down gave them.
constexpr transition_case TRANSITIONS[] = {
    {"DownGetsAdminDown", bfd_state::DOWN, bfd_state::ADMIN_DOWN, bfd_state::DOWN, bfd_diag::NONE,
     false},
    {"DownGetsDown", bfd_state::DOWN, bfd_state::DOWN, bfd_state::INIT, bfd_diag::NONE, false},
    {"DownGetsInit", bfd_state::DOWN, bfd_state::INIT, bfd_state::UP, bfd_diag::NONE, false},
    {"DownGetsUp", bfd_state::DOWN, bfd_state::UP, bfd_state::DOWN, bfd_diag::NONE, false},
    {"InitGetsAdminDown", bfd_state::INIT, bfd_state::ADMIN_DOWN, bfd_state::DOWN,
     bfd_diag::NEIGHBOR_DOWN, false},
    {"InitGetsDown", bfd_state::INIT, bfd_state::DOWN, bfd_state::INIT, bfd_diag::NONE, false},
    {"InitGetsInit", bfd_state::INIT, bfd_state::INIT, bfd_state::UP, bfd_diag::NONE, false},
    {"InitGetsUp", bfd_state::INIT, bfd_state::UP, bfd_state::UP, bfd_diag::NONE, false},
    {"UpGetsAdminDown", bfd_state::UP, bfd_state::ADMIN_DOWN, bfd_state::DOWN,
     bfd_diag::NEIGHBOR_DOWN, false},
    {"UpGetsDown", bfd_state::UP, bfd_state::DOWN, bfd_state::DOWN, bfd_diag::NEIGHBOR_DOWN, false},
    {"UpGetsInit", bfd_state::UP, bfd_state::INIT, bfd_state::UP, bfd_diag::NONE, false},
    {"UpGetsUp", bfd_state::UP, bfd_state::UP, bfd_state::UP, bfd_diag::NONE, false},
    {"AdminDownGetsDown", bfd_state::ADMIN_DOWN, bfd_state::DOWN, bfd_state::ADMIN_DOWN,
     bfd_diag::ADMIN_DOWN, true},
    {"AdminDownGetsInit", bfd_state::ADMIN_DOWN, bfd_state::INIT, bfd_state::ADMIN_DOWN,
     bfd_diag::ADMIN_DOWN, true},
    {"AdminDownGetsUp", bfd_state::ADMIN_DOWN, bfd_state::UP, bfd_state::ADMIN_DOWN,
     bfd_diag::ADMIN_DOWN, true},
};

class reception_rules : public testing::TestWithParam<transition_case> {};

TEST_P(reception_rules, StateAndDiagnosticFollowSection686) {
    const transition_case &c = GetParam();
    session_fsm s = session_in(c.local);
    const fsm_result r = s.receive(from_remote(c.received));
    EXPECT_EQ(s.session_state(), c.expected);
    EXPECT_EQ(s.local_diag(), c.expected_diag);
    EXPECT_EQ(r.discarded, c.discarded);
    // Derived from the table instead of stored in it: InitGetsDown ends in Init again and must
    // report no change.
    EXPECT_EQ(r.state_changed, c.local != c.expected);
    // The remote's variables are taken from every packet that selects the session, before the
    // AdminDown discard.
    EXPECT_EQ(s.remote_disc(), REMOTE_DISC);
    EXPECT_EQ(s.remote_state(), c.received);
    // The next packet sent must already carry the new state, also when the received one was
    // discarded.
    EXPECT_EQ(s.advertised().state, c.expected);
    EXPECT_EQ(s.advertised().your_disc, REMOTE_DISC);
}

INSTANTIATE_TEST_SUITE_P(all, reception_rules, testing::ValuesIn(TRANSITIONS),
                         [](const auto &info) { return std::string(info.param.name); });

struct discard_case {
    const char *name;
    bool session_auth;
    bool packet_auth;
    uint32_t your_disc;
};

// Each row breaks a single rule, so the discard can be traced to that rule.
constexpr discard_case DISCARDS[] = {
    {"OtherSessionsDiscriminator", false, false, LOCAL_DISC + 1},
    {"AuthBitWithoutAuthentication", false, true, LOCAL_DISC},
    {"NoAuthBitWithAuthentication", true, false, LOCAL_DISC},
};

class session_discards : public testing::TestWithParam<discard_case> {};

TEST_P(session_discards, PacketChangesNothing) {
    const discard_case &c = GetParam();
    // The third argument says whether the session uses authentication; the packet's auth bit has
    // to agree with it in both directions.
    session_fsm s(LOCAL_DISC, params(300, 300), c.session_auth);
    bfd_control pkt = from_remote(bfd_state::INIT);
    pkt.auth = c.packet_auth;
    pkt.your_disc = c.your_disc;
    // Init would take this Down session to Up, and the Poll would ask for a Final, so a packet
    // that slipped through would show in several checks below.
    pkt.poll = true;
    const fsm_result r = s.receive(pkt);
    EXPECT_TRUE(r.discarded);
    EXPECT_FALSE(r.send_final);
    EXPECT_FALSE(r.state_changed);
    EXPECT_EQ(s.session_state(), bfd_state::DOWN);
    // Unlike a discard in AdminDown, these packets do not belong to the session, so not even the
    // remote's discriminator is remembered.
    EXPECT_EQ(s.remote_disc(), 0u);
}

INSTANTIATE_TEST_SUITE_P(all, session_discards, testing::ValuesIn(DISCARDS),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(session_fsm, MatchingAuthBitIsAccepted) {
    // The state machine compares the auth bit alone; key and digest are the business of
    // packet_authentic, tested at the end.
    session_fsm s(LOCAL_DISC, params(300, 300), true);
    bfd_control pkt = from_remote(bfd_state::INIT);
    pkt.auth = true;
    EXPECT_FALSE(s.receive(pkt).discarded);
    EXPECT_EQ(s.session_state(), bfd_state::UP);
    EXPECT_TRUE(s.advertised().auth);
}

TEST(session_fsm, PollIsAnsweredWithFinalInEveryStateButAdminDown) {
    for (bfd_state st : {bfd_state::DOWN, bfd_state::INIT, bfd_state::UP}) {
        session_fsm s = session_in(st);
        // A remote Up leaves a Down session Down, yet the Poll is still owed its Final, so the
        // answer does not depend on a state change.
        bfd_control pkt = from_remote(bfd_state::UP);
        pkt.poll = true;
        EXPECT_TRUE(s.receive(pkt).send_final) << state_name(st);
        EXPECT_FALSE(s.advertised().final) << "Final goes out once, not in periodic packets";
    }
    // In AdminDown the packet is discarded before the Poll would be answered.
    session_fsm s = session_in(bfd_state::ADMIN_DOWN);
    bfd_control pkt = from_remote(bfd_state::UP);
    pkt.poll = true;
    EXPECT_FALSE(s.receive(pkt).send_final);
}

// ---- decode_control: the first checks of RFC 5880 section 6.8.6 ----

std::vector<uint8_t> wire(const bfd_control &c) {
    // encode_control takes a span of fixed size, so the buffer must have exactly the header
    // length. The result has no authentication section.
    std::vector<uint8_t> b(LUMO_BFD_HDR_LEN);
    encode_control(c, std::span<uint8_t, LUMO_BFD_HDR_LEN>(b.data(), LUMO_BFD_HDR_LEN));
    return b;
}

TEST(decode_control, RoundTripsEveryField) {
    // Intervals, multiplier and discriminators all have different values, so two swapped fields
    // cannot cancel out.
    bfd_control c = from_remote(bfd_state::UP, 123456, 654321, 7);
    c.diag = bfd_diag::PATH_DOWN;
    c.poll = true;
    c.cpi = true;
    c.required_min_echo_rx_us = 50000;
    bfd_control d;
    ASSERT_EQ(decode_control(wire(c), &d), 0);
    EXPECT_EQ(d.diag, c.diag);
    EXPECT_EQ(d.state, c.state);
    EXPECT_TRUE(d.poll);
    EXPECT_FALSE(d.final);
    EXPECT_TRUE(d.cpi);
    EXPECT_FALSE(d.demand);
    EXPECT_EQ(d.detect_mult, 7);
    EXPECT_EQ(d.my_disc, REMOTE_DISC);
    EXPECT_EQ(d.your_disc, LOCAL_DISC);
    EXPECT_EQ(d.desired_min_tx_us, 123456u);
    EXPECT_EQ(d.required_min_rx_us, 654321u);
    EXPECT_EQ(d.required_min_echo_rx_us, 50000u);
    // The version fills the top three bits and the diagnostic the low five: 1 << 5 is 0x20, plus 5
    // gives 0x25.
    EXPECT_EQ(wire(c)[0], 0x25) << "version 1, diagnostic 5";
}

// A valid packet with one byte overwritten, or cut short, and the reason that decode_control must
// give for it.
struct malformed_case {
    const char *name;
    size_t offset;
    uint8_t value;
    size_t truncate_to;  // 0: keep the 24 bytes
    uint32_t reason;
};

// Each row leaves the rest of the packet valid, so that the expected reason is the first to apply.
// Truncated writes a correct version byte and relies on the cut to 20 bytes; Multipoint keeps the
// state bits at 3, Up. The discriminator rows clear the last, lowest byte of the field.
constexpr malformed_case MALFORMED[] = {
    {"Version2", 0, 0x40, 0, LUMO_RFC_VERSION},
    {"LengthBelow24", LUMO_BFD_OFF_LENGTH, 20, 0, LUMO_RFC_LENGTH_TOO_SHORT},
    {"LengthBeyondData", LUMO_BFD_OFF_LENGTH, 48, 0, LUMO_RFC_LENGTH_BEYOND_DATA},
    {"Truncated", 0, 0x20, 20, LUMO_RFC_TOO_SHORT},
    {"DetectMultZero", LUMO_BFD_OFF_DETECT_MULT, 0, 0, LUMO_RFC_DETECT_MULT_ZERO},
    {"Multipoint", LUMO_BFD_OFF_FLAGS, (3u << 6) | LUMO_BFD_FLAG_MULTIPOINT, 0,
     LUMO_RFC_MULTIPOINT},
    {"MyDiscriminatorZero", LUMO_BFD_OFF_MY_DISC + 3, 0, 0, LUMO_RFC_MY_DISC_ZERO},
    {"YourDiscriminatorZeroWhileUp", LUMO_BFD_OFF_YOUR_DISC + 3, 0, 0, LUMO_RFC_YOUR_DISC_ZERO},
};

class decode_malformed : public testing::TestWithParam<malformed_case> {};

TEST_P(decode_malformed, IsDiscardedWithItsReason) {
    const malformed_case &c = GetParam();
    bfd_control good = from_remote(bfd_state::UP);
    // Both discriminators fit in one byte, so clearing that byte makes the whole field zero. With
    // REMOTE_DISC, 0x2002 would become 0x2000 and still be valid.
    good.my_disc = 0x11;
    good.your_disc = 0x22;
    std::vector<uint8_t> b = wire(good);
    b[c.offset] = c.value;
    // Cut after the overwrite, so the offset is still inside the 24 bytes when it is used.
    if (c.truncate_to)
        b.resize(c.truncate_to);
    bfd_control out;
    // A marker that differs from the packet's own Detect Mult of 3; if it survives, decode_control
    // wrote nothing before it refused.
    out.detect_mult = 99;
    uint32_t reason = 0;
    EXPECT_EQ(decode_control(b, &out, &reason), -EINVAL);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(out.detect_mult, 99) << "output untouched";
}

INSTANTIATE_TEST_SUITE_P(all, decode_malformed, testing::ValuesIn(MALFORMED),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- timer rules ----

TEST(timer_rules, SlowIntervalWhileNotUp) {
    // Below Up the advertised interval is the larger of the configured one and one second: 10 ms
    // goes out as 1000000, while 2500 ms is already slower and stays 2500000.
    struct {
        uint32_t configured_ms;
        uint32_t advertised_us;
    } cases[] = {{10, 1000000}, {300, 1000000}, {1000, 1000000}, {2500, 2500000}};
    for (const auto &c : cases) {
        for (bfd_state st : {bfd_state::ADMIN_DOWN, bfd_state::DOWN, bfd_state::INIT}) {
            session_fsm s = session_in(st, params(c.configured_ms, 300));
            EXPECT_EQ(s.advertised().desired_min_tx_us, c.advertised_us)
                << c.configured_ms << " ms in " << state_name(st);
            // A lower bound, because the remote's Required Min RX Interval may stretch the
            // interval actually used.
            EXPECT_GE(s.tx_interval_us(), c.advertised_us);
        }
    }
}

TEST(timer_rules, ComingUpPollsForAFasterIntervalOnly) {
    // Until Up the session advertised one second, so 300 ms is a new value the remote has to
    // confirm.
    session_fsm fast = session_in(bfd_state::UP, params(300, 300));
    EXPECT_TRUE(fast.poll_active());
    EXPECT_TRUE(fast.advertised().poll);
    EXPECT_EQ(fast.advertised().desired_min_tx_us, 300000u);
    EXPECT_EQ(fast.tx_interval_us(), 300000u) << "a faster interval applies at once";

    // 2000 ms lies above the one-second floor, so the value advertised before and after coming Up
    // is the same and needs no confirmation.
    session_fsm slow = session_in(bfd_state::UP, params(2000, 300));
    EXPECT_FALSE(slow.poll_active()) << "the advertised interval did not change";
}

TEST(timer_rules, TransmitIntervalIsLargerOfDesiredAndRemoteMinRx) {
    // With 300 ms desired, a remote limit of 500000 wins and one of 100000 does not. A remote
    // limit of 0 is no minimum at all: it asks for no periodic packets, and an interval of 0 means
    // none are sent.
    struct {
        uint32_t desired_ms;
        uint32_t remote_rx_us;
        uint32_t interval_us;
    } cases[] = {{300, 500000, 500000}, {300, 100000, 300000}, {300, 300000, 300000}, {50, 0, 0}};
    for (const auto &c : cases) {
        session_fsm s = session_up_settled(params(c.desired_ms, 300), c.remote_rx_us);
        EXPECT_EQ(s.tx_interval_us(), c.interval_us) << c.desired_ms << " " << c.remote_rx_us;
    }
}

TEST(timer_rules, DetectionTimeIsRemoteMultTimesLargerOfRxAndRemoteTx) {
    // Second row: the larger of our 100000 and the remote's 400000, times the remote's multiplier
    // 5, gives 2000000. Our own multiplier is 3 throughout and plays no part, as the last row
    // shows: 250000 * 1 stays 250000.
    struct {
        uint32_t local_rx_ms;
        uint32_t remote_tx_us;
        uint8_t remote_mult;
        uint64_t detect_us;
    } cases[] = {{300, 100000, 3, 900000}, {100, 400000, 5, 2000000}, {250, 250000, 1, 250000}};
    for (const auto &c : cases) {
        session_fsm s(LOCAL_DISC, params(300, c.local_rx_ms));
        // Without a packet there is no remote multiplier to work with, so 0 stands for no
        // detection time yet.
        EXPECT_EQ(s.detection_time_us(), 0u) << "nothing received yet";
        (void)s.receive(from_remote(bfd_state::INIT, c.remote_tx_us, 300000, c.remote_mult));
        EXPECT_EQ(s.detection_time_us(), c.detect_us);
        EXPECT_TRUE(s.detection_armed());
    }
}

TEST(timer_rules, DemandBitOfRemoteStopsPeriodicTransmissionOnceBothAreUp) {
    // The session must be Up on both sides before the Demand bit arrives, since it has no effect
    // earlier.
    session_fsm s = session_up_settled(params(300, 300));
    bfd_control pkt = from_remote(bfd_state::UP);
    pkt.demand = true;
    const fsm_result r = s.receive(pkt);
    // The interval falls from 300000 to 0, which the caller learns of through this flag.
    EXPECT_TRUE(r.tx_changed);
    EXPECT_EQ(s.tx_interval_us(), 0u);
    EXPECT_FALSE(s.advertised().demand) << "the agent itself never asks for Demand mode";
}

// RFC 5880 sections 6.8.6 and 6.8.4: the remote's values are taken from every packet; a change of
// its Required Min RX Interval changes the transmit interval at once, a change of its Desired Min
// TX Interval or Detect Mult the detection time, without a Poll Sequence of ours. The flags
// tell the agent what to install in lumod again.
struct remote_change_case {
    const char *name;
    uint32_t remote_tx_us;
    uint32_t remote_rx_us;
    uint8_t remote_mult;
    uint32_t interval_us;
    uint64_t detect_us;
    bool tx_changed;
    bool detection_changed;
};

// Ours: 300 ms both ways; the remote's settled values: 300 ms both ways, Detect Mult 3.
const remote_change_case REMOTE_CHANGES[] = {
    {"Unchanged", 300000, 300000, 3, 300000, 900000, false, false},
    {"SlowerRemoteRx", 300000, 800000, 3, 800000, 900000, true, false},
    {"FasterRemoteRxStopsAtOurs", 300000, 100000, 3, 300000, 900000, false, false},
    {"SlowerRemoteTx", 700000, 300000, 3, 300000, 2100000, false, true},
    {"FasterRemoteTxStopsAtOurRx", 50000, 300000, 3, 300000, 900000, false, false},
    {"RemoteDetectMult", 300000, 300000, 5, 300000, 1500000, false, true},
    {"RemoteRxZeroStopsPeriodicPackets", 300000, 0, 3, 0, 900000, true, false},
};

class remote_changes : public testing::TestWithParam<remote_change_case> {};

TEST_P(remote_changes, ApplyAtOnceAndSayWhatChanged) {
    const remote_change_case &c = GetParam();
    // Starts from 300000 and 900000, so both flags are judged against these values and not against
    // a session that has heard nothing.
    session_fsm s = session_up_settled(params(300, 300));
    const fsm_result r =
        s.receive(from_remote(bfd_state::UP, c.remote_tx_us, c.remote_rx_us, c.remote_mult));
    EXPECT_FALSE(r.state_changed);
    EXPECT_FALSE(s.poll_active()) << "the remote's change needs no Poll of ours";
    // SlowerRemoteRx: the larger of our 300000 and the remote's 800000 applies without waiting,
    // because the remote has said it cannot take packets faster.
    EXPECT_EQ(s.tx_interval_us(), c.interval_us);
    // SlowerRemoteTx: the larger of our 300000 and the remote's 700000, times 3, is 2100000.
    EXPECT_EQ(s.detection_time_us(), c.detect_us);
    // The flags follow the resulting timers, not the received fields. FasterRemoteRxStopsAtOurs
    // lowers the remote's value to 100000, but the interval stays at 300000, so nothing is
    // reported.
    EXPECT_EQ(r.tx_changed, c.tx_changed);
    EXPECT_EQ(r.detection_changed, c.detection_changed);
    // The received values are kept as they came, even where our own limit hides them; a later
    // change of our parameters needs them.
    EXPECT_EQ(s.remote_min_rx_us(), c.remote_rx_us);
    EXPECT_EQ(s.remote_desired_min_tx_us(), c.remote_tx_us);
    EXPECT_EQ(s.remote_detect_mult(), c.remote_mult);
}

INSTANTIATE_TEST_SUITE_P(all, remote_changes, testing::ValuesIn(REMOTE_CHANGES),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- parameter changes and the Poll Sequence ----

struct change_case {
    // Parameters before and after a change, with the timers expected while the Poll is unanswered
    // and once the Final is in.
    const char *name;
    session_params before;
    session_params after;
    uint32_t interval_during_poll_us;
    uint64_t detect_during_poll_us;
    uint32_t interval_after_final_us;
    uint64_t detect_after_final_us;
};

// Remote: Desired Min TX 300 ms, Required Min RX 100 ms, Detect Mult 3.
const change_case CHANGES[] = {
    {"SlowerTxWaitsForFinal", params(300, 300), params(800, 300), 300000, 900000, 800000, 900000},
    {"FasterTxAppliesAtOnce", params(800, 300), params(200, 300), 200000, 900000, 200000, 900000},
    {"ShorterRxWaitsForFinal", params(300, 900), params(300, 100), 300000, 2700000, 300000, 900000},
    {"LongerRxAppliesAtOnce", params(300, 100), params(300, 900), 300000, 2700000, 300000, 2700000},
    {"DetectMultOnly", params(300, 300, 3), params(300, 300, 5), 300000, 900000, 300000, 900000},
};

class poll_sequence : public testing::TestWithParam<change_case> {};

TEST_P(poll_sequence, ChangeWhileUpIsConfirmedByFinal) {
    const change_case &c = GetParam();
    session_fsm s(LOCAL_DISC, c.before);
    (void)s.receive(from_remote(bfd_state::INIT, 300000, 100000));
    bfd_control fin = from_remote(bfd_state::UP, 300000, 100000);
    fin.final = true;
    (void)s.receive(fin);
    ASSERT_FALSE(s.poll_active());

    const fsm_result r = s.set_params(c.after);
    // Covers what is advertised as well as the interval: DetectMultOnly stays at 300000 but still
    // has to send different packets.
    EXPECT_TRUE(r.tx_changed);
    EXPECT_TRUE(s.advertised().poll);
    EXPECT_EQ(s.advertised().desired_min_tx_us, c.after.desired_min_tx_us)
        << "the Poll carries the new values";
    EXPECT_EQ(s.advertised().required_min_rx_us, c.after.required_min_rx_us);
    EXPECT_EQ(s.advertised().detect_mult, c.after.detect_mult);
    // SlowerTxWaitsForFinal stays at 300000, because the remote still times us by the old promise
    // and would declare us down at a slower pace. FasterTxAppliesAtOnce moves to 200000 right
    // away, as early packets do no harm.
    EXPECT_EQ(s.tx_interval_us(), c.interval_during_poll_us);
    // ShorterRxWaitsForFinal keeps 900000 * 3 = 2700000 until the remote confirms that it may send
    // faster. Afterwards the remote's 300000 is the larger value, and 300000 * 3 gives 900000.
    EXPECT_EQ(s.detection_time_us(), c.detect_during_poll_us);

    (void)s.receive(from_remote(bfd_state::UP, 300000, 100000));
    EXPECT_TRUE(s.poll_active()) << "only Final ends the Poll Sequence";

    // The same Final packet that settled the session is used again; it carries unchanged remote
    // values, so the effects below come from the end of the poll.
    const fsm_result done = s.receive(fin);
    EXPECT_FALSE(s.poll_active());
    EXPECT_FALSE(s.advertised().poll);
    // Even where the interval stays the same, the Poll bit disappears from the periodic packets,
    // and that counts as a change.
    EXPECT_TRUE(done.tx_changed);
    EXPECT_EQ(s.tx_interval_us(), c.interval_after_final_us);
    EXPECT_EQ(s.detection_time_us(), c.detect_after_final_us);
    EXPECT_EQ(s.session_state(), bfd_state::UP);
}

INSTANTIATE_TEST_SUITE_P(all, poll_sequence, testing::ValuesIn(CHANGES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(poll_sequence, UnchangedParametersStartNoPoll) {
    // The poll of coming Up has to be over, or the check for no poll below could not hold.
    session_fsm s = session_up_settled(params(300, 300));
    const fsm_result r = s.set_params(params(300, 300));
    EXPECT_FALSE(s.poll_active());
    EXPECT_FALSE(r.tx_changed);
}

TEST(poll_sequence, ChangeDuringAPollPollsAgainAfterFinal) {
    session_fsm s = session_up_settled(params(300, 300));
    (void)s.set_params(params(500, 300));
    (void)s.set_params(params(900, 300));
    // The newest value is advertised at once, while packets still go out at the interval of before
    // the first change.
    EXPECT_EQ(s.advertised().desired_min_tx_us, 900000u);
    EXPECT_EQ(s.tx_interval_us(), 300000u);
    bfd_control fin = from_remote(bfd_state::UP);
    fin.final = true;
    (void)s.receive(fin);
    // The Final may answer a packet that still carried 500 ms, so it cannot vouch for 900 ms.
    EXPECT_TRUE(s.poll_active()) << "the second change is confirmed by a poll of its own";
    EXPECT_EQ(s.tx_interval_us(), 900000u);
    (void)s.receive(fin);
    EXPECT_FALSE(s.poll_active());
}

TEST(poll_sequence, FinalWithoutPollChangesNothing) {
    // No poll is open here, so there is nothing for the Final to confirm and it must act as an
    // ordinary packet.
    session_fsm s = session_up_settled(params(300, 300));
    bfd_control fin = from_remote(bfd_state::UP);
    fin.final = true;
    const fsm_result r = s.receive(fin);
    EXPECT_FALSE(r.tx_changed);
    EXPECT_FALSE(r.state_changed);
    EXPECT_FALSE(s.poll_active());
}

TEST(poll_sequence, ChangeWhileDownAppliesWithoutPoll) {
    // While Down there is no agreed timing to protect, so new values are advertised directly. 2000
    // ms is chosen above the one-second floor, which would otherwise hide the change.
    session_fsm s(LOCAL_DISC, params(300, 300));
    (void)s.set_params(params(2000, 700));
    EXPECT_FALSE(s.poll_active());
    EXPECT_EQ(s.advertised().desired_min_tx_us, 2000000u);
    EXPECT_EQ(s.advertised().required_min_rx_us, 700000u);
}

TEST(poll_sequence, GoingDownEndsThePollAndRestoresTheSlowInterval) {
    session_fsm s = session_in(bfd_state::UP, params(300, 300));
    // Makes sure a poll is really running; without one, the check after going Down would pass for
    // nothing.
    ASSERT_TRUE(s.poll_active());
    (void)s.receive(from_remote(bfd_state::DOWN));
    EXPECT_EQ(s.session_state(), bfd_state::DOWN);
    EXPECT_FALSE(s.poll_active());
    EXPECT_EQ(s.advertised().desired_min_tx_us, SLOW_TX_INTERVAL_US);
    // Back to the slow floor, which is larger than the remote's 300000 and therefore also the
    // interval used.
    EXPECT_EQ(s.tx_interval_us(), SLOW_TX_INTERVAL_US);
}

// ---- detection expiry and administrative control ----

TEST(session_fsm, DetectionExpiryGoesDownAndForgetsTheRemote) {
    for (bfd_state st : {bfd_state::INIT, bfd_state::UP}) {
        session_fsm s = session_in(st);
        // The test plays the timer: the session does not measure time itself, the caller reports
        // that the detection time ran out.
        const fsm_result r = s.detection_expired();
        EXPECT_TRUE(r.state_changed);
        EXPECT_EQ(s.session_state(), bfd_state::DOWN);
        EXPECT_EQ(s.local_diag(), bfd_diag::CONTROL_DETECTION_EXPIRED);
        EXPECT_EQ(s.remote_disc(), 0u);
        // With the remote forgotten, our packets carry 0 again, as from a session that has not
        // heard from anyone.
        EXPECT_EQ(s.advertised().your_disc, 0u);
        // Stays off until a packet arrives, so the same silence cannot expire twice.
        EXPECT_FALSE(s.detection_armed());
        EXPECT_EQ(s.tx_interval_us(), SLOW_TX_INTERVAL_US);
    }
    // In these states an expiry, such as a late timer, must be ignored; above all it must not
    // bring an AdminDown session to Down.
    for (bfd_state st : {bfd_state::ADMIN_DOWN, bfd_state::DOWN}) {
        session_fsm s = session_in(st);
        EXPECT_FALSE(s.detection_expired().state_changed) << state_name(st);
        EXPECT_EQ(s.session_state(), st);
    }
}

TEST(session_fsm, ComesBackUpAfterAFailureWithACleanDiagnostic) {
    session_fsm s = session_in(bfd_state::UP);
    (void)s.detection_expired();
    (void)s.receive(from_remote(bfd_state::DOWN));
    // Recovery takes the ordinary path: the remote's Down leads to Init, and its Up then to Up.
    // The diagnostic is cleared on that last step.
    EXPECT_EQ(s.session_state(), bfd_state::INIT);
    EXPECT_EQ(s.local_diag(), bfd_diag::CONTROL_DETECTION_EXPIRED)
        << "the diagnostic of the last change stays until the next one";
    (void)s.receive(from_remote(bfd_state::UP));
    EXPECT_EQ(s.session_state(), bfd_state::UP);
    EXPECT_EQ(s.local_diag(), bfd_diag::NONE);
}

TEST(session_fsm, AdminDownAndBack) {
    session_fsm s = session_in(bfd_state::UP);
    fsm_result r = s.set_admin_down(true);
    EXPECT_TRUE(r.state_changed);
    EXPECT_EQ(s.advertised().state, bfd_state::ADMIN_DOWN);
    EXPECT_EQ(s.advertised().diag, bfd_diag::ADMIN_DOWN);
    EXPECT_FALSE(s.detection_armed());
    // Repeating the command is harmless and reports no second change, so callers need not check
    // the state first.
    EXPECT_FALSE(s.set_admin_down(true).state_changed);
    r = s.set_admin_down(false);
    EXPECT_TRUE(r.state_changed);
    // Leaving AdminDown leads to Down, not back to the earlier Up; the session must be negotiated
    // again.
    EXPECT_EQ(s.session_state(), bfd_state::DOWN);
    EXPECT_EQ(s.local_diag(), bfd_diag::NONE);
}

TEST(session_fsm, AdoptsARunningSessionFromItsLastPacket) {
    // Taking over needs both a remote that is Up and our own discriminator in its packet. Each
    // refused row fails one of the two, or both in the case of remote_down.
    struct {
        const char *name;
        bfd_state remote;
        uint32_t your_disc;
        bool up;
    } cases[] = {
        {"remote_up_addressed_to_us", bfd_state::UP, LOCAL_DISC, true},
        {"remote_init", bfd_state::INIT, LOCAL_DISC, false},
        {"remote_down", bfd_state::DOWN, 0, false},
        {"other_session", bfd_state::UP, LOCAL_DISC + 1, false},
    };
    for (const auto &c : cases) {
        // Local and remote values all differ, so the results below show which side each one came
        // from.
        session_fsm s(LOCAL_DISC, params(300, 200));
        bfd_control last = from_remote(c.remote, 400000, 250000, 4);
        last.your_disc = c.your_disc;
        EXPECT_EQ(s.adopt(last), c.up) << c.name;
        // A refused takeover leaves an ordinary Down session that can come up in the normal way.
        EXPECT_EQ(s.session_state(), c.up ? bfd_state::UP : bfd_state::DOWN) << c.name;
        if (!c.up)
            continue;
        EXPECT_EQ(s.remote_disc(), REMOTE_DISC);
        // What the earlier agent advertised is unknown: the configured values go out with a
        // Poll, at the remote's Required Min RX Interval (never slower than before).
        EXPECT_TRUE(s.poll_active());
        EXPECT_TRUE(s.advertised().poll);
        EXPECT_EQ(s.advertised().state, bfd_state::UP);
        EXPECT_EQ(s.advertised().desired_min_tx_us, 300000u);
        // The remote's 250000 is used although 300000 is configured: sending slower than the
        // earlier agent might have done could let the remote's detection time run out.
        EXPECT_EQ(s.tx_interval_us(), 250000u);
        // The larger of our 200000 and the remote's 400000, times its multiplier 4.
        EXPECT_EQ(s.detection_time_us(), 1600000u);
        bfd_control fin = from_remote(bfd_state::UP, 400000, 250000, 4);
        fin.final = true;
        const fsm_result r = s.receive(fin);
        EXPECT_FALSE(r.state_changed) << "no flap";
        EXPECT_FALSE(s.poll_active());
        // Now the usual rule applies, the larger of our 300000 and the remote's 250000.
        EXPECT_EQ(s.tx_interval_us(), 300000u) << "the configured interval after the Final";
    }
}

TEST(session_fsm, AdminDownHoldCoversTheRemoteDetectionTime) {
    // 3 * 300000 is 900000 and is raised to the minimum of 2000000; 5 * 1500000 is 7500000 and
    // stands.
    struct {
        const char *name;
        uint32_t desired_ms;
        uint8_t remote_mult;
        uint64_t hold_us;
    } cases[] = {
        {"fast_session_gets_the_minimum", 300, 3, 2000000},
        {"slow_session_gets_mult_times_interval", 1500, 5, 7500000},
    };
    for (const auto &c : cases) {
        session_fsm s(LOCAL_DISC, params(c.desired_ms, 300));
        (void)s.receive(from_remote(bfd_state::INIT, 300000, 300000, c.remote_mult));
        bfd_control fin = from_remote(bfd_state::UP, 300000, 300000, c.remote_mult);
        // The poll is ended first, so the hold time is worked out from the settled interval.
        fin.final = true;
        (void)s.receive(fin);
        EXPECT_EQ(s.admin_down_hold_us(), c.hold_us) << c.name;
    }
    EXPECT_EQ(session_fsm(LOCAL_DISC, params(300, 300)).admin_down_hold_us(), 0u)
        << "a remote never heard from needs no AdminDown";
}

TEST(session_fsm, AdvertisesItsOwnValues) {
    // Receive interval and multiplier differ from the defaults of the helpers, so the checks
    // cannot pass on a default by chance.
    session_fsm s(LOCAL_DISC, params(300, 200, 4));
    const bfd_control a = s.advertised();
    EXPECT_EQ(a.my_disc, LOCAL_DISC);
    // Nothing has been received, so there is no discriminator to return; decode_control accepts
    // the zero below because the state is Down.
    EXPECT_EQ(a.your_disc, 0u);
    EXPECT_EQ(a.state, bfd_state::DOWN);
    EXPECT_EQ(a.detect_mult, 4);
    EXPECT_EQ(a.required_min_rx_us, 200000u);
    EXPECT_EQ(a.required_min_echo_rx_us, 0u) << "no echo";
    EXPECT_EQ(a.length, LUMO_BFD_HDR_LEN);
    bfd_control d;
    EXPECT_EQ(decode_control(wire(a), &d), 0) << "what we send passes our own checks";
}

}  // namespace
}  // namespace lumo::agent

namespace lumo::agent {
namespace {

// A Control packet with the authentication section of `type` (0: none) and `key_id`, signed
// with `key` as lumod signs its own.
std::vector<uint8_t> packet_with_auth(uint8_t type, uint8_t key_id, const std::string &key) {
    // from_remote is visible because a reopened unnamed namespace in the same source file is the
    // same namespace. A Down packet will do, since authenticity does not depend on the state.
    bfd_control c = from_remote(bfd_state::DOWN);
    c.auth = type != LUMO_AUTH_NONE;
    std::vector<uint8_t> pkt(LUMO_BFD_HDR_LEN);
    lumo_auth_section tmpl{};
    tmpl.auth_type = type;
    tmpl.key_id = key_id;
    // Longer keys are cut at LUMO_AUTH_KEY_LEN, and shorter ones keep the zero bytes of tmpl
    // behind them.
    std::memcpy(tmpl.key, key.data(), std::min<size_t>(key.size(), LUMO_AUTH_KEY_LEN));
    if (type == LUMO_AUTH_SIMPLE_PASSWORD) {
        // Three bytes for type, length and key ID, then the password itself: the 13 characters of
        // RIGHT give 16.
        tmpl.auth_len = static_cast<uint8_t>(3 + key.size());
        pkt.insert(pkt.end(), {type, tmpl.auth_len, key_id});
        pkt.insert(pkt.end(), key.begin(), key.end());
    } else if (type != LUMO_AUTH_NONE) {
        tmpl.auth_len = lumo_is_sha1_auth(type) ? LUMO_AUTH_LEN_SHA1 : LUMO_AUTH_LEN_MD5;
        // The fourth byte is reserved and stays 0. The resize below adds zeroed room for the
        // sequence number and the digest.
        pkt.insert(pkt.end(), {type, tmpl.auth_len, key_id, 0});
        pkt.resize(LUMO_BFD_HDR_LEN + tmpl.auth_len);
    }
    // Length and header must be final before signing, because the digest covers the whole packet;
    // changing either afterwards would make it wrong.
    c.length = static_cast<uint8_t>(pkt.size());
    encode_control(c, std::span<uint8_t, LUMO_BFD_HDR_LEN>(pkt.data(), LUMO_BFD_HDR_LEN));
    // A simple password is complete already; the keyed types still need sequence number and digest
    // written into the section.
    if (type != LUMO_AUTH_NONE && type != LUMO_AUTH_SIMPLE_PASSWORD) {
        uint32_t seq = 7;
        lumo_auth_process(pkt.data(), 0, type, &seq, &tmpl, nullptr);
    }
    return pkt;
}

const std::string RIGHT = "the-right-key";  // the session's key, Auth Key ID 9

// What the sender used on one side, the session's type on the other, and whether the two must
// agree.
struct auth_case {
    const char *name;
    uint8_t packet_type;
    uint8_t packet_key_id;
    std::string packet_key;
    uint8_t session_type;
    bool authentic;
};

class packet_authentic_test : public ::testing::TestWithParam<auth_case> {};

TEST_P(packet_authentic_test, Packet) {
    const auth_case &c = GetParam();
    const std::vector<uint8_t> pkt = packet_with_auth(c.packet_type, c.packet_key_id, c.packet_key);
    bfd_control decoded;
    // Proves that the packet is well formed, so a refusal below is down to the authentication and
    // not to a broken packet.
    ASSERT_EQ(decode_control(pkt, &decoded), 0);
    const std::vector<uint8_t> key(RIGHT.begin(), RIGHT.end());
    // Key ID 9 and RIGHT are the same for every case; the rows vary the packet and the session's
    // type.
    EXPECT_EQ(packet_authentic(pkt, c.session_type, 9, key), c.authentic);
}

// Each refused row has one mismatch: a section too many or missing, a wrong key, another key ID,
// or another type. Sha1OtherKeyId is signed with the right key and still fails because its ID is
// 8, and Md5ForSha1Session shows that a correct digest of another type is not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, packet_authentic_test,
    ::testing::Values(
        auth_case{"NoneWithoutSection", LUMO_AUTH_NONE, 0, "", LUMO_AUTH_NONE, true},
        auth_case{"NoneGetsSection", LUMO_AUTH_KEYED_SHA1, 9, RIGHT, LUMO_AUTH_NONE, false},
        auth_case{"KeyedWithoutSection", LUMO_AUTH_NONE, 0, "", LUMO_AUTH_KEYED_SHA1, false},
        auth_case{"SimpleRight", LUMO_AUTH_SIMPLE_PASSWORD, 9, RIGHT, LUMO_AUTH_SIMPLE_PASSWORD,
                  true},
        auth_case{"SimpleWrong", LUMO_AUTH_SIMPLE_PASSWORD, 9, "the-wrong-key",
                  LUMO_AUTH_SIMPLE_PASSWORD, false},
        auth_case{"Md5Right", LUMO_AUTH_KEYED_MD5, 9, RIGHT, LUMO_AUTH_KEYED_MD5, true},
        auth_case{"MeticulousMd5Right", LUMO_AUTH_METICULOUS_KEYED_MD5, 9, RIGHT,
                  LUMO_AUTH_METICULOUS_KEYED_MD5, true},
        auth_case{"Sha1Right", LUMO_AUTH_KEYED_SHA1, 9, RIGHT, LUMO_AUTH_KEYED_SHA1, true},
        auth_case{"MeticulousSha1Right", LUMO_AUTH_METICULOUS_KEYED_SHA1, 9, RIGHT,
                  LUMO_AUTH_METICULOUS_KEYED_SHA1, true},
        auth_case{"Sha1WrongKey", LUMO_AUTH_KEYED_SHA1, 9, "the-wrong-key", LUMO_AUTH_KEYED_SHA1,
                  false},
        auth_case{"Sha1OtherKeyId", LUMO_AUTH_KEYED_SHA1, 8, RIGHT, LUMO_AUTH_KEYED_SHA1, false},
        auth_case{"Md5ForSha1Session", LUMO_AUTH_KEYED_MD5, 9, RIGHT, LUMO_AUTH_KEYED_SHA1, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumo::agent
