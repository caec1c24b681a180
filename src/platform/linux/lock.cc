// spinlock_t on Linux: a futex-backed lock on the state word.
//
// State: 0 free, 1 held, 2 held with (possible) sleepers. A contender spins briefly while the
// holder is likely running, then sleeps on the futex, so a preempted holder never has a
// SCHED_FIFO waiter spinning on its CPU. Unlock wakes one sleeper when the state was 2.
//
// Bottom halves: in lumod the softirq work of a CPU runs in that CPU's own threads, never on
// top of a process-context thread, so a holder cannot be interrupted by softirq work that wants
// the same lock; a softirq thread that finds the lock held sleeps until it is released. lock_bh
// is therefore the plain lock. The rule the engine follows stays the kernel's: process context
// takes its locks with _bh when softirq work takes them too.
#include "platform/lock.h"

#include <ctime>

#include "platform/linux/futex.h"

namespace lumo::plat {
namespace {

constexpr uint32_t FREE = 0;
constexpr uint32_t HELD = 1;
constexpr uint32_t CONTENDED = 2;
constexpr int SPINS = 100;
// How long cond_resched_lock() waits for a woken contender to take the lock.
constexpr long HANDOFF_WAIT_NS = 50000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void lock_slow(std::atomic<uint32_t> &s) {
    for (int i = 0; i < SPINS; ++i) {
        uint32_t v = s.load(std::memory_order_relaxed);
        if (v == FREE && s.compare_exchange_weak(v, HELD, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
            return;
        }
        if (v == CONTENDED) {
            break;
        }
        cpu_relax();
    }
    // From here on the lock is taken as CONTENDED: the unlocker cannot tell whether other
    // sleepers remain, so it wakes one whenever it releases a contended lock.
    while (s.exchange(CONTENDED, std::memory_order_acquire) != FREE) {
        linux_backend::futex_wait(&s, CONTENDED);
    }
}

}  // namespace

void spinlock_t::lock() {
    uint32_t expected = FREE;
    if (!state_.compare_exchange_strong(expected, HELD, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        lock_slow(state_);
    }
}

void spinlock_t::unlock() {
    if (state_.exchange(FREE, std::memory_order_release) == CONTENDED) {
        linux_backend::futex_wake(&state_, 1);
    }
}

void spinlock_t::lock_bh() {
    lock();
}

void spinlock_t::unlock_bh() {
    unlock();
}

// CONTENDED: a contender sleeps, or did until it took the lock in the slow path (then a break
// finds nobody and costs one wait).
bool spin_needbreak(spinlock_t &l) {
    return l.state().load(std::memory_order_relaxed) == CONTENDED;
}

bool cond_resched_lock(spinlock_t &l) {
    std::atomic<uint32_t> &s = l.state();
    if (!spin_needbreak(l)) {
        return false;
    }
    l.unlock();
    // The unlock woke a sleeper; the lock is its as soon as it runs. Without this wait the
    // caller would take it again at once and the sleeper would find it held once more.
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 1; s.load(std::memory_order_relaxed) == FREE; ++i) {
        cpu_relax();
        if (i % 64 == 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) >
                HANDOFF_WAIT_NS) {
                break;
            }
        }
    }
    l.lock();
    return true;
}

bool spinlock_t::trylock() {
    uint32_t expected = FREE;
    return state_.compare_exchange_strong(expected, HELD, std::memory_order_acquire,
                                          std::memory_order_relaxed);
}

}  // namespace lumo::plat
