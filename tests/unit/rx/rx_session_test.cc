// Installing, replacing and deleting rx sessions, with each refusal and the partial states a
// failed configuration leaves.
#include <cerrno>

#include "engine/rx/rx_socks.h"
#include "rx_fixture.h"

namespace lumo::test {
namespace {

// Adds nothing to rx_test. Each test sends requests as the agent and then reads the session back
// through view_session, so a refused request is judged by the state it leaves as well as by its
// error code.
class rx_session_test : public rx_test {};

// A new record starts with type 5, one above the highest type a request may carry. The first
// request is therefore always a change of type and goes through the socket check that such a
// change brings.
TEST_F(rx_session_test, FirstRequestCreatesAnArmedSessionFromType5) {
    set_global_level(2);
    session_params p;
    p.discriminator = 0x42;
    p.type = 3;
    p.flags = RX_SESSION_TIMER | RX_SESSION_TLV_TIMESTAMP;
    p.detect_mult = 4;
    p.interval_us = 50000;
    p.diag = 7;
    p.auth.auth_type = LUMO_AUTH_KEYED_SHA1;
    const unsigned long start = sim::now();
    ASSERT_EQ(set_session(p), 0);

    const session_view v = view_session(0x42);
    ASSERT_TRUE(v.found);
    EXPECT_EQ(v.type, 3u);
    EXPECT_TRUE(v.timer_enabled);
    EXPECT_TRUE(v.timer_pending);
    EXPECT_TRUE(v.tlv_timestamp);
    EXPECT_FALSE(v.disc_timestamp);
    EXPECT_EQ(v.detect_mult, 4);
    EXPECT_EQ(v.rx_interval, 50000u);
    EXPECT_EQ(v.diag, 7);
    EXPECT_EQ(v.auth_type, LUMO_AUTH_KEYED_SHA1);
    EXPECT_EQ(v.vrf, vrf_);
    EXPECT_EQ(v.failure, failure_message(0x42));
    // Detection time is multiplier times interval, 4 x 50000 = 200000 us, counted from the request
    // itself. A peer that never sends a packet is thus timed out as well.
    EXPECT_EQ(v.expires, start + plat::usecs_to_jiffies(200000));
    EXPECT_EQ(v.retry_jiffies, 5u);
    // The minimum starts at the largest value so that the first sample replaces it; starting from
    // 0 it would never change.
    EXPECT_EQ(v.interval_stats.min, UINT32_MAX);
    EXPECT_EQ(v.delay_stats.min, UINT32_MAX);
    EXPECT_NE(v.last_change.sec + v.last_change.nsec, 0u);
    EXPECT_TRUE(sim::has_log("lumo Rx (66): Processing RX_SET_SESSION for session 66 vrf"));
    EXPECT_TRUE(sim::has_log("lumo Rx (66): Allocating new session"));
    EXPECT_TRUE(sim::has_log("lumo Rx (66): Changing type from 5 to 3"));
    // Arming reports whether the timer was pending before, and for a new session it was not.
    EXPECT_TRUE(sim::has_log("lumo Rx (66): Rx Timer wasn't active"));
    EXPECT_TRUE(sim::has_log("lumo Rx (66): Returning 0"));
    EXPECT_EQ(session_count(vrf_), 1u);
}

// A repeated request is a reconfiguration. It replaces the failure message and restarts detection,
// but with an unchanged interval it leaves the statistics and the stored frame alone.
TEST_F(rx_session_test, RepeatedRequestReplacesTheFailureMessageAndRearmsKeepingStatistics) {
    session_params p;
    ASSERT_EQ(set_session(p), 0);
    bfd_fields f;
    f.your_disc = p.discriminator;
    ASSERT_TRUE(receive(f));
    sim::advance(5);
    ASSERT_TRUE(receive(f));
    const session_view before = view_session(p.discriminator);

    sim::advance(10);
    // Raised only after the first request, which would log the very messages that must be absent
    // below.
    set_global_level(2);
    p.failure = failure_message(0x999);
    ASSERT_EQ(set_session(p), 0);
    const session_view after = view_session(p.discriminator);
    EXPECT_NE(after.fail_skb, nullptr);
    EXPECT_EQ(after.failure, failure_message(0x999));
    EXPECT_EQ(after.expires, sim::now() + plat::usecs_to_jiffies(300000));
    // Seconds and nanoseconds are joined into one number, because the nanoseconds alone fall back
    // whenever a second is completed.
    EXPECT_GT(after.last_change.sec * 1000000000 + after.last_change.nsec,
              before.last_change.sec * 1000000000 + before.last_change.nsec);
    EXPECT_EQ(after.interval_stats.count, 2u);
    EXPECT_EQ(after.passed_up, 1u);
    // The reference frame survives, so a reconfiguration alone does not make the next packet count
    // as changed.
    EXPECT_EQ(after.packet, before.packet);
    EXPECT_FALSE(sim::has_log("Changing type"));
    EXPECT_FALSE(sim::has_log("Allocating new session"));
    EXPECT_FALSE(sim::has_log("Rx Timer wasn't active"));
    EXPECT_EQ(session_count(vrf_), 1u);
}

// Requests refused before anything changes.
struct refusal_case {
    const char *name;
    uint32_t discriminator;
    uint8_t type;
    int32_t failure_len_delta;  // added to the true failure message length
    int expected;
};

class rx_session_refusal_test : public rx_session_test,
                                public ::testing::WithParamInterface<refusal_case> {};

// The request is built correctly and only its failure_len is then altered, so each case has a
// single thing wrong with it.
TEST_P(rx_session_refusal_test, NothingIsCreated) {
    const refusal_case &c = GetParam();
    set_global_level(2);
    session_params p;
    p.discriminator = c.discriminator;
    p.type = c.type;
    std::vector<uint8_t> payload = session_payload(p);
    lumo_rx_session_msg m{};
    std::memcpy(&m, payload.data(), sizeof(m));
    // The sum is made in 64 bits and then cut to 32. A message of 60 bytes with a delta of -100
    // gives -40, which becomes 4294967256, a length that could overflow a careless sum of sizes.
    m.failure_len =
        static_cast<uint32_t>(static_cast<int64_t>(m.failure_len) + c.failure_len_delta);
    std::memcpy(payload.data(), &m, sizeof(m));

    EXPECT_EQ(request(agent_, LUMO_MSG_RX_SET_SESSION, payload), c.expected);
    EXPECT_EQ(session_count(vrf_), 0u);
    EXPECT_FALSE(view_session(c.discriminator).found);
    // The checks come before the session lock is taken, so a bad request leaves no trace of the
    // messages logged from there on.
    EXPECT_FALSE(sim::has_log("Got sessions lock"));
    EXPECT_FALSE(sim::has_log("Returning"));
}

// Type 5 is refused from outside although new records carry it inside. A failure length one byte
// beyond the request is already too much.
INSTANTIATE_TEST_SUITE_P(
    Cases, rx_session_refusal_test,
    ::testing::Values(refusal_case{"ZeroDiscriminator", 0, 0, 0, -EINVAL},
                      refusal_case{"TypeAboveFour", 5, 5, 0, -EAFNOSUPPORT},
                      refusal_case{"FailureMessageBeyondTheRequest", 5, 0, 1, -EINVAL},
                      refusal_case{"FailureLengthWrapping", 5, 0, -100, -EINVAL}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(rx_session_test, NoMemoryForANewSessionChangesNothing) {
    session_params p;
    // The first allocation is the session record itself, so nothing has been linked yet and no VRF
    // reference is left behind.
    sim::fail_alloc_nth(1);
    EXPECT_EQ(set_session(p), -ENOMEM);
    EXPECT_EQ(session_count(vrf_), 0u);
    EXPECT_EQ(vrf_->refcnt.load(), 1u);
}

TEST_F(rx_session_test, NoMemoryForTheFailureMessageUndoesANewSession) {
    set_global_level(2);
    session_params p;
    sim::fail_alloc_nth(2);  // the record, then the failure buffer
    EXPECT_EQ(set_session(p), -ENOMEM);
    EXPECT_TRUE(sim::has_log("lumo Rx: Failed to allocate failed packet"));
    EXPECT_TRUE(sim::has_log("lumo Rx (256): Returning -12"));
    EXPECT_EQ(session_count(vrf_), 0u);
    EXPECT_FALSE(view_session(p.discriminator).found);
    // Only the registry's reference remains. The undone session must give back the one it took, or
    // the VRF could never be freed.
    EXPECT_EQ(vrf_->refcnt.load(), 1u);
}

// The new failure buffer is allocated before any setting is applied, so running out of memory
// leaves the old configuration whole, with its timer still running.
TEST_F(rx_session_test, NoMemoryForTheFailureMessageLeavesAnExistingSessionAsItWas) {
    session_params p;
    ASSERT_EQ(set_session(p), 0);
    const session_view before = view_session(p.discriminator);
    // Moves time on so that a rearmed timer or a new change time would differ from the values
    // saved before.
    sim::advance(3);
    session_params q = p;
    q.flags = 0;
    q.interval_us = 1000;
    q.detect_mult = 9;
    q.failure = failure_message(0x777);
    // The session exists already, so here the failure buffer is the first allocation and not the
    // second.
    sim::fail_alloc_nth(1);
    EXPECT_EQ(set_session(q), -ENOMEM);
    const session_view after = view_session(p.discriminator);
    EXPECT_EQ(after.fail_skb, before.fail_skb);
    EXPECT_EQ(after.failure, before.failure);
    EXPECT_TRUE(after.timer_enabled);
    EXPECT_TRUE(after.timer_pending);
    EXPECT_EQ(after.expires, before.expires);
    EXPECT_EQ(after.rx_interval, before.rx_interval);
    EXPECT_EQ(after.detect_mult, before.detect_mult);
    EXPECT_EQ(after.last_change.nsec, before.last_change.nsec);
}

// Settings are applied in a fixed order, and the socket check sits in the middle. Type, failure
// message, flags and interval are already stored when it fails, while the diagnostic code and the
// timer come later and keep their old state. The caller gets an error but not the old
// configuration.
TEST_F(rx_session_test, MissingSocketOfTheNewTypeLeavesThePartialConfiguration) {
    session_params p;
    // Starts without a timer, so that a pending one after the failed request could only have been
    // armed by it.
    p.flags = 0;
    ASSERT_EQ(set_session(p), 0);
    // The VRF lost its socket of type 2.
    plat::socket *saved = vrf_->rx_socks[2];
    vrf_->rx_socks[2] = nullptr;
    session_params q = p;
    q.type = 2;
    q.flags = RX_SESSION_TIMER | RX_SESSION_DISC_TIMESTAMP;
    q.interval_us = 20000;
    q.diag = 5;
    q.failure = failure_message(0x222);
    EXPECT_EQ(set_session(q), -ESHUTDOWN);
    session_view v = view_session(p.discriminator);
    EXPECT_EQ(v.type, 2u);
    EXPECT_EQ(v.failure, failure_message(0x222));
    EXPECT_TRUE(v.timer_enabled);
    EXPECT_TRUE(v.disc_timestamp);
    EXPECT_EQ(v.rx_interval, 20000u);
    EXPECT_EQ(v.diag, 1);           // not reached
    EXPECT_FALSE(v.timer_pending);  // timer untouched
    // The type no longer changes, so the socket is not looked at again.
    EXPECT_EQ(set_session(q), 0);
    v = view_session(p.discriminator);
    EXPECT_TRUE(v.timer_pending);
    EXPECT_EQ(v.diag, 5);
    // The socket goes back into its slot so that the teardown can release it.
    vrf_->rx_socks[2] = saved;
}

TEST_F(rx_session_test, LatchListEndsAtTheFirstZeroAndEachSlotHoldsAReference) {
    set_global_level(2);
    for (uint32_t d : {7u, 9u, 12u}) {
        tx_params t;
        t.disc = d;
        ASSERT_EQ(install_tx(t), 0);
    }
    session_params p;
    // The zero ends the list, so 12 is neither looked up nor referenced although it exists.
    p.latch = {7, 9, 0, 12};
    ASSERT_EQ(set_session(p), 0);
    EXPECT_EQ(view_session(p.discriminator).latch, (std::vector<uint32_t>{7, 9}));
    // One reference belongs to the transmit session itself and one to the latch slot that points
    // at it.
    EXPECT_EQ(tx_refcount(7), 2);
    EXPECT_EQ(tx_refcount(9), 2);
    EXPECT_EQ(tx_refcount(12), 1);
    EXPECT_TRUE(sim::has_log("lumo Rx (7): latch_tx_packets[0] = "));
    EXPECT_TRUE(sim::has_log("lumo Rx (9): latch_tx_packets[1] = "));

    // A new configuration releases the old slots before filling the new ones.
    p.latch = {12};
    // Without the release first, 7 and 9 would keep a reference that no slot accounts for and
    // could never be freed.
    ASSERT_EQ(set_session(p), 0);
    EXPECT_EQ(view_session(p.discriminator).latch, std::vector<uint32_t>{12});
    EXPECT_EQ(tx_refcount(7), 1);
    EXPECT_EQ(tx_refcount(12), 2);
    // Deleting the receive session empties its slots too, which leaves 12 with its own reference
    // only.
    ASSERT_EQ(delete_session(p.discriminator), 0);
    EXPECT_EQ(tx_refcount(12), 1);
}

// The latch list is handled after the diagnostic code and before the timer. When 8 is not found,
// the new settings and the slot for 7 stay, and only the timer is not armed although the flag now
// asks for it.
TEST_F(rx_session_test, UnknownLatchDiscriminatorKeepsTheSlotsBeforeIt) {
    tx_params t;
    t.disc = 7;
    ASSERT_EQ(install_tx(t), 0);
    session_params p;
    p.flags = 0;
    ASSERT_EQ(set_session(p), 0);
    session_params q = p;
    q.flags = RX_SESSION_TIMER;
    q.diag = 3;
    q.interval_us = 30000;
    q.latch = {7, 8};
    EXPECT_EQ(set_session(q), -ENXIO);
    const session_view v = view_session(p.discriminator);
    EXPECT_EQ(v.latch, std::vector<uint32_t>{7});
    EXPECT_EQ(v.diag, 3);
    EXPECT_EQ(v.rx_interval, 30000u);
    EXPECT_TRUE(v.timer_enabled);
    EXPECT_FALSE(v.timer_pending);  // timer untouched
    EXPECT_EQ(tx_refcount(7), 2);
    // The partly filled list is released like a complete one, so the reference on 7 is not lost.
    ASSERT_EQ(delete_session(p.discriminator), 0);
    EXPECT_EQ(tx_refcount(7), 1);
}

TEST_F(rx_session_test, ClearingTheTimerFlagStopsDetection) {
    set_global_level(2);
    session_params p;
    ASSERT_EQ(set_session(p), 0);
    p.flags = 0;
    ASSERT_EQ(set_session(p), 0);
    EXPECT_FALSE(view_session(p.discriminator).timer_pending);
    EXPECT_EQ(sim::count_logs("Rx Timer wasn't active"), 1u);  // only the first request's
    // The timer is already stopped, so stopping it again finds it inactive and logs the message a
    // second time. The request before this one stopped a running timer and logged nothing.
    ASSERT_EQ(set_session(p), 0);
    EXPECT_EQ(sim::count_logs("Rx Timer wasn't active"), 2u);
    sim::advance(1000);
    EXPECT_EQ(view_session(p.discriminator).timeouts, 0u);
}

// Either factor can make the product zero, and the message shows both so that one can tell which.
// The request still succeeds.
TEST_F(rx_session_test, ZeroDetectTimeIsLoggedAndAccepted) {
    session_params p;
    p.detect_mult = 0;
    ASSERT_EQ(set_session(p), 0);
    EXPECT_TRUE(sim::has_log("lumo Rx: Session 256 has zero detect time 0 * 100000"));
    p.detect_mult = 3;
    p.interval_us = 0;
    ASSERT_EQ(set_session(p), 0);
    EXPECT_TRUE(sim::has_log("lumo Rx: Session 256 has zero detect time 3 * 0"));
    // A detection time of zero puts the expiry at the current time, so the timer is due at once.
    EXPECT_EQ(view_session(p.discriminator).expires, sim::now());
}

// Samples taken at the old interval would distort the figures for the new one, so a changed
// interval clears all four groups. What describes the packets themselves is kept: the pass-up
// count, the last receive time and the stored frame.
TEST_F(rx_session_test, IntervalChangeClearsTheStatisticGroupsOnly) {
    session_params p;
    ASSERT_EQ(set_session(p), 0);
    bfd_fields f;
    f.your_disc = p.discriminator;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(receive(f));
        sim::advance(2);
    }
    f.auth = {};
    session_view v = view_session(p.discriminator);
    ASSERT_EQ(v.interval_stats.count, 3u);
    // Makes sure that a real minimum has been recorded, so that finding UINT32_MAX later proves a
    // reset.
    ASSERT_NE(v.interval_stats.min, UINT32_MAX);

    ASSERT_EQ(set_session(p), 0);  // same interval: kept
    EXPECT_EQ(view_session(p.discriminator).interval_stats.count, 3u);
    p.interval_us = 50000;
    ASSERT_EQ(set_session(p), 0);
    v = view_session(p.discriminator);
    EXPECT_EQ(v.interval_stats.count, 0u);
    EXPECT_EQ(v.interval_stats.sum, 0u);
    EXPECT_EQ(v.interval_stats.max, 0u);
    EXPECT_EQ(v.interval_stats.min, UINT32_MAX);
    EXPECT_EQ(v.period_interval_stats.count, 0u);
    EXPECT_EQ(v.delay_stats.min, UINT32_MAX);
    EXPECT_EQ(v.period_delay_stats.min, UINT32_MAX);
    EXPECT_EQ(v.passed_up, 1u);
    EXPECT_NE(v.last_rx.sec + v.last_rx.nsec, 0u);
    EXPECT_FALSE(v.packet.empty());
}

TEST_F(rx_session_test, EmptyFailureMessageIsAccepted) {
    session_params p;
    p.failure = {};
    std::vector<uint8_t> payload = session_payload(p);
    lumo_rx_session_msg m{};
    std::memcpy(&m, payload.data(), sizeof(m));
    m.failure_len = 0;
    std::memcpy(payload.data(), &m, sizeof(m));
    // Cuts the payload down to the bare message, so that no failure bytes follow the length of 0.
    payload.resize(sizeof(m));
    ASSERT_EQ(request(agent_, LUMO_MSG_RX_SET_SESSION, payload), 0);
    const session_view v = view_session(p.discriminator);
    // An empty message still gets a buffer of its own. The session holds a buffer without data and
    // not a null pointer.
    EXPECT_NE(v.fail_skb, nullptr);
    EXPECT_TRUE(v.failure.empty());
}

// A discriminator names one session across all namespaces. A request from another namespace
// changes that session where it is; it neither moves it nor creates a second one.
TEST_F(rx_session_test, SessionOfAnotherNamespaceIsReconfiguredAndDeletedInPlace) {
    plat::net *other = sim::create_net();
    sim::agent *b = sim::connect(other);
    ASSERT_NE(b, nullptr);
    lumo_vrf *vrf_b = find_vrf(other);
    ASSERT_NE(vrf_b, nullptr);
    session_params p;
    ASSERT_EQ(set_session(p, b), 0);
    EXPECT_EQ(view_session(p.discriminator).vrf, vrf_b);

    p.detect_mult = 5;
    ASSERT_EQ(set_session(p), 0);  // from the initial namespace
    EXPECT_EQ(view_session(p.discriminator).vrf, vrf_b);
    EXPECT_EQ(view_session(p.discriminator).detect_mult, 5);
    EXPECT_EQ(session_count(vrf_b), 1u);
    EXPECT_EQ(session_count(vrf_), 0u);

    // The generation raised is that of the list the session left.
    const uint32_t gen_a = vrf_->rx_gen.load();
    const uint32_t gen_b = vrf_b->rx_gen.load();
    ASSERT_EQ(delete_session(p.discriminator), 0);
    EXPECT_EQ(vrf_->rx_gen.load(), gen_a);
    // Only the list that lost an entry needs a new generation, so the VRF of the requesting agent
    // keeps its number.
    EXPECT_EQ(vrf_b->rx_gen.load(), gen_b + 1);
    EXPECT_EQ(session_count(vrf_b), 0u);
    // Gives back the reference obtained through find_vrf, after the last use of vrf_b.
    lumo_netlink_put_vrf(vrf_b);
}

TEST_F(rx_session_test, DeleteReleasesTheSessionOnce) {
    set_global_level(2);
    session_params p;
    ASSERT_EQ(set_session(p), 0);
    EXPECT_EQ(vrf_->refcnt.load(), 2u);  // the registry's and the session's
    // Zero is refused as an invalid argument, while the unknown discriminator further down gives
    // -ENOENT, so the caller can tell a bad request from a session that is already gone.
    EXPECT_EQ(delete_session(0), -EINVAL);
    EXPECT_EQ(delete_session(p.discriminator), 0);
    EXPECT_TRUE(sim::has_log("lumo Rx (256): Processing RX_DELETE_SESSION for session 256 vrf"));
    EXPECT_TRUE(sim::has_log("lumo Rx (256): Consumed fail_skb for 256"));
    EXPECT_FALSE(view_session(p.discriminator).found);
    // The session's reference on the VRF goes with the session. The second delete must not drop
    // another one.
    EXPECT_EQ(vrf_->refcnt.load(), 1u);
    EXPECT_EQ(delete_session(p.discriminator), -ENOENT);
    sim::advance(1000);  // the stopped timer never fires
    EXPECT_FALSE(sim::has_log("timed out"));
}

TEST_F(rx_session_test, ClearFreesEverySessionAndKeepsTheSockets) {
    set_global_level(2);
    for (uint32_t d : {11u, 12u, 13u}) {
        session_params p;
        p.discriminator = d;
        ASSERT_EQ(set_session(p), 0);
    }
    const uint32_t gen = vrf_->rx_gen.load();
    // Called directly and not through a request. It empties the session list only, so the ports
    // stay bound and new sessions can be installed afterwards.
    lumo_rx_clear(vrf_);
    EXPECT_EQ(session_count(vrf_), 0u);
    EXPECT_EQ(sim::count_logs("Consumed fail_skb"), 3u);
    for (uint32_t d : {11u, 12u, 13u}) {
        EXPECT_FALSE(view_session(d).found);
    }
    // A dump under way restarts its walk; clearing an empty list changes nothing.
    EXPECT_EQ(vrf_->rx_gen.load(), gen + 1);
    lumo_rx_clear(vrf_);
    EXPECT_EQ(vrf_->rx_gen.load(), gen + 1);
    for (uint16_t port : LUMO_RX_PORTS) {
        EXPECT_TRUE(sim::port_bound(sim::init_net(), port));
    }
}

// Neither session is deleted by a request beforehand, so stopping has to find and free them in
// both namespaces itself.
TEST_F(rx_session_test, StopReleasesSessionsOfEveryVrf) {
    plat::net *other = sim::create_net();
    sim::agent *b = sim::connect(other);
    session_params p;
    ASSERT_EQ(set_session(p), 0);
    p.discriminator = 0x200;
    ASSERT_EQ(set_session(p, b), 0);
    stop();
    // TearDown checks that every allocation came back.
}

}  // namespace
}  // namespace lumo::test
