// Spinlocks as the engine uses them: plain, with bottom halves disabled, and try-lock.
//
// The layout is shared by both backends; the operations are theirs. The linux backend
// implements a futex-backed lock (a holder may be preempted, so waiters must not spin forever
// under SCHED_FIFO). The sim backend checks at run time that locks are taken in ascending
// rank (the engine's lock order) and never recursively.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/annotations.h"

namespace lumo::plat {

class LUMO_CAPABILITY("spinlock") spinlock_t {
  public:
    // rank orders the lock for the sim's check; 0 exempts it. name appears in diagnostics.
    constexpr explicit spinlock_t(uint16_t rank = 0, const char *name = "lock")
        : rank_(rank), name_(name) {}
    spinlock_t(const spinlock_t &) = delete;
    spinlock_t &operator=(const spinlock_t &) = delete;

    void lock() LUMO_ACQUIRE();
    void unlock() LUMO_RELEASE();
    // Bottom halves disabled: no softirq work of this CPU runs until unlock_bh.
    void lock_bh() LUMO_ACQUIRE();
    void unlock_bh() LUMO_RELEASE();
    [[nodiscard]] bool trylock() LUMO_TRY_ACQUIRE(true);

    void set_rank(uint16_t rank, const char *name) {
        rank_ = rank;
        name_ = name;
    }
    [[nodiscard]] uint16_t rank() const { return rank_; }
    [[nodiscard]] const char *name() const { return name_; }
    // For the backends only.
    std::atomic<uint32_t> &state() { return state_; }

  private:
    std::atomic<uint32_t> state_{0};
    uint16_t rank_;
    const char *name_;
};

// Whether another context waits for `l`, which the caller holds (the kernel's
// spin_needbreak()).
[[nodiscard]] bool spin_needbreak(spinlock_t &l) LUMO_REQUIRES(l);
// Lets a waiting context in: when another context waits for `l`, which the caller holds,
// drops it, lets that context take it first and takes it again. True when the lock was
// dropped, so that what it guards may have changed meanwhile. A long walk under a lock calls
// it between steps (the kernel's cond_resched_lock()).
[[nodiscard]] bool cond_resched_lock(spinlock_t &l) LUMO_REQUIRES(l);

class LUMO_SCOPED_CAPABILITY spin_guard {
  public:
    explicit spin_guard(spinlock_t &l) LUMO_ACQUIRE(l) : l_(l) { l_.lock(); }
    ~spin_guard() LUMO_RELEASE() { l_.unlock(); }
    spin_guard(const spin_guard &) = delete;
    spin_guard &operator=(const spin_guard &) = delete;

  private:
    spinlock_t &l_;
};

class LUMO_SCOPED_CAPABILITY spin_guard_bh {
  public:
    explicit spin_guard_bh(spinlock_t &l) LUMO_ACQUIRE(l) : l_(l) { l_.lock_bh(); }
    ~spin_guard_bh() LUMO_RELEASE() { l_.unlock_bh(); }
    spin_guard_bh(const spin_guard_bh &) = delete;
    spin_guard_bh &operator=(const spin_guard_bh &) = delete;

  private:
    spinlock_t &l_;
};

}  // namespace lumo::plat
