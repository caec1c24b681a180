// Periodic session statistics on virtual time: the rounds, their schedule, their records and
// their error counters.
#include <cerrno>

#include "control/stats_fixture.h"
#include "engine/control/periodic_stats.h"
#include "platform/clock.h"
#include "platform/work.h"

namespace lumo::test {
namespace {

// Drives the periodic session report on virtual time and reads what a listener in the packets
// group receives. An interval message with a non-zero period sends a round at once and arms a
// delayed work item, which repeats the round every period until a period of 0 cancels it. A round
// goes through the VRFs and writes their session, packet and module records into buffers that
// reach the listener in the initial namespace. The tests drain the listener before moving the
// clock, because leftover buffers would be counted with the next round.
std::vector<uint8_t> interval_payload(uint32_t disc, uint16_t seconds) {
    lumo_session_stats_interval_msg m{};
    m.discriminator = disc;
    m.interval = seconds;
    return bytes_of(m);
}

class periodic_stats_test : public stats_test {
  protected:
    void SetUp() override {
        stats_test::SetUp();
        // A second agent keeps the broadcasts apart from the acknowledgements, which go to agent_.
        // It receives rounds only after joining the group.
        listener_ = sim::connect(sim::init_net());
        ASSERT_NE(listener_, nullptr);
        ASSERT_EQ(listener_->join(LUMO_GROUP_PACKETS), 0);
    }
    int set_interval(uint16_t seconds, uint32_t disc = 0) {
        return request(agent_, LUMO_MSG_SET_SESSION_STATS_INTERVAL,
                       interval_payload(disc, seconds));
    }
    // The 64-bit constant keeps the product from overflowing. At 250 ticks a second, 5 seconds are
    // 1250 jiffies.
    static unsigned long seconds(unsigned s) { return plat::msecs_to_jiffies(s * 1000ull); }

