// Virtual time: timers, work and kernel threads of the sim.
#include <cerrno>
#include <string>

#include "fixture.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "platform/work.h"

namespace lumo::test {
namespace {

using plat::timer_list;
using plat::work_struct;

// The defaulted equality compares all four fields, so one check of a whole log covers order, time,
// CPU and context together.
struct fired {
    std::string name;
    unsigned long at;
    int cpu;
    bool softirq;
    bool operator==(const fired &) const = default;
};
// Filled by both on_timer and on_work. It lives at namespace scope and so outlasts a test; SetUp
// empties it.
std::vector<fired> log_of_fires;

// The timer is embedded, so on_timer can step from the timer_list pointer back to this record. The
// record must therefore stay alive while its timer is pending.
struct named_timer {
    timer_list t;
    std::string name;
    int rearm_every = 0;  // re-arms itself this many jiffies later
    int rearms_left = 0;
};

// Logs first, then re-arms relative to the current jiffies rather than the old expiry, so a late
// run would push back the runs after it.
void on_timer(timer_list *t) {
    auto *nt = lumo_container_of(t, named_timer, t);
    log_of_fires.push_back(
        {nt->name, plat::jiffies(), plat::smp_processor_id(), plat::in_softirq()});
    if (nt->rearms_left > 0) {
        --nt->rearms_left;
        plat::mod_timer(t, plat::jiffies() + static_cast<unsigned long>(nt->rearm_every));
    }
}

class sched_test : public sim_test {
  protected:
    void SetUp() override {
        sim_test::SetUp();
        log_of_fires.clear();
    }
};

// Timer a is armed first yet logged last among those due at 5: CPU 0 goes before 1 and 2. On CPU
// 0, c (expiry 5) precedes b (expiry 6) although b was armed earlier.
TEST_F(sched_test, TimersFireByCpuThenExpiryThenArmingOrder) {
    named_timer a{{}, "a"}, b{{}, "b"}, c{{}, "c"}, d{{}, "d"};
    for (named_timer *t : {&a, &b, &c, &d}) {
        plat::timer_setup(&t->t, on_timer, 0);
    }
    // mod_timer arms on the current CPU, so this call is what places a on CPU 2.
    sim::set_current_cpu(2);
    plat::mod_timer(&a.t, 5);  // CPU 2
    sim::set_current_cpu(0);
    plat::mod_timer(&b.t, 6);
    plat::mod_timer(&c.t, 5);
    // add_timer_on takes no expiry argument; it has to be in the field before the call.
    d.t.expires = 5;
    plat::add_timer_on(&d.t, 1);
    EXPECT_EQ(sim::pending_timers(0), 2u);
    sim::advance(4);
    EXPECT_TRUE(log_of_fires.empty());
    EXPECT_TRUE(plat::timer_pending(&a.t));
    sim::advance(1);
    EXPECT_EQ(log_of_fires,
              (std::vector<fired>{{"c", 5, 0, true}, {"d", 5, 1, true}, {"a", 5, 2, true}}));
    // One advance from 5 to 15 still logs b at 6: the clock passes through the ticks between and
    // does not jump to the end.
    sim::advance(10);
    EXPECT_EQ(log_of_fires.size(), 4u);
    EXPECT_EQ(log_of_fires[3], (fired{"b", 6, 0, true}));
    EXPECT_FALSE(plat::timer_pending(&b.t));
}

TEST_F(sched_test, ModAndDelReportPendingAndSameTimeArmingWaitsATick) {
    named_timer a{{}, "a"};
    plat::timer_setup(&a.t, on_timer, 0);
    // The return value tells whether the timer was pending before the call: 0 for a fresh arm, 1
    // for a move or a successful delete.
    EXPECT_EQ(plat::mod_timer(&a.t, 10), 0);
    EXPECT_EQ(plat::mod_timer(&a.t, 3), 1);  // moved earlier
    EXPECT_EQ(plat::del_timer(&a.t), 1);
    EXPECT_EQ(plat::del_timer(&a.t), 0);
    sim::advance(20);
    EXPECT_TRUE(log_of_fires.empty());
    plat::mod_timer(&a.t, plat::jiffies());  // due now: fires at the next tick
    sim::advance(1);
    EXPECT_EQ(log_of_fires, (std::vector<fired>{{"a", 21, 0, true}}));
}

// With 100 re-arms allowed, the timer would not run out within this test, so the silence at the
// end comes from del_timer_sync alone.
TEST_F(sched_test, CallbackReArmsOnItsOwnCpuAndDelTimerSyncStopsIt) {
    named_timer p{{}, "p", 4, 100};
    plat::timer_setup(&p.t, on_timer, plat::TIMER_PINNED);
    p.t.expires = 2;
    plat::add_timer_on(&p.t, 3);
    sim::advance(14);
    ASSERT_EQ(log_of_fires.size(), 4u);  // 2, 6, 10, 14
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log_of_fires[i], (fired{"p", 2 + 4 * i, 3, true}));
    }
    EXPECT_EQ(sim::pending_timers(3), 1u);
    // The arm pending here is for 18. The advance to 34 would log it, and its successors, had the
    // delete missed it.
    EXPECT_EQ(plat::del_timer_sync(&p.t), 1);
    sim::advance(20);
    EXPECT_EQ(log_of_fires.size(), 4u);
}

