// Where the backend's threads run: the stop must not wait for a thread that cannot run on its
// CPU, and a floating thread must not inherit its creator's CPU.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "fixture.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/linux/runtime.h"
#include "platform/timer.h"
#include "platform/work.h"

namespace lumo::plat::test {
namespace {

class thread_placement : public backend_test {
  protected:
    linux_backend::options options() override {
        linux_backend::options opts;
        opts.realtime = true;
        return opts;
    }
};

int allowed_cpus_of_caller() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : -1;
}

struct softirq_probe {
    timer_list timer;
    std::atomic<long> tid{0};
    std::atomic<int> policy{-1};
    std::atomic<int> priority{-1};
};

void probe_softirq_thread(timer_list *t) {
    softirq_probe *p = lumo_container_of(t, softirq_probe, timer);
    sched_param sp{};
    sched_getparam(0, &sp);
    p->priority.store(sp.sched_priority);
    p->policy.store(sched_getscheduler(0));
    p->tid.store(syscall(SYS_gettid));
}

void do_nothing(timer_list *) {}

// Spins SCHED_FIFO on one machine CPU, as a benchmark of another process may, until told to
// stop or until the guard (against a hanging test, not a measurement) runs out.
struct cpu_hog {
    std::atomic<bool> on_cpu{false};
    std::atomic<bool> release{false};
    std::atomic<bool> gave_up{false};
    std::thread thread;

    void start(int machine_cpu, int priority) {
        thread = std::thread([this, machine_cpu, priority] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(machine_cpu, &set);
            sched_param sp{};
            sp.sched_priority = priority;
            if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0 ||
                pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
                gave_up.store(true);
                on_cpu.store(true);
                return;
            }
            on_cpu.store(true);
            auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!release.load()) {
                if (std::chrono::steady_clock::now() > guard) {
                    gave_up.store(true);
                    return;
                }
            }
        });
    }
    void finish() {
        release.store(true);
        thread.join();
    }
};

TEST_F(thread_placement, StopFinishesWhileARealTimeThreadHoldsASoftirqCpu) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "SCHED_FIFO needs privilege";
    }
    if (linux_backend::cpu_count() < 2) {
        GTEST_SKIP() << "needs a CPU besides the one held";
    }
    const int cpu = linux_backend::cpu_count() - 1;
    softirq_probe p;
    timer_setup(&p.timer, probe_softirq_thread, 0);
    p.timer.expires = jiffies();
    add_timer_on(&p.timer, cpu);
    ASSERT_TRUE(eventually([&] { return p.tid.load() != 0; }));
    ASSERT_EQ(p.policy.load(), SCHED_FIFO);

    // Another process's thread of the softirq thread's priority takes its CPU; a timer due
    // meanwhile leaves the softirq thread runnable there, behind the hog, when the stop comes.
    cpu_hog hog;
    hog.start(linux_backend::machine_cpu(cpu), p.priority.load());
    ASSERT_TRUE(eventually([&] { return hog.on_cpu.load(); }));
    ASSERT_FALSE(hog.gave_up.load()) << "could not start the SCHED_FIFO hog";
    timer_list due;
    timer_setup(&due, do_nothing, 0);
    due.expires = jiffies() + 1;
    add_timer_on(&due, cpu);

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(linux_backend::wait_for_stop_signal(), SIGTERM);
    linux_backend::stop();
    // The stop returned while the hog still held the CPU.
    EXPECT_FALSE(hog.gave_up.load());
    hog.finish();
    (void)del_timer(&due);
}

struct unbound_probe {
    timer_list timer;
    work_struct work;
    std::atomic<int> allowed{-1};
};

void report_allowed_cpus(work_struct *w) {
    unbound_probe *p = lumo_container_of(w, unbound_probe, work);
    p->allowed.store(allowed_cpus_of_caller());
}

void queue_unbound_work(timer_list *t) {
    unbound_probe *p = lumo_container_of(t, unbound_probe, timer);
    (void)queue_work(&p->work);
}

TEST_F(thread_placement, UnboundWorkerStartedFromASoftirqThreadFloats) {
    // The unbound pool's threads start on first use after a stop: here, from the softirq
    // thread of the last CPU, which is pinned there.
    linux_backend::stop();
    ASSERT_EQ(linux_backend::start(options()), 0);
    unbound_probe p;
    init_work(&p.work, report_allowed_cpus);
    timer_setup(&p.timer, queue_unbound_work, 0);
    p.timer.expires = jiffies();
    add_timer_on(&p.timer, linux_backend::cpu_count() - 1);
    ASSERT_TRUE(eventually([&] { return p.allowed.load() != -1; }));
    EXPECT_EQ(p.allowed.load(), linux_backend::cpu_count());
    cancel_work_sync(&p.work);
}

// Receive threads go to the CPUs without a wheel; with a wheel on every CPU, to all of them;
// a new start forgets the wheels of the last.
TEST_F(thread_placement, ReceiveCpusAreTheCpusWithoutAWheel) {
    const int n = linux_backend::cpu_count();
    std::vector<int> all(static_cast<size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(linux_backend::receive_cpus(), all);
    mark_wheel_cpu(0);
    mark_wheel_cpu(n);   // not a CPU of the process: ignored
    mark_wheel_cpu(-1);  // likewise
    EXPECT_EQ(linux_backend::receive_cpus(),
              n > 1 ? std::vector<int>(all.begin() + 1, all.end()) : all);
    for (int cpu = 0; cpu < n; ++cpu) {
        mark_wheel_cpu(cpu);
    }
    EXPECT_EQ(linux_backend::receive_cpus(), all);
    linux_backend::stop();
    ASSERT_EQ(linux_backend::start(options()), 0);
    EXPECT_EQ(linux_backend::receive_cpus(), all);
}

}  // namespace
}  // namespace lumo::plat::test