    sim::agent *listener_ = nullptr;
};

TEST_F(periodic_stats_test, NothingIsBroadcastBeforeAPeriodIsSet) {
    sim::advance(seconds(20));
    EXPECT_EQ(listener_->queued(), 0u);
    EXPECT_FALSE(plat::delayed_work_pending(&session_stats_dwork));
}

TEST_F(periodic_stats_test, RoundNowThenOneEveryPeriod) {
    ASSERT_EQ(add_session(7), 0);
    ASSERT_EQ(add_packet(9), 0);
    // Session and packet must exist by now, as the first round is sent while this message is
    // handled.
    ASSERT_EQ(set_interval(5), 0);
    std::vector<record> records = flatten(take_buffers(listener_));
    // Types 22, 18 and 30 are the session, packet and module records; the module record starts
    // with 0.
    EXPECT_EQ(shape(records), (std::vector<std::string>{"22:7", "18:9", "30:0"}));
    for (const record &r : records) {
        // Port id and sequence are 0 because the report answers no request.
        EXPECT_EQ(r.hdr.nlmsg_pid, 0u);
        EXPECT_EQ(r.hdr.nlmsg_seq, 0u);
    }
    EXPECT_EQ(records[0].as<lumo_rx_stats>().periodic, 1);
    EXPECT_EQ(records[1].as<lumo_tx_stats>().periodic, 1);
    EXPECT_EQ(records[2].as<lumo_module_stats>().periodic, 1);

    for (int round = 0; round < 3; ++round) {
        // Stops one tick short of the period to prove that the round comes neither early nor late.
        sim::advance(seconds(5) - 1);
        EXPECT_EQ(listener_->queued(), 0u) << round;
        sim::advance(1);
        EXPECT_EQ(shape(take_records(listener_)),
                  (std::vector<std::string>{"22:7", "18:9", "30:0"}))
            << round;
    }
}

TEST_F(periodic_stats_test, SamePeriodAgainAddsARoundWithoutShiftingTheSchedule) {
    ASSERT_EQ(set_interval(5), 0);
    ASSERT_EQ(take_buffers(listener_).size(), 1u);
    // The repeated message arrives 2 s into the period. The next round is due 3 s later, at 5 s; a
    // restarted schedule would give 7 s.
    sim::advance(seconds(2));
    ASSERT_EQ(set_interval(5), 0);
    EXPECT_EQ(take_buffers(listener_).size(), 1u);  // the extra round
    sim::advance(seconds(3) - 1);
    EXPECT_EQ(listener_->queued(), 0u);
    sim::advance(1);
    EXPECT_EQ(take_buffers(listener_).size(), 1u);  // at 5 s, as scheduled first

    // A new period starts a schedule of its own from now.
    sim::advance(seconds(1));
    // Sent at 6 s with a period of 3 s, so the next round is due at 9 s. The old schedule would
    // have fired at 10 s, so the two cannot be confused.
    ASSERT_EQ(set_interval(3), 0);
    EXPECT_EQ(take_buffers(listener_).size(), 1u);
    sim::advance(seconds(3) - 1);
    EXPECT_EQ(listener_->queued(), 0u);
    sim::advance(1);
    EXPECT_EQ(take_buffers(listener_).size(), 1u);
}

TEST_F(periodic_stats_test, PeriodZeroStopsAndABadDiscriminatorChangesNothing) {
    ASSERT_EQ(set_interval(5), 0);
    take_buffers(listener_);
    // Only discriminator 0 is accepted here. The refusal comes before the period is stored or a
    // round is sent, so the 5 s schedule carries on.
    EXPECT_EQ(set_interval(7, 1), -EINVAL);
    EXPECT_EQ(session_stats_dwork_interval_seconds.load(), 5);
    EXPECT_EQ(listener_->queued(), 0u);
    sim::advance(seconds(5));
    EXPECT_EQ(take_buffers(listener_).size(), 1u);

    ASSERT_EQ(set_interval(0), 0);
    EXPECT_FALSE(plat::delayed_work_pending(&session_stats_dwork));
    sim::advance(seconds(30));
    // Nothing was drained after the period was set to 0, so this also shows that stopping sends no
    // last round.
    EXPECT_EQ(listener_->queued(), 0u);
}

TEST_F(periodic_stats_test, LongestPeriodIsQueuedWithItsDelay) {
    // The largest value of the 16-bit field. At 250 ticks a second the delay is 16,383,750
    // jiffies, which must not be cut to 16 bits on the way to the timer.
    ASSERT_EQ(set_interval(65535), 0);
    ASSERT_TRUE(plat::delayed_work_pending(&session_stats_dwork));
    EXPECT_EQ(session_stats_dwork.timer.expires, sim::now() + 65535ul * plat::hz());
}

TEST_F(periodic_stats_test, RoundsWithoutListenerCountEveryBuffer) {
    // With nobody in the group, each broadcast buffer fails to be delivered and is counted
    // separately.
    ASSERT_EQ(listener_->leave(LUMO_GROUP_PACKETS), 0);
    for (uint32_t d = 1; d <= 20; ++d) {
        ASSERT_EQ(add_session(d), 0);  // 20 records: two buffers of 2048 bytes
    }
    ASSERT_EQ(set_interval(5), 0);
    EXPECT_EQ(vrf_->periodic_send_errors.load(), 2u);
    sim::advance(seconds(5));
    // Two more buffers from the second round. Failed sends do not stop the schedule.
    EXPECT_EQ(vrf_->periodic_send_errors.load(), 4u);
    EXPECT_TRUE(plat::delayed_work_pending(&session_stats_dwork));
}

// The work is armed before the round sends anything: a round that finds no buffer still
// leaves the next round scheduled.
TEST_F(periodic_stats_test, RoundWithoutBufferIsCountedAndTheScheduleHolds) {
    set_global_level(2);
    ASSERT_EQ(set_interval(5), 0);
    take_buffers(listener_);
    // Moves to the last tick before the round, so that the armed failure hits the round's own
    // buffer and not an earlier allocation.
    sim::advance(seconds(5) - 1);
    sim::fail_alloc_nth(1);
    sim::advance(1);
    EXPECT_EQ(listener_->queued(), 0u);
    EXPECT_EQ(vrf_->periodic_alloc_errors.load(), 1u);
    EXPECT_TRUE(sim::has_log("lumo Netlink: Error sending session statistics, no skb"));
    sim::advance(seconds(5));
    EXPECT_EQ(take_buffers(listener_).size(), 1u);
}

TEST_F(periodic_stats_test, EveryVrfNewestFirstWithRisingSequence) {
    vrf_world b = add_vrf();
    vrf_world c = add_vrf();
    ASSERT_EQ(add_session(1), 0);
    ASSERT_EQ(add_session(2, b.agent), 0);
    ASSERT_EQ(add_session(3, c.agent), 0);
    // Read before the first round, because each VRF's module record takes the next number: three
    // VRFs use seq to seq + 2 and leave the counter at seq + 3.
    const int seq = module_stats_seq.load();
    ASSERT_EQ(set_interval(5), 0);
    std::vector<record> records = take_records(listener_);
    // The VRF created last reports first: session 3, then 2, then 1 of the initial namespace, each
    // followed by its VRF's module record.
    EXPECT_EQ(shape(records),
              (std::vector<std::string>{"22:3", "30:0", "22:2", "30:0", "22:1", "30:0"}));
    EXPECT_EQ(records[1].as<lumo_module_stats>().sequence, seq);
    EXPECT_EQ(records[3].as<lumo_module_stats>().sequence, seq + 1);
    EXPECT_EQ(records[5].as<lumo_module_stats>().sequence, seq + 2);
    EXPECT_EQ(module_stats_seq.load(), seq + 3);
    // Nothing is broadcast in the other namespaces.
    EXPECT_EQ(b.agent->queued() + c.agent->queued(), 0u);
    sim::advance(seconds(5));
    EXPECT_EQ(module_stats_seq.load(), seq + 6);
}

TEST_F(periodic_stats_test, ManyRecordsGoInSeveralBuffersNoRecordSplit) {
    vrf_world b = add_vrf();
    for (uint32_t d = 1; d <= 25; ++d) {
        ASSERT_EQ(add_session(d), 0);
        ASSERT_EQ(add_session(100 + d, b.agent), 0);
    }
    ASSERT_EQ(set_interval(5), 0);
    const auto buffers = take_buffers(listener_);
    // Only a lower bound, since the exact split depends on record sizes and on how the VRFs share
    // buffers.
    EXPECT_GE(buffers.size(), 5u);
    size_t rx = 0;
    size_t modules = 0;
    for (const auto &buffer : buffers) {
        uint32_t bytes = 0;
        for (const record &r : buffer) {
            // Padding takes up room in the buffer too, so the aligned length is what counts
            // against the limit.
            bytes += lumo_nlmsg_align(r.hdr.nlmsg_len);
            rx += r.type() == LUMO_MSG_RX_STATS ? 1 : 0;
            modules += r.type() == LUMO_MSG_MODULE_STATS ? 1 : 0;
        }
        EXPECT_LE(bytes, LUMO_PERIODIC_BUFFER_BYTES);
    }
    // 25 sessions in each of two VRFs, none lost or repeated where one buffer ends and the next
    // begins.
    EXPECT_EQ(rx, 50u);
    EXPECT_EQ(modules, 2u);
}

// A periodic report starts the period groups afresh; the cumulative ones go on.
TEST_F(periodic_stats_test, ReportResetsOnlyThePeriodGroups) {
    ASSERT_EQ(add_session(7), 0);
    for (int i = 0; i < 3; ++i) {
        // 10,000,000 ns is 10 ms, so the packets are 10,000 microseconds apart, the average
        // checked below.
        sim::advance_raw_clock_ns(10'000'000);
        receive_for(7);
    }
    take_buffers(listener_);  // the packet change, broadcast: no agent has synced
    ASSERT_EQ(set_interval(5), 0);
    // The session record is the first of the round, ahead of the module record.
    lumo_rx_stats r = take_records(listener_)[0].as<lumo_rx_stats>();
    EXPECT_EQ(r.packets, 3u);
    EXPECT_EQ(r.period_packets, 3u);

    sim::advance_raw_clock_ns(10'000'000);
    receive_for(7);
    sim::advance(seconds(5));
    r = take_records(listener_)[0].as<lumo_rx_stats>();
    // The first report did not reset this total, so the fourth packet adds to it, while the period
    // count restarts at 1.
    EXPECT_EQ(r.packets, 4u);
    EXPECT_EQ(r.interval_avg, 10000u);
    EXPECT_EQ(r.period_packets, 1u);
    EXPECT_EQ(r.period_interval_min, 0u);  // the first packet after a report adds no interval
    EXPECT_EQ(r.period_interval_avg, 0u);
}

}  // namespace
}  // namespace lumo::test