TEST_F(sched_test, StalledCpuRunsItsTimersLate) {
    named_timer a{{}, "a"}, b{{}, "b"};
    plat::timer_setup(&a.t, on_timer, 0);
    plat::timer_setup(&b.t, on_timer, 0);
    a.t.expires = 3;
    b.t.expires = 3;
    plat::add_timer_on(&a.t, 1);
    plat::add_timer_on(&b.t, 2);
    // Both timers expire at 3. Only CPU 1 is held up, so b runs on time and a is logged at 8, when
    // it really ran.
    sim::stall_cpu(1, 8);
    sim::advance(10);
    EXPECT_EQ(log_of_fires, (std::vector<fired>{{"b", 3, 2, true}, {"a", 8, 1, true}}));
}

timer_list self_sync;
// Waiting for a running callback from inside that callback could never end; the sim records an
// error and returns instead.
void sync_itself(timer_list *t) {
    (void)plat::del_timer_sync(t);
}

TEST_F(sched_test, DelTimerSyncFromOwnCallbackIsReported) {
    plat::timer_setup(&self_sync, sync_itself, 0);
    plat::mod_timer(&self_sync, 1);
    sim::advance(1);
    std::vector<std::string> errs = sim::take_errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_NE(errs[0].find("own callback"), std::string::npos);
}

// ---- work ----

struct named_work {
    plat::delayed_work dw;
    std::string name;
    int requeue = 0;
};

// Goes back in two steps, from the work to its delayed_work and from there to named_work. That
// works only for work embedded in a named_work, whether queued directly or through a delay.
void on_work(work_struct *wk) {
    auto *nw = lumo_container_of(plat::to_delayed_work(wk), named_work, dw);
    log_of_fires.push_back(
        {nw->name, plat::jiffies(), plat::smp_processor_id(), plat::in_softirq()});
    // Work may be queued again from its own run, because it no longer counts as pending once it
    // has started. The counter drops first, so requeue = 1 gives two runs in all.
    if (nw->requeue > 0) {
        --nw->requeue;
        (void)plat::queue_work_on(plat::smp_processor_id(), wk);
    }
}

TEST_F(sched_test, WorkRunsInProcessContextOnItsCpu) {
    named_work a{{}, "a", 1}, b{{}, "b"};
    plat::init_delayed_work(&a.dw, on_work);
    plat::init_delayed_work(&b.dw, on_work);
    EXPECT_TRUE(plat::queue_work_on(2, &a.dw.work));
    EXPECT_FALSE(plat::queue_work_on(2, &a.dw.work));  // already pending
    EXPECT_TRUE(plat::work_pending(&a.dw.work));
    EXPECT_TRUE(plat::queue_work(&b.dw.work));
    // The requeued a lands behind b, which was already waiting, hence the order a, b, a, all at
    // jiffies 0.
    sim::run_pending();
    // a requeued itself from its own run: it runs again, still without time passing.
    EXPECT_EQ(log_of_fires,
              (std::vector<fired>{{"a", 0, 2, false}, {"b", 0, 0, false}, {"a", 0, 2, false}}));
    EXPECT_FALSE(plat::work_pending(&a.dw.work));
}

TEST_F(sched_test, DelayedWorkWaitsMovesAndCancels) {
    named_work a{{}, "a"};
    plat::init_delayed_work(&a.dw, on_work);
    // The CPU is taken from this field, as queue_delayed_work has no argument for it; the run is
    // logged on CPU 1.
    a.dw.cpu = 1;
    EXPECT_TRUE(plat::queue_delayed_work(&a.dw, 10));
    EXPECT_FALSE(plat::queue_delayed_work(&a.dw, 5));
    EXPECT_TRUE(plat::delayed_work_pending(&a.dw));
    EXPECT_TRUE(plat::mod_delayed_work(&a.dw, 3));
    sim::advance(2);
    EXPECT_TRUE(log_of_fires.empty());
    sim::advance(1);
    EXPECT_EQ(log_of_fires, (std::vector<fired>{{"a", 3, 1, false}}));
    // Returns false because the work has already run, but still arms it, for 3 + 4 = 7. The cancel
    // that follows therefore finds something to remove.
    EXPECT_FALSE(plat::mod_delayed_work(&a.dw, 4));
    EXPECT_TRUE(plat::cancel_delayed_work_sync(&a.dw));
    EXPECT_FALSE(plat::cancel_delayed_work(&a.dw));
    EXPECT_TRUE(plat::queue_delayed_work(&a.dw, 0));  // queued at once
    EXPECT_TRUE(plat::work_pending(&a.dw.work));
    EXPECT_TRUE(plat::cancel_work_sync(&a.dw.work));
    // Moves from 3 to 13, past the cancelled expiry at 7, so a failed cancel would show as a
    // second log entry.
    sim::advance(10);
    EXPECT_EQ(log_of_fires.size(), 1u);
}

