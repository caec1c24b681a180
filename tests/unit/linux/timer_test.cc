#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/linux/runtime.h"
#include "platform/timer.h"

namespace lumo::plat::test {
namespace {

struct probe {
    timer_list timer;
    int id = 0;
    unsigned long fired_at = 0;
    int cpu = -1;
    int machine_cpu = -1;
    bool softirq = false;
};

std::mutex g_mutex;
std::vector<int> g_order;

void record(timer_list *t) {
    probe *p = lumo_container_of(t, probe, timer);
    p->fired_at = jiffies();
    p->cpu = smp_processor_id();
    p->machine_cpu = sched_getcpu();
    p->softirq = in_softirq();
    std::lock_guard<std::mutex> g(g_mutex);
    g_order.push_back(p->id);
}

class timers : public backend_test {
  protected:
    void SetUp() override {
        backend_test::SetUp();
        std::lock_guard<std::mutex> g(g_mutex);
        g_order.clear();
    }
    size_t fired() {
        std::lock_guard<std::mutex> g(g_mutex);
        return g_order.size();
    }
};

// Offsets straddle the end of the first wheel level (256 jiffies); one is already due.
constexpr long k_offsets[] = {40, 3, 300, 17, -5, 260, 1};

// Arms the probes of one CPU from a callback on that CPU: the base does not advance while its
// callback runs, so every offset is relative to the same wheel position however long the
// arming takes.
struct arming {
    timer_list timer;
    int cpu = 0;
    probe *probes = nullptr;
};

void arm_probes(timer_list *t) {
    arming *a = lumo_container_of(t, arming, timer);
    unsigned long base = jiffies() + 1;
    for (size_t i = 0; i < std::size(k_offsets); ++i) {
        probe &p = a->probes[i];
        p.timer.expires = base + k_offsets[i];
        add_timer_on(&p.timer, a->cpu);
    }
}

TEST_F(timers, FireInExpiryOrderOnTheCpuTheyWereAddedOn) {
    const int cpus = std::min(num_online_cpus(), 3);
    std::vector<probe> probes(cpus * std::size(k_offsets));
    std::vector<arming> armers(cpus);
    for (int cpu = 0; cpu < cpus; ++cpu) {
        for (size_t i = 0; i < std::size(k_offsets); ++i) {
            probe &p = probes[cpu * std::size(k_offsets) + i];
            p.id = static_cast<int>(cpu * 1000 + k_offsets[i]);
            timer_setup(&p.timer, record, TIMER_PINNED);
        }
        arming &a = armers[cpu];
        a.cpu = cpu;
        a.probes = &probes[cpu * std::size(k_offsets)];
        timer_setup(&a.timer, arm_probes, TIMER_PINNED);
        a.timer.expires = jiffies();
        add_timer_on(&a.timer, cpu);
    }
    ASSERT_TRUE(eventually([&] { return fired() == probes.size(); }));
    for (const probe &p : probes) {
        EXPECT_FALSE(timer_pending(&p.timer));
        EXPECT_TRUE(time_after_eq(p.fired_at, p.timer.expires)) << p.id;
        EXPECT_TRUE(p.softirq);
    }
    for (int cpu = 0; cpu < cpus; ++cpu) {
        std::vector<int> seen;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            for (int id : g_order) {
                long off = id - cpu * 1000;
                if (off >= -5 && off <= 300) {
                    seen.push_back(static_cast<int>(off));
                }
            }
        }
        EXPECT_EQ(seen, (std::vector<int>{-5, 1, 3, 17, 40, 260, 300})) << "cpu " << cpu;
        for (size_t i = 0; i < std::size(k_offsets); ++i) {
            const probe &p = probes[cpu * std::size(k_offsets) + i];
            EXPECT_EQ(p.cpu, cpu);
            EXPECT_EQ(p.machine_cpu, linux_backend::machine_cpu(cpu));
        }
    }
}

TEST_F(timers, ModAndDelReportWhetherTheTimerWasPending) {
    probe p;
    timer_setup(&p.timer, record, 0);
    EXPECT_EQ(mod_timer(&p.timer, jiffies() + 100000), 0);
    EXPECT_EQ(mod_timer(&p.timer, jiffies() + 200000), 1);
    EXPECT_TRUE(timer_pending(&p.timer));
    EXPECT_EQ(del_timer(&p.timer), 1);
    EXPECT_EQ(del_timer(&p.timer), 0);
    EXPECT_EQ(del_timer_sync(&p.timer), 0);
    EXPECT_FALSE(timer_pending(&p.timer));
    // Moving a pending timer earlier makes it fire at the new time.
    EXPECT_EQ(mod_timer(&p.timer, jiffies() + 100000), 0);
    EXPECT_EQ(mod_timer(&p.timer, jiffies() + 2), 1);
    ASSERT_TRUE(eventually([&] { return fired() == 1; }));
}

// A pinned timer that re-arms itself from its callback stays on its CPU.
struct rearming {
    timer_list timer;
    std::atomic<int> runs{0};
    int limit = 0;
    std::atomic<int> wrong_cpu{0};
    int cpu = -1;
};

void rearm(timer_list *t) {
    rearming *r = lumo_container_of(t, rearming, timer);
    if (smp_processor_id() != r->cpu || engine_cpu_now() != r->cpu) {
        r->wrong_cpu.fetch_add(1);
    }
    if (r->runs.fetch_add(1) + 1 < r->limit) {
        mod_timer(t, jiffies() + 1);
    }
}

TEST_F(timers, PinnedTimerRearmedFromItsCallbackStaysOnItsCpu) {
    rearming r;
    r.limit = 20;
    r.cpu = num_online_cpus() - 1;
    timer_setup(&r.timer, rearm, TIMER_PINNED);
    r.timer.expires = jiffies() + 1;
    add_timer_on(&r.timer, r.cpu);
    ASSERT_TRUE(eventually([&] { return r.runs.load() == r.limit; }));
    // The last callback may still be running after counting its run: wait for it before `r`
    // goes out of scope.
    del_timer_sync(&r.timer);
    EXPECT_EQ(r.wrong_cpu.load(), 0);
}

// A timer that re-arms itself for the next jiffy, forever.
struct busy_timer {
    timer_list timer;
    std::atomic<int> runs{0};
    std::atomic<bool> in_callback{false};
    std::atomic<bool> hold{false};
};

void busy(timer_list *t) {
    busy_timer *b = lumo_container_of(t, busy_timer, timer);
    b->in_callback.store(true);
    while (b->hold.load()) {
        std::this_thread::yield();
    }
    b->runs.fetch_add(1);
    mod_timer(t, jiffies());
    b->in_callback.store(false);
}

TEST_F(timers, DelTimerSyncStopsASelfRearmingTimer) {
    busy_timer b;
    timer_setup(&b.timer, busy, 0);
    mod_timer(&b.timer, jiffies());
    ASSERT_TRUE(eventually([&] { return b.runs.load() >= 10; }));
    del_timer_sync(&b.timer);
    EXPECT_FALSE(timer_pending(&b.timer));
    EXPECT_FALSE(b.in_callback.load());
    int runs = b.runs.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(b.runs.load(), runs);
}

TEST_F(timers, DelTimerSyncWaitsForTheRunningCallback) {
    busy_timer b;
    b.hold.store(true);
    timer_setup(&b.timer, busy, 0);
    mod_timer(&b.timer, jiffies());
    ASSERT_TRUE(eventually([&] { return b.in_callback.load(); }));
    std::atomic<bool> returned{false};
    std::atomic<bool> callback_done_at_return{false};
    std::thread deleter([&] {
        del_timer_sync(&b.timer);
        callback_done_at_return.store(!b.in_callback.load());
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    b.hold.store(false);
    deleter.join();
    EXPECT_TRUE(callback_done_at_return.load());
    // The callback re-armed the timer; del_timer_sync took it off again.
    EXPECT_FALSE(timer_pending(&b.timer));
    int runs = b.runs.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(b.runs.load(), runs);
}

// A callback may free its own timer.
struct owned {
    timer_list timer;
    std::atomic<bool> *done;
};

void free_self(timer_list *t) {
    owned *o = lumo_container_of(t, owned, timer);
    std::atomic<bool> *done = o->done;
    delete o;
    done->store(true);
}

TEST_F(timers, ACallbackMayFreeItsTimer) {
    std::atomic<bool> done{false};
    auto *o = new owned;
    o->done = &done;
    timer_setup(&o->timer, free_self, 0);
    mod_timer(&o->timer, jiffies() + 1);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
}

// Times the softirq thread of `cpu` went to sleep (voluntary context switches), or -1.
long sirq_sleeps(int cpu) {
    const std::string name = "lumo_sirq/" + std::to_string(cpu);
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name) {
            continue;
        }
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                return std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return -1;
}

// A timer moved out from a thread of no CPU, over and over (as a wheel moves its backup), while
// its base sleeps: the base's thread sleeps through the old expiries and runs the timer once,
// at its last one, when the moves stop (as a backup fires when its main timer stalls).
TEST_F(timers, ATimerMovedOutFromElsewhereDoesNotWakeItsCpu) {
    const int cpu = num_online_cpus() - 1;
    probe p;
    timer_setup(&p.timer, record, TIMER_PINNED);
    p.timer.expires = jiffies() + msecs_to_jiffies(500);
    add_timer_on(&p.timer, cpu);
    // The base's thread has started and gone to sleep.
    ASSERT_TRUE(eventually([&] { return sirq_sleeps(cpu) >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long before = sirq_sleeps(cpu);
    // Each move puts the expiry a second out; the moves go on past the first expiry.
    unsigned long last = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < end) {
        del_timer(&p.timer);
        last = jiffies() + msecs_to_jiffies(1000);
        p.timer.expires = last;
        add_timer_on(&p.timer, cpu);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(sirq_sleeps(cpu), before);
    EXPECT_EQ(fired(), 0u);
    ASSERT_TRUE(eventually([&] { return fired() == 1; }));
    EXPECT_TRUE(time_after_eq(p.fired_at, last));
    EXPECT_EQ(p.cpu, cpu);
}

// The first jiffy after `from` + `ahead` that lies half-way into a slot of the second level
// (256 jiffies), so that the slot's cascade comes well before it.
unsigned long mid_slot_after(unsigned long from, unsigned long ahead) {
    const unsigned long at = from + ahead;
    return (at | 255UL) + 129;
}

// A base whose only timer is seconds ahead (on the second level) wakes once, for the timer:
// not also at the cascade that moves it to the first level.
TEST_F(timers, ABaseWakesOnceForATimerOnAHigherLevel) {
    const int cpu = num_online_cpus() - 1;
    probe p;
    timer_setup(&p.timer, record, TIMER_PINNED);
    p.timer.expires = jiffies() + 10000;
    add_timer_on(&p.timer, cpu);
    ASSERT_TRUE(eventually([&] { return sirq_sleeps(cpu) >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long before = sirq_sleeps(cpu);
    del_timer(&p.timer);
    p.timer.expires = mid_slot_after(jiffies(), 400);
    add_timer_on(&p.timer, cpu);
    ASSERT_TRUE(eventually([&] { return fired() == 1; }));
    EXPECT_TRUE(time_after_eq(p.fired_at, p.timer.expires));
    EXPECT_EQ(p.cpu, cpu);
    // The sleep after running the timer; a wake-up at the cascade would add one.
    ASSERT_TRUE(eventually([&] { return sirq_sleeps(cpu) >= before + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sirq_sleeps(cpu), before + 1);
}

// A base asleep past the cascade of its far timer's slot gets a near timer: the jiffies it
// slept through, cascade included, are processed, and every timer fires in order, on time.
TEST_F(timers, ATimerArmedAfterASleptThroughCascadeFiresInOrder) {
    const int cpu = num_online_cpus() - 1;
    probe far;
    far.id = 2;
    timer_setup(&far.timer, record, TIMER_PINNED);
    far.timer.expires = mid_slot_after(jiffies(), 300);
    add_timer_on(&far.timer, cpu);
    // Past the cascade of far's slot (128 jiffies before it), with far still ahead.
    const unsigned long cascade = far.timer.expires - 128;
    while (!time_after(jiffies(), cascade + 5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    probe near;
    near.id = 1;
    timer_setup(&near.timer, record, TIMER_PINNED);
    near.timer.expires = jiffies() + 20;
    add_timer_on(&near.timer, cpu);
    probe later;
    later.id = 3;
    timer_setup(&later.timer, record, TIMER_PINNED);
    later.timer.expires = far.timer.expires + 300;
    add_timer_on(&later.timer, cpu);
    ASSERT_TRUE(eventually([&] { return fired() == 3; }));
    {
        std::lock_guard<std::mutex> g(g_mutex);
        EXPECT_EQ(g_order, (std::vector<int>{1, 2, 3}));
    }
    for (const probe *p : {&near, &far, &later}) {
        EXPECT_TRUE(time_after_eq(p->fired_at, p->timer.expires)) << p->id;
        EXPECT_EQ(p->cpu, cpu) << p->id;
    }
}

// Timers armed from a thread of no CPU on a base that sleeps far ahead (its only timer on a
// higher level) fire in expiry order, each at or after its expiry: moving the sleep's end
// earlier replaces the wake-up.
TEST_F(timers, TimersArmedOnASleepingBaseFireInOrder) {
    const int cpu = num_online_cpus() - 1;
    probe far;
    far.id = 9999;
    timer_setup(&far.timer, record, TIMER_PINNED);
    far.timer.expires = jiffies() + 5000;
    add_timer_on(&far.timer, cpu);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<probe> probes(std::size(k_offsets));
    const unsigned long base = jiffies() + 1;
    for (size_t i = 0; i < std::size(k_offsets); ++i) {
        probe &p = probes[i];
        p.id = static_cast<int>(k_offsets[i]);
        timer_setup(&p.timer, record, TIMER_PINNED);
        p.timer.expires = base + k_offsets[i];
        add_timer_on(&p.timer, cpu);
    }
    ASSERT_TRUE(eventually([&] { return fired() == probes.size(); }));
    for (const probe &p : probes) {
        EXPECT_TRUE(time_after_eq(p.fired_at, p.timer.expires)) << p.id;
        EXPECT_EQ(p.cpu, cpu);
    }
    {
        std::lock_guard<std::mutex> g(g_mutex);
        EXPECT_EQ(g_order, (std::vector<int>{-5, 1, 3, 17, 40, 260, 300}));
    }
    EXPECT_TRUE(timer_pending(&far.timer));
    del_timer_sync(&far.timer);
}

class realtime_timers : public timers {
  protected:
    linux_backend::options options() override {
        linux_backend::options opts;
        opts.realtime = true;
        return opts;
    }
};

std::atomic<int> g_policy{-1};

void policy_probe(timer_list *) {
    g_policy.store(sched_getscheduler(0));
}

TEST_F(realtime_timers, SoftirqThreadsRunSchedFifoWhenPermitted) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "SCHED_FIFO needs privilege";
    }
    g_policy.store(-1);
    timer_list t;
    timer_setup(&t, policy_probe, 0);
    mod_timer(&t, jiffies());
    ASSERT_TRUE(eventually([] { return g_policy.load() != -1; }));
    EXPECT_EQ(g_policy.load(), SCHED_FIFO);
}

// A timer whose callback takes longer than a jiffy and that is due again at once: its base is
// always behind and never sleeps.
struct always_due {
    timer_list timer;
    int cpu = 0;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> runs{0};
};

void run_again(timer_list *t) {
    always_due *a = lumo_container_of(t, always_due, timer);
    a->runs.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
    }
    if (!a->stop.load()) {
        t->expires = jiffies();
        add_timer_on(t, a->cpu);
    }
}

// The receive thread of a CPU runs at the priority of the CPU's softirq thread. Expiries that
// keep the base busy (detection retries waiting for that receive thread) must leave it turns.
TEST_F(realtime_timers, ABusyBaseLetsAThreadOfItsPriorityOnItsCpuRun) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "SCHED_FIFO needs privilege";
    }
    if (linux_backend::cpu_count() < 2) {
        GTEST_SKIP() << "needs a CPU besides the busy one";
    }
    always_due busy;
    busy.cpu = 0;
    timer_setup(&busy.timer, run_again, TIMER_PINNED);
    busy.timer.expires = jiffies();
    add_timer_on(&busy.timer, busy.cpu);
    ASSERT_TRUE(eventually([&] { return busy.runs.load() > 10; }));
    g_policy.store(-1);
    timer_list p;
    timer_setup(&p, policy_probe, 0);
    add_timer_on(&p, busy.cpu);
    ASSERT_TRUE(eventually([] { return g_policy.load() != -1; }));
    ASSERT_EQ(g_policy.load(), SCHED_FIFO) << "the base must run SCHED_FIFO for this test";

    std::atomic<bool> ran{false};
    std::atomic<int> setup_error{0};
    std::thread other([&] {
        sched_param sp{};
        sp.sched_priority = linux_backend::k_softirq_priority;
        int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(linux_backend::machine_cpu(busy.cpu), &set);
        if (err == 0) {
            err = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        }
        setup_error.store(err);
        // Only reached on the busy CPU once the base gives up its turn.
        ran.store(true);
    });
    const bool got_turn = eventually([&] { return ran.load(); });
    busy.stop.store(true);
    other.join();
    del_timer_sync(&busy.timer);
    ASSERT_EQ(setup_error.load(), 0);
    EXPECT_TRUE(got_turn) << "the busy base kept its CPU from a thread of its priority";
}

}  // namespace
}  // namespace lumo::plat::test
