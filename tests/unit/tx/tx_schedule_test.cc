// Scheduling: jittered intervals, the slot rules, out-of-band transmissions and the random
// delay of the path-ready walk. HZ 250: one jiffy is 4000 microseconds.
#include <algorithm>
#include <cerrno>

#include "engine/core/vrf.h"
#include "engine/tx/tx_schedule.h"
#include "tx/tx_fixture.h"

namespace lumo::test {
namespace {

// Measures when packets go out, in jiffies, and compares the intervals with the period, the jitter
// mode and the wheel's slot rules. Most tests install packets, advance the simulated clock and
// take the differences of the recorded send times. The jitter function and the slot rules are also
// called directly, with chosen random values or wheel positions, where waiting for the case to
// arise would be unreliable. Whether path_ready() comes before or after install() matters: it
// decides between waiting a full period and sending at once.
class tx_schedule_test : public tx_test {};

// Turns n send times into n - 1 gaps, so 100, 110, 121 gives 10, 11. No times or a single one give
// an empty result. The times must ascend, since the unsigned difference would wrap otherwise.
std::vector<unsigned long> intervals(const std::vector<unsigned long> &times) {
    std::vector<unsigned long> out;
    for (size_t i = 1; i < times.size(); i++) {
        out.push_back(times[i] - times[i - 1]);
    }
    return out;
}

struct jitter_case {
    const char *name;
    uint16_t mode;
    uint32_t period_us;
    unsigned long shortest;  // jiffies
    unsigned long longest;
    // The least number of intervals to observe. Random modes need many, so that both ends of their
    // range turn up.
    size_t draws;
};

// Part jiffies are dropped: 50000 us is 12.5 jiffies and gives 12. The largest RFC jitter, 12499
// us, leaves 37501 us and gives 9. Detect multiplier 1 takes off at least 5000 us, and the
// remaining 45000 us give 11. A period below one jiffy is raised to 1.
const jitter_case jitter_cases[] = {
    {"none_1s", LUMO_TX_JITTER_NONE, 1000000, 250, 250, 20},
    {"rfc_50ms", LUMO_TX_JITTER_RFC, 50000, 9, 12, 1000},
    {"detect_mult_1_50ms", LUMO_TX_JITTER_DETECT_MULT_1, 50000, 9, 11, 1000},
    {"unknown_mode_acts_as_none", 7, 50000, 12, 12, 20},
    {"period_shorter_than_a_jiffy", LUMO_TX_JITTER_RFC, 1500, 1, 1, 20},
};

class tx_jitter_test : public tx_test, public ::testing::WithParamInterface<jitter_case> {};

TEST_P(tx_jitter_test, IntervalsCoverExactlyTheRangeOfTheMode) {
    const jitter_case &c = GetParam();
    ASSERT_EQ(path_ready(), 0);
    ASSERT_EQ(install({.disc = 5, .jitter_mode = c.mode, .period_us = c.period_us}), 0);
    // Long enough even if each interval is the longest one: the first send comes within one
    // interval of the installation, and the others supply the required gaps.
    sim::advance(c.longest * (c.draws + 1));
    const std::vector<unsigned long> gaps = intervals(send_times(5));
    ASSERT_GE(gaps.size(), c.draws);
    // The ends must be met exactly. In the RFC case about one draw in six, up to 2000 us, keeps
    // the full 12 jiffies, so 1000 draws practically cannot miss it.
    EXPECT_EQ(*std::min_element(gaps.begin(), gaps.end()), c.shortest);
    EXPECT_EQ(*std::max_element(gaps.begin(), gaps.end()), c.longest);
}

INSTANTIATE_TEST_SUITE_P(tx, tx_jitter_test, ::testing::ValuesIn(jitter_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(tx_jitter, DrawsStayWithinTheModesAndShortPeriodsDoNotDivideByZero) {
    EXPECT_EQ(tx_jitter_us(50000, LUMO_TX_JITTER_NONE, 12345), 0u);
    EXPECT_EQ(tx_jitter_us(50000, LUMO_TX_JITTER_RFC, 0), 0u);
    EXPECT_EQ(tx_jitter_us(50000, LUMO_TX_JITTER_RFC, 12499), 12499u);
    // The random value is reduced modulo a quarter of the period, 12500, so 12499 is the largest
    // jitter and 12500 wraps to 0.
    EXPECT_EQ(tx_jitter_us(50000, LUMO_TX_JITTER_RFC, 12500), 0u);
    EXPECT_EQ(tx_jitter_us(50000, LUMO_TX_JITTER_DETECT_MULT_1, 0), 5000u);
    // This mode adds a tenth of the period to the reduced value: 7141 + 5000 = 12141, still below
    // a quarter of the period.
    EXPECT_EQ(tx_jitter_us(50000, LUMO_TX_JITTER_DETECT_MULT_1, 7141), 12141u);
    for (uint32_t r : {0u, 1u, 0xFFFFFFFFu}) {
        // A quarter of 3 is 0 in whole numbers, which would be a division by zero if it were used
        // as the modulus. Such periods get no jitter.
        EXPECT_EQ(tx_jitter_us(3, LUMO_TX_JITTER_RFC, r), 0u);
        EXPECT_EQ(tx_jitter_us(6, LUMO_TX_JITTER_DETECT_MULT_1, r), 0u);
    }
}

TEST_F(tx_schedule_test, ATinyPeriodIsSentEveryJiffy) {
    ASSERT_EQ(path_ready(), 0);
    ASSERT_EQ(install({.disc = 5, .jitter_mode = LUMO_TX_JITTER_DETECT_MULT_1, .period_us = 6}), 0);
    sim::advance(50);
    const std::vector<unsigned long> gaps = intervals(send_times(5));
    ASSERT_GE(gaps.size(), 40u);
    for (unsigned long g : gaps) {
        EXPECT_EQ(g, 1u);
    }
}

// The slot rules, applied to a due time of now + 250 (period 1 s, no jitter).
struct slot_case {
    const char *name;
    long last_tx_offset;  // last_tx_jiffies relative to now
    long cur_slot_at;     // cur_slot set to the slot of now + this
    long fire_slot_at;
    long base_offset;  // base relative to now
    long expected;     // expires relative to now
};

// The values -1 and -2 park the two slots just behind now, away from the due time. In the past-due
// case the due time is -1000 + 250 = -750, so the next jiffy is used. With the base at 300, a due
// time of 250 would lie behind the wheel and becomes 301.
const slot_case slot_cases[] = {
    {"plain", 0, -1, -2, 0, 250},
    {"cur_slot_moves_one_later", 0, 250, -2, 0, 251},
    {"fire_slot_moves_one_later", 0, -1, 250, 0, 251},
    {"past_due_becomes_next_jiffy", -1000, -1, -2, 0, 1},
    {"not_beyond_base_becomes_base_plus_one", 0, -1, -2, 300, 301},
};

class tx_slot_test : public tx_test, public ::testing::WithParamInterface<slot_case> {};

TEST_P(tx_slot_test, DueTimeLandsOnASlotTheWheelWillReach)
LUMO_NO_THREAD_SAFETY_ANALYSIS {
    const slot_case &c = GetParam();
    // The path is not ready, so the installation leaves the packet off the wheel and the test can
    // schedule it itself.
    ASSERT_EQ(install({.disc = 5}), 0);
    tx_packet *p = lumo_tx_get_packet(nullptr, 5);
    ASSERT_NE(p, nullptr);
    tx_wheel *w = wheels[p->wheel];
    const unsigned long now = sim::now();
    {
        // The wheel's lock is taken before the packet's. Both are held throughout, so that no
        // timer can see the altered wheel.
        plat::spin_guard_bh wheel_guard(w->lock);
        plat::spin_guard_bh packet_guard(p->lock);
        const unsigned long base = w->base;
        const uint32_t cur = w->cur_slot;
        const uint32_t fire = w->fire_slot;
        p->last_tx_jiffies = now + static_cast<unsigned long>(c.last_tx_offset);
        w->cur_slot = static_cast<uint32_t>((now + c.cur_slot_at) % TX_WHEEL_SLOTS);
        w->fire_slot = static_cast<uint32_t>((now + c.fire_slot_at) % TX_WHEEL_SLOTS);
        w->base = now + static_cast<unsigned long>(c.base_offset);
        schedule_packet(p, 1);
        EXPECT_EQ(p->expires, now + static_cast<unsigned long>(c.expected));
        EXPECT_FALSE(list_empty(&p->wheel_node));
        // The wheel must get its real position back before the locks are released, or its timer
        // would go on from the made-up one.
        w->base = base;
        w->cur_slot = cur;
        w->fire_slot = fire;
        // Takes the packet off its slot again and leaves the node in its empty state, as it was
        // before the direct call.
        list_del_init(&p->wheel_node);
    }
    lumo_tx_put_packet(p);
}

INSTANTIATE_TEST_SUITE_P(tx, tx_slot_test, ::testing::ValuesIn(slot_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(tx_schedule_test, InstalledOnAReadyPathTheFirstSendIsOnePeriodLater) {
    ASSERT_EQ(path_ready(), 0);
    // Moves the clock away from the moment the path became ready, so that the delay below is
    // measured from the installation.
    sim::advance(3);
    const unsigned long installed = sim::now();
    // 80 ms: 20 jiffies, well before the wheel's idle timer; the wheel's work re-arms it.
    ASSERT_EQ(install({.disc = 5, .period_us = 80000}), 0);
    // Covers the first send at 20 jiffies but not the second at 40.
    sim::advance(30);
    const auto sent = sent_by(5);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at, installed + 20);
    EXPECT_EQ(sent[0].cpu, 4);  // the first packet's wheel
}

TEST_F(tx_schedule_test, OutOfBandGoesAtOnceAndKeepsTheRegularTime) {
    set_global_level(3);
    ASSERT_EQ(path_ready(), 0);
    const tx_params regular{.disc = 5, .period_us = 1600000};  // 400 jiffies
    ASSERT_EQ(install(regular), 0);
    sim::advance(401);
    const std::vector<unsigned long> first = send_times(5);
    ASSERT_EQ(first.size(), 1u);
    const unsigned long t1 = first[0];
    sim::advance(300);  // the regular time is 100 jiffies away

    tx_params oob = regular;
    oob.flags = LUMO_TX_FLAG_OOB;
    const unsigned long asked = sim::now();
    ASSERT_EQ(install(oob), 0);
    sim::advance(150);
    const std::vector<unsigned long> times = send_times(5);
    ASSERT_EQ(times.size(), 3u);
    // The out-of-band request is served within two jiffies instead of waiting for the regular
    // time.
    EXPECT_LE(times[1], asked + 2);
    EXPECT_GT(times[1], asked);
    // The planned regular time; the slot rules may move it by one jiffy.
    EXPECT_GE(times[2], t1 + 400);
    EXPECT_LE(times[2], t1 + 401);
    // The request is used up by one send. If it stayed set, the packet would go out of band again.
    EXPECT_EQ(view(5)->oob, 0);
    EXPECT_TRUE(sim::has_log("lumo Tx (5): inband_expires="));
    // The out-of-band send left the statistics alone: two regular sends, one interval.
    EXPECT_EQ(view(5)->stats.count, 2u);
}

TEST_F(tx_schedule_test, NewOutOfBandPacketStartsItsCadenceRightAfter) {
    ASSERT_EQ(path_ready(), 0);
    const unsigned long installed = sim::now();
    ASSERT_EQ(install({.disc = 5, .period_us = 1600000, .flags = LUMO_TX_FLAG_OOB}), 0);
    sim::advance(410);
    const std::vector<unsigned long> times = send_times(5);
    ASSERT_EQ(times.size(), 3u);
    // The out-of-band packet takes the next jiffy. A new packet has no planned regular time to
    // return to, so the first regular send follows one jiffy later and the 400 jiffy period counts
    // from there.
    EXPECT_EQ(times[0], installed + 1);
    EXPECT_EQ(times[1], installed + 2);
    EXPECT_EQ(times[2], installed + 402);
}

TEST_F(tx_schedule_test, PathReadySendsAllAtOnceThenSpreadsThemOverAPeriod) {
    set_global_level(3);
    plat::net *second = sim::create_net();
    plat::net *third = sim::create_net();
    sim::agent *a2 = sim::connect(second);
    sim::agent *a3 = sim::connect(third);
    const tx_params params{.period_us = 1600000};  // 400 jiffies
    tx_params s = params;
    s.disc = 1;
    ASSERT_EQ(install(s), 0);
    s.disc = 2;
    ASSERT_EQ(install(s, a2), 0);
    s.disc = 3;
    ASSERT_EQ(install(s, a3), 0);
    sim::advance(1000);
    EXPECT_TRUE(sim::sent().empty());

    const unsigned long ready = sim::now();
    // The walk sends from within this request, without any time passing, which is why all three
    // packets carry the time read just before.
    ASSERT_EQ(path_ready(), 0);
    // At once, newest VRF first.
    ASSERT_EQ(sim::sent().size(), 3u);
    for (const sim::sent_packet &sp : sim::sent()) {
        EXPECT_EQ(sp.at, ready);
    }
    EXPECT_EQ(sim::sent()[0].ns, third);
    EXPECT_EQ(sim::sent()[1].ns, second);
    EXPECT_EQ(sim::sent()[2].ns, sim::init_net());
    EXPECT_EQ(sim::count_logs("Scheduling packet randomize_delay period 1600000"), 3u);

    // The second send of each packet comes after a random delay of at most 400 jiffies and the
    // third 400 later, so 1200 jiffies cover both.
    sim::advance(1200);
    for (uint32_t d = 1; d <= 3; d++) {
        const std::vector<unsigned long> times = send_times(d);
        ASSERT_GE(times.size(), 3u) << d;
        EXPECT_GT(times[1], ready) << d;
        EXPECT_LE(times[1], ready + 400) << d;
        // The delay applies once. From then on the packet keeps its exact period, and packets
        // released together stay spread out.
        EXPECT_EQ(times[2] - times[1], 400u) << d;
    }
    sim::release_net(second);
    sim::release_net(third);
}

}  // namespace
}  // namespace lumo::test