// ---- kernel threads ----

struct loop_state {
    int iterations = 0;
    std::vector<unsigned long> woke_at;
    // Starts at -1 to tell "no sleep has returned yet" from 0, a sleep that ran its full time.
    long last_left = -1;
};

// Notes the time at the start of each round, then sleeps up to 25 jiffies. The stop flag is read
// only between sleeps, and the final 7 is what kthread_stop hands back.
int sleeper(void *arg) {
    auto *st = static_cast<loop_state *>(arg);
    while (!plat::kthread_should_stop()) {
        ++st->iterations;
        st->woke_at.push_back(plat::jiffies());
        st->last_left = plat::schedule_timeout_interruptible(25);
    }
    return 7;
}

TEST_F(sched_test, KthreadSleepsInVirtualTimeAndStops) {
    // The thread keeps a pointer to this local, so it must be stopped before the test returns.
    loop_state st;
    plat::task_struct *t = nullptr;
    ASSERT_EQ(plat::kthread_create(sleeper, &st, "lumo_test", &t), 0);
    sim::advance(5);
    EXPECT_EQ(st.iterations, 0);  // not woken yet
    plat::wake_up_process(t);
    sim::advance(60);  // runs at 6, sleeps until 31, then 56
    EXPECT_EQ(st.woke_at, (std::vector<unsigned long>{6, 31, 56}));
    EXPECT_EQ(st.last_left, 0);
    EXPECT_EQ(sim::threads(), (std::vector<std::string>{"lumo_test"}));
    sim::advance(4);
    plat::wake_up_process(t);  // early wake-up: the sleep returns what was left
    sim::run_pending();
    EXPECT_EQ(st.iterations, 4);
    EXPECT_EQ(st.last_left, 12);  // slept at 56 until 81, woken at 69
    EXPECT_EQ(plat::kthread_stop(t), 7);
    EXPECT_TRUE(sim::threads().empty());
}

int never_runs(void *arg) {
    *static_cast<bool *>(arg) = true;
    return 0;
}

TEST_F(sched_test, KthreadStoppedBeforeWakingNeverRuns) {
    bool ran = false;
    plat::task_struct *t = nullptr;
    ASSERT_EQ(plat::kthread_create(never_runs, &ran, "idle", &t), 0);
    // The thread was never woken, so its function is not entered and the stop yields -EINTR rather
    // than the function's own 0.
    EXPECT_EQ(plat::kthread_stop(t), -EINTR);
    EXPECT_FALSE(ran);
}

TEST_F(sched_test, ResetStopsThreadsLeftRunning) {
    loop_state st;
    plat::task_struct *t = nullptr;
    ASSERT_EQ(plat::kthread_create(sleeper, &st, "left", &t), 0);
    plat::wake_up_process(t);
    sim::advance(1);
    // The sleeper loops until told to stop, so an empty thread list shows that reset stopped it.
    // This must happen while st is still in scope.
    sim::reset();
    EXPECT_TRUE(sim::threads().empty());
}

TEST_F(sched_test, ClocksFollowJiffies) {
    // At 250 Hz a jiffy lasts 4 ms. Conversion to jiffies rounds up: 4000 us is exactly 1, while
    // 4001 us already needs 2.
    sim::reset({.hz = 250, .initial_jiffies = 1000});
    EXPECT_EQ(plat::hz(), 250u);
    EXPECT_EQ(plat::jiffies(), 1000u);
    EXPECT_EQ(plat::usecs_to_jiffies(4000), 1u);
    EXPECT_EQ(plat::usecs_to_jiffies(4001), 2u);
    EXPECT_EQ(plat::msecs_to_jiffies(100), 25u);
    EXPECT_EQ(plat::jiffies_to_usecs(3), 12000u);
    EXPECT_EQ(plat::jiffies_to_msecs(250), 1000u);
    // Starting values are kept because only differences are checked: two ticks of 4 ms add
    // 8,000,000 ns to both clocks.
    uint64_t raw = plat::ktime_get_raw_ns();
    uint64_t real = plat::ktime_get_real_ns();
    sim::advance(2);
    EXPECT_EQ(plat::ktime_get_raw_ns() - raw, 8000000u);
    EXPECT_EQ(plat::ktime_get_real_ns() - real, 8000000u);
    sim::advance_raw_clock_ns(5);
    EXPECT_EQ(plat::ktime_get_raw_ns() - raw, 8000005u);
    sim::set_raw_clock_ns(42);
    EXPECT_EQ(plat::ktime_get_raw_ns(), 42u);
}

}  // namespace
}  // namespace lumo::test
