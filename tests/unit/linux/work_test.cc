/*
 * Drives work items and delayed work on the Linux backend and checks where, when and how often
 * their callbacks run. The callbacks find the surrounding test struct from the work pointer and
 * record what they see in atomics, which the test thread polls through eventually(). The run
 * counter goes up after the other recordings, so a test that has seen the count can read the rest.
 * Items live mostly on the test's stack, so a test must wait for or cancel outstanding runs before
 * it returns.
 */
#include <sched.h>

#include <atomic>

#include "fixture.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/work.h"

namespace lumo::plat::test {
namespace {

// The -2 values mean "not recorded yet". softirq starts as true so that the check for false passes
// only if the callback really stored its answer.
struct item {
    work_struct work;
    std::atomic<int> runs{0};
    std::atomic<int> cpu{-2};
    std::atomic<int> machine_cpu{-2};
    std::atomic<bool> softirq{true};
    std::atomic<int> active{0};
    std::atomic<int> max_active{0};
    std::atomic<bool> requeue{false};
    std::atomic<int> requeue_cpu{WORK_CPU_UNBOUND};
    std::atomic<bool> hold{false};
};

void run_item(work_struct *w) {
    item *it = lumo_container_of(w, item, work);
    // fetch_add returns the old value, so the 1 counts this run too. A failed exchange reloads m,
    // and the loop ends once the recorded maximum is at least a; two overlapping runs would leave
    // 2 in max_active.
    int a = it->active.fetch_add(1) + 1;
    int m = it->max_active.load();
    while (a > m && !it->max_active.compare_exchange_weak(m, a)) {
    }
    it->cpu.store(smp_processor_id());
    it->machine_cpu.store(engine_cpu_now());
    it->softirq.store(in_softirq());
    while (it->hold.load()) {
        std::this_thread::yield();
    }
    it->active.fetch_sub(1);
    // Both settings are copied before the count goes up, so the requeue decision reads nothing
    // from the item after that point.
    bool requeue = it->requeue.load();
    int cpu = it->requeue_cpu.load();
    // The last touch of the item unless it requeues: the test may end once it counts.
    it->runs.fetch_add(1);
    if (requeue) {
        queue_work_on(cpu, w);
    }
}

using work = backend_test;

TEST_F(work, RunsInProcessContextOnTheRequestedCpu) {
    for (int cpu = 0; cpu < std::min(num_online_cpus(), 4); ++cpu) {
        // A fresh item for each CPU keeps the counts apart: runs == 1 can only come from the
        // queueing in this pass.
        item it;
        init_work(&it.work, run_item);
        EXPECT_TRUE(queue_work_on(cpu, &it.work));
        ASSERT_TRUE(eventually([&] { return it.runs.load() == 1; }));
        EXPECT_EQ(it.cpu.load(), cpu);
        EXPECT_EQ(it.machine_cpu.load(), cpu);
        EXPECT_FALSE(it.softirq.load());
        EXPECT_FALSE(work_pending(&it.work));
    }
}

TEST_F(work, APendingItemIsQueuedOnce) {
    item it;
    // Set before queueing, so the first run is sure to stay inside its callback while the pending
    // state is probed.
    it.hold.store(true);
    init_work(&it.work, run_item);
    ASSERT_TRUE(queue_work(&it.work));
    ASSERT_TRUE(eventually([&] { return it.active.load() == 1; }));
    // Running, not pending: it may be queued again, once.
    EXPECT_FALSE(work_pending(&it.work));
    EXPECT_TRUE(queue_work(&it.work));
    EXPECT_FALSE(queue_work(&it.work));
    EXPECT_TRUE(work_pending(&it.work));
    it.hold.store(false);
    // Three queue calls followed the hold, but the last was refused while the item was pending, so
    // two runs are due.
    ASSERT_TRUE(eventually([&] { return it.runs.load() == 2; }));
    EXPECT_EQ(it.max_active.load(), 1);
}

TEST_F(work, AnItemNeverRunsTwiceAtOnce) {
    if (num_online_cpus() < 2) {
        GTEST_SKIP() << "needs two CPUs";
    }
    item it;
    it.hold.store(true);
    init_work(&it.work, run_item);
    ASSERT_TRUE(queue_work_on(0, &it.work));
    ASSERT_TRUE(eventually([&] { return it.active.load() == 1; }));
    // Queued elsewhere while it runs: it waits for the running instance.
    ASSERT_TRUE(queue_work_on(1, &it.work));
    // Gives a wrongly started second run time to enter the callback on CPU 1, which would raise
    // max_active to 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    it.hold.store(false);
    ASSERT_TRUE(eventually([&] { return it.runs.load() == 2; }));
    EXPECT_EQ(it.max_active.load(), 1);
}

TEST_F(work, CancelWorkSyncStopsASelfRequeueingItem) {
    item it;
    it.requeue.store(true);
    it.requeue_cpu.store(num_online_cpus() - 1);
    init_work(&it.work, run_item);
    ASSERT_TRUE(queue_work_on(num_online_cpus() - 1, &it.work));
    // Waiting for 20 runs makes sure the cancel meets an item that is already requeueing itself,
    // not its first queueing.
    ASSERT_TRUE(eventually([&] { return it.runs.load() >= 20; }));
    cancel_work_sync(&it.work);
    EXPECT_EQ(it.active.load(), 0);
    EXPECT_FALSE(work_pending(&it.work));
    int runs = it.runs.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(it.runs.load(), runs);
    // The item is usable again afterwards.
    it.requeue.store(false);
    EXPECT_TRUE(queue_work(&it.work));
    ASSERT_TRUE(eventually([&] { return it.runs.load() == runs + 1; }));
}

std::atomic<int> g_worker_policy{-1};

void note_policy(work_struct *) {
    // Pid 0 asks about the calling thread, here the worker that runs the item.
    g_worker_policy.store(sched_getscheduler(0));
}

work_struct g_policy_work;

void queue_from_softirq(timer_list *) {
    init_work(&g_policy_work, note_policy);
    queue_work_on(num_online_cpus() - 1, &g_policy_work);
}

class realtime_work : public backend_test {
  protected:
    linux_backend::options options() override {
        linux_backend::options opts;
        opts.realtime = true;
        return opts;
    }
};

// A new Linux thread inherits its creator's scheduling policy unless told otherwise, so a worker
// started by a realtime thread could report a policy other than SCHED_OTHER. The -1 stands for "no
// report yet".
TEST_F(realtime_work, WorkersStartedFromSoftirqContextRunSchedOther) {
    g_worker_policy.store(-1);
    timer_list t;
    timer_setup(&t, queue_from_softirq, 0);
    t.expires = jiffies();
    add_timer_on(&t, num_online_cpus() - 1);
    ASSERT_TRUE(eventually([] { return g_worker_policy.load() != -1; }));
    EXPECT_EQ(g_worker_policy.load(), SCHED_OTHER);
}

struct delayed_item {
    delayed_work dwork;
    std::atomic<int> runs{0};
    std::atomic<unsigned long> ran_at{0};
    std::atomic<int> cpu{-2};
};

void run_delayed(work_struct *w) {
    delayed_item *d = lumo_container_of(to_delayed_work(w), delayed_item, dwork);
    d->ran_at.store(jiffies());
    d->cpu.store(smp_processor_id());
    d->runs.fetch_add(1);
}

TEST_F(work, DelayedWorkRunsAfterItsDelayOnItsCpu) {
    delayed_item d;
    init_delayed_work(&d.dwork, run_delayed);
    d.dwork.cpu = num_online_cpus() - 1;
    // Read before queueing, so queued_at + 5 is a lower bound for the run. The refused call with
    // delay 1 must not shorten it.
    unsigned long queued_at = jiffies();
    ASSERT_TRUE(queue_delayed_work(&d.dwork, 5));
    EXPECT_TRUE(delayed_work_pending(&d.dwork));
    EXPECT_FALSE(queue_delayed_work(&d.dwork, 1));
    ASSERT_TRUE(eventually([&] { return d.runs.load() == 1; }));
    EXPECT_TRUE(time_after_eq(d.ran_at.load(), queued_at + 5));
    EXPECT_EQ(d.cpu.load(), d.dwork.cpu);
    EXPECT_FALSE(delayed_work_pending(&d.dwork));
}

TEST_F(work, ModAndCancelDelayedWork) {
    delayed_item d;
    init_delayed_work(&d.dwork, run_delayed);
    // The return value tells whether the work was already pending: false on this first call, true
    // on the next. The huge delays keep the timer from firing during the test.
    EXPECT_FALSE(mod_delayed_work(&d.dwork, 100000));
    EXPECT_TRUE(delayed_work_pending(&d.dwork));
    EXPECT_TRUE(mod_delayed_work(&d.dwork, 200000));
    EXPECT_TRUE(cancel_delayed_work(&d.dwork));
    EXPECT_FALSE(cancel_delayed_work(&d.dwork));
    EXPECT_FALSE(delayed_work_pending(&d.dwork));
    // Pulled in from far away to now.
    ASSERT_TRUE(queue_delayed_work(&d.dwork, 100000));
    EXPECT_TRUE(mod_delayed_work(&d.dwork, 0));
    ASSERT_TRUE(eventually([&] { return d.runs.load() == 1; }));
    ASSERT_TRUE(queue_delayed_work(&d.dwork, 100000));
    EXPECT_TRUE(cancel_delayed_work_sync(&d.dwork));
    EXPECT_FALSE(cancel_delayed_work_sync(&d.dwork));
    EXPECT_EQ(d.runs.load(), 1);
}

}  // namespace
}  // namespace lumo::plat::test
