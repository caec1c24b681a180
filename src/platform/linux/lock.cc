// spinlock_t on Linux: a priority-inheritance futex lock on the state word.
//
// State: 0 free, else the owner's thread id; the kernel sets FUTEX_WAITERS in it while others
// sleep on it. A contender spins briefly while the holder is likely running, then sleeps in
// FUTEX_LOCK_PI, so a preempted holder never has a SCHED_FIFO waiter spinning on its CPU. While
// it sleeps the holder runs at the waiter's priority: a SCHED_OTHER control thread or worker
// that holds a lock a SCHED_FIFO timer or receive thread waits for is not kept off its CPU by
// ordinary load (a kernel spinlock holder cannot be preempted at all). An unlock with sleepers
// hands the lock to the highest-priority one.
//
// Bottom halves: in lumod the softirq work of a CPU runs in that CPU's own threads, never on
// top of a process-context thread, so a holder cannot be interrupted by softirq work that wants
// the same lock; a softirq thread that finds the lock held sleeps until it is released. lock_bh
// is therefore the plain lock. The rule the engine follows stays the kernel's: process context
// takes its locks with _bh when softirq work takes them too.
#include "platform/lock.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "platform/linux/futex.h"

namespace lumo::plat {
namespace {

constexpr uint32_t FREE = 0;
constexpr int SPINS = 100;
// How long cond_resched_lock() waits for a waiter that has not reached the kernel yet.
constexpr long HANDOFF_WAIT_NS = 2000000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The calling thread's id, the owner value of the lock word.
uint32_t this_tid() {
    thread_local uint32_t tid = static_cast<uint32_t>(gettid());
    return tid;
}

void lock_slow(std::atomic<uint32_t> &s, std::atomic<uint32_t> &waiters, uint32_t tid) {
    for (int i = 0; i < SPINS; ++i) {
        uint32_t v = s.load(std::memory_order_relaxed);
        if (v == FREE &&
            s.compare_exchange_weak(v, tid, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
        if ((v & FUTEX_WAITERS) != 0) {
            break;  // others sleep already: the holder is not about to let go
        }
        cpu_relax();
    }
    waiters.fetch_add(1, std::memory_order_relaxed);
    const int err = linux_backend::futex_lock_pi(&s);
    waiters.fetch_sub(1, std::memory_order_relaxed);
    if (err != 0) {
        // Only a lock taken recursively (EDEADLK) or a corrupted word gets here; neither
        // can be recovered from without breaking what the lock guards.
        std::abort();
    }
    // The kernel wrote the word; this load orders the critical section after it.
    (void)s.load(std::memory_order_acquire);
}

}  // namespace

void spinlock_t::lock() {
    const uint32_t tid = this_tid();
    uint32_t expected = FREE;
    if (!state_.compare_exchange_strong(expected, tid, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        lock_slow(state_, waiters_, tid);
    }
}

void spinlock_t::unlock() {
    uint32_t expected = this_tid();
    if (!state_.compare_exchange_strong(expected, FREE, std::memory_order_release,
                                        std::memory_order_relaxed)) {
        // FUTEX_WAITERS is set: the kernel passes the lock on. The no-op RMW publishes the
        // critical section to the next owner's acquire load.
        (void)state_.fetch_or(0, std::memory_order_release);
        linux_backend::futex_unlock_pi(&state_);
    }
}

void spinlock_t::lock_bh() {
    lock();
}

void spinlock_t::unlock_bh() {
    unlock();
}

bool spin_needbreak(spinlock_t &l) {
    return l.waiters().load(std::memory_order_relaxed) != 0;
}

bool cond_resched_lock(spinlock_t &l) {
    std::atomic<uint32_t> &s = l.state();
    if (!spin_needbreak(l)) {
        return false;
    }
    l.unlock();
    // A waiter asleep in the kernel owns the lock as soon as the unlock returns. One that has
    // announced itself but not reached the kernel yet would find the lock taken again at once
    // without this wait, which ends when someone has taken the lock or nobody waits any more,
    // or after a while when the waiter does not get a CPU.
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 1; s.load(std::memory_order_relaxed) == FREE &&
                    l.waiters().load(std::memory_order_relaxed) != 0;
         ++i) {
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
    return state_.compare_exchange_strong(expected, this_tid(), std::memory_order_acquire,
                                          std::memory_order_relaxed);
}

}  // namespace lumo::plat
