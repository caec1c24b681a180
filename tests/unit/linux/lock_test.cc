#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "platform/lock.h"

#if defined(__SANITIZE_THREAD__)
#define LUMO_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMO_UNDER_TSAN 1
#endif
#endif

namespace lumo::plat::test {
namespace {

// Whether trylock takes the lock (released again at once).
bool trylock_succeeds(spinlock_t &lock) LUMO_NO_THREAD_SAFETY_ANALYSIS {
    if (lock.trylock()) {
        lock.unlock();
        return true;
    }
    return false;
}

TEST(spinlock, SerialisesContendingThreads) {
    spinlock_t lock;
    long counter = 0;  // guarded by lock, deliberately non-atomic
    const int threads = 8;
#ifdef LUMO_UNDER_TSAN
    // Every atomic operation on the lock word serialises on the sanitizer's own lock for that
    // address, and a thread preempted holding it stalls every spinning contender: fewer rounds,
    // while the sanitizer also checks that the lock orders the unguarded counter.
    const int rounds = 5000;
#else
    const int rounds = 200000;
#endif
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i) {
        ts.emplace_back([&, i] {
            for (int r = 0; r < rounds; ++r) {
                if ((r + i) % 3 == 0) {
                    spin_guard_bh g(lock);
                    ++counter;
                } else if ((r + i) % 3 == 1) {
                    for (;;) {
                        if (lock.trylock()) {
                            ++counter;
                            lock.unlock();
                            break;
                        }
                    }
                } else {
                    spin_guard g(lock);
                    ++counter;
                }
            }
        });
    }
    for (auto &t : ts) {
        t.join();
    }
    spin_guard g(lock);
    EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
}

TEST(spinlock, AWaiterSleepsUntilAPreemptedHolderReleases) {
    spinlock_t lock;
    lock.lock();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        spin_guard g(lock);
        got.store(true);
    });
    // The waiter gives up spinning and sleeps in the kernel, which marks the word.
    EXPECT_TRUE(eventually([&] { return (lock.state().load() & FUTEX_WAITERS) != 0; }));
    EXPECT_EQ(lock.waiters().load(), 1u);
    EXPECT_FALSE(got.load());
    EXPECT_FALSE(trylock_succeeds(lock));
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(lock.state().load(), 0u);
}

// The effective priority of the calling thread (field 18 of its stat): 20 for SCHED_OTHER at
// nice 0, -(p + 1) for SCHED_FIFO priority p.
int effective_priority() {
    std::ifstream f("/proc/thread-self/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 18 && rest >> field; ++i) {
    }
    return std::stoi(field);
}

TEST(spinlock, ASchedFifoWaiterLendsItsPriorityToTheHolder) {
    spinlock_t lock;
    const int normal = effective_priority();
    std::atomic<int> fifo{0};  // 1 running SCHED_FIFO, -1 not permitted
    std::atomic<bool> go{false};
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        sched_param sp{};
        sp.sched_priority = 10;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
            fifo.store(-1);
            return;
        }
        fifo.store(1);
        while (!go.load()) {
            std::this_thread::yield();
        }
        spin_guard g(lock);
        got.store(true);
    });
    const bool decided = eventually([&] { return fifo.load() != 0; });
    if (!decided || fifo.load() < 0) {
        go.store(true);
        waiter.join();
        ASSERT_TRUE(decided);
        GTEST_SKIP() << "SCHED_FIFO needs privilege";
    }
    lock.lock();
    go.store(true);
    // While the real-time waiter sleeps on the lock, this ordinary holder runs at its priority,
    // so that ordinary load on the holder's CPU cannot keep the waiter waiting.
    EXPECT_TRUE(eventually([&] { return effective_priority() == -11; })) << normal;
    EXPECT_FALSE(got.load());
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(effective_priority(), normal);
    EXPECT_EQ(lock.state().load(), 0u);
}

// spin_needbreak() for a lock the caller holds, from a predicate the analysis cannot follow.
bool needbreak_while_held(spinlock_t &lock) LUMO_NO_THREAD_SAFETY_ANALYSIS {
    return spin_needbreak(lock);
}

// cond_resched_lock() hands the lock to a waiter asleep in the kernel before it takes it
// again. The test waits for the kernel's FUTEX_WAITERS bit: a waiter that has only announced
// itself gets a bounded wait, which a loaded machine may not give it a CPU within.
TEST(spinlock, CondReschedLockLetsTheWaiterInFirst) {
    spinlock_t lock;
    lock.lock();
    std::vector<int> order;  // guarded by lock
    std::thread waiter([&] {
        spin_guard g(lock);
        order.push_back(1);
    });
    EXPECT_TRUE(eventually(
        [&] { return needbreak_while_held(lock) && (lock.state().load() & FUTEX_WAITERS) != 0; }));
    EXPECT_TRUE(cond_resched_lock(lock));
    order.push_back(2);
    EXPECT_FALSE(spin_needbreak(lock));
    EXPECT_FALSE(cond_resched_lock(lock));
    lock.unlock();
    waiter.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace lumo::plat::test
