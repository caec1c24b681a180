#include <atomic>
#include <thread>
#include <vector>

#include "fixture.h"
#include "platform/lock.h"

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

TEST(spinlock, serialises_contending_threads) {
    spinlock_t lock;
    long counter = 0;  // guarded by lock, deliberately non-atomic
    const int threads = 8;
    const int rounds = 200000;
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

TEST(spinlock, a_waiter_sleeps_until_a_preempted_holder_releases) {
    spinlock_t lock;
    lock.lock();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        spin_guard g(lock);
        got.store(true);
    });
    // The waiter gives up spinning and sleeps on the futex: the state says so.
    EXPECT_TRUE(eventually([&] { return lock.state().load() == 2; }));
    EXPECT_FALSE(got.load());
    EXPECT_FALSE(trylock_succeeds(lock));
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(lock.state().load(), 0u);
}

}  // namespace
}  // namespace lumo::plat::test
