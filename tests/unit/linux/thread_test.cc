/*
 * Drives a kthread through create, wake, sleep and stop, and checks that stopping one that was
 * never woken skips its function. The thread function and the test share a stack object of
 * atomics, so the thread must be stopped before the test returns. A plain thread's timed sleep is
 * checked as well.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>

#include "fixture.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace lumo::plat::test {
namespace {

struct loop_state {
    std::atomic<long> tid{0};
    std::atomic<int> rounds{0};
    // Stays -1 until a sleep has returned; afterwards holds the jiffies that sleep had left.
    std::atomic<long> last_left{-1};
};

int sleeping_loop(void *arg) {
    auto *s = static_cast<loop_state *>(arg);
    // Stored before the first round is counted, so a test that sees rounds at 1 can use the tid.
    s->tid.store(syscall(SYS_gettid));
    while (!kthread_should_stop()) {
        s->rounds.fetch_add(1);
        // Far longer than the test: only a wake-up ends it early.
        s->last_left.store(schedule_timeout_interruptible(60 * static_cast<long>(hz())));
    }
    return 42;
}

std::string comm_of(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

using threads = backend_test;

TEST_F(threads, StopWakesTheSleepingThreadAndYieldsItsResult) {
    loop_state s;
    task_struct *t = nullptr;
    // The name has 16 characters, one too many, so the final "p" is cut.
    ASSERT_EQ(kthread_create(sleeping_loop, &s, "lumo_vrf_cleanup", &t), 0);
    EXPECT_EQ(s.rounds.load(), 0);  // created stopped
    wake_up_process(t);
    ASSERT_TRUE(eventually([&] { return s.rounds.load() == 1; }));
    // Thread names keep 15 characters, as kernel thread names do.
    EXPECT_EQ(comm_of(s.tid.load()), "lumo_vrf_cleanu");
    wake_up_process(t);
    ASSERT_TRUE(eventually([&] { return s.rounds.load() == 2; }));
    // Round 2 is counted only after the first sleep's remainder is stored, so this reads a sleep
    // cut short by the wake-up.
    EXPECT_GT(s.last_left.load(), 0);
    EXPECT_EQ(kthread_stop(t), 42);
    EXPECT_GT(s.last_left.load(), 0);
}

int never_runs(void *arg) {
    static_cast<std::atomic<bool> *>(arg)->store(true);
    return 0;
}

TEST_F(threads, StoppingAThreadNeverWokenDoesNotRunIt) {
    std::atomic<bool> ran{false};
    task_struct *t = nullptr;
    ASSERT_EQ(kthread_create(never_runs, &ran, "lumo_test", &t), 0);
    // The function would have returned 0, so -EINTR tells a thread that never ran from one that
    // finished.
    EXPECT_EQ(kthread_stop(t), -EINTR);
    EXPECT_FALSE(ran.load());
}

TEST_F(threads, ASleepOutsideAKthreadLastsItsTimeOut) {
    unsigned long before = jiffies();
    EXPECT_EQ(schedule_timeout_interruptible(3), 0);
    EXPECT_TRUE(time_after_eq(jiffies(), before + 3));
}

}  // namespace
}  // namespace lumo::plat::test
