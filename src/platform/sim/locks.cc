// Spinlocks of the sim. Only one context runs at a time, so a lock is a flag; what matters is
// the checking: lock order by rank, recursion (a deadlock on a real machine), a lock taken both
// in softirq context and in process context with bottom halves enabled (a softirq on the same
// CPU could deadlock on it), and unlocks that match no lock.
#include "platform/lock.h"

#include "platform/sim/world.h"

namespace lumo::plat {

namespace {

constexpr uint32_t LOCKED = 1;
constexpr uint8_t USED_IN_SOFTIRQ = 1;
constexpr uint8_t USED_SOFTIRQ_ON = 2;
constexpr uint8_t REPORTED = 4;

void note_usage(spinlock_t &l, const sim::exec_ctx *c) {
    uint8_t &u = sim::w().lock_usage[&l];
    if (c->kind == sim::ctx_kind::softirq) {
        u |= USED_IN_SOFTIRQ;
    } else if (c->bh_disabled == 0) {
        u |= USED_SOFTIRQ_ON;
    }
    if ((u & (USED_IN_SOFTIRQ | USED_SOFTIRQ_ON)) == (USED_IN_SOFTIRQ | USED_SOFTIRQ_ON) &&
        (u & REPORTED) == 0) {
        u |= REPORTED;
        sim::error(
            "spinlock %s is taken in softirq context and, elsewhere, in process context "
            "with bottom halves enabled",
            l.name());
    }
}

void acquire(spinlock_t &l, bool bh) {
    sim::world &wd = sim::w();
    sim::exec_ctx *c = wd.current;
    if (bh) {
        ++c->bh_disabled;
    }
    note_usage(l, c);
    if ((l.state().load() & LOCKED) != 0) {
        sim::error("spinlock %s taken while already held (recursion or deadlock)", l.name());
        return;
    }
    if (l.rank() != 0) {
        for (const sim::held_lock &h : wd.held) {
            if (h.lock->rank() != 0 && h.lock->rank() >= l.rank()) {
                sim::error("lock order: %s (rank %u) taken while holding %s (rank %u)", l.name(),
                           unsigned{l.rank()}, h.lock->name(), unsigned{h.lock->rank()});
                break;
            }
        }
    }
    l.state().fetch_or(LOCKED);
    wd.held.push_back({&l, c, bh});
}

void release(spinlock_t &l, bool bh) {
    sim::world &wd = sim::w();
    sim::exec_ctx *c = wd.current;
    if (bh) {
        if (c->bh_disabled == 0) {
            sim::error("unlock_bh of %s with bottom halves enabled", l.name());
        } else {
            --c->bh_disabled;
        }
    }
    if ((l.state().load() & LOCKED) == 0) {
        sim::error("unlock of spinlock %s, which is not held", l.name());
        return;
    }
    for (auto it = wd.held.rbegin(); it != wd.held.rend(); ++it) {
        if (it->lock != &l) {
            continue;
        }
        if (it->ctx != c) {
            sim::error("spinlock %s unlocked by a context that did not take it", l.name());
        }
        if (it->bh != bh) {
            sim::error("spinlock %s taken with %s but released with %s", l.name(),
                       it->bh ? "lock_bh" : "lock", bh ? "unlock_bh" : "unlock");
        }
        wd.held.erase(std::next(it).base());
        break;
    }
    l.state().fetch_and(~LOCKED);
}

}  // namespace

void spinlock_t::lock() LUMO_NO_THREAD_SAFETY_ANALYSIS {
    acquire(*this, false);
}

void spinlock_t::unlock() LUMO_NO_THREAD_SAFETY_ANALYSIS {
    release(*this, false);
}

void spinlock_t::lock_bh() LUMO_NO_THREAD_SAFETY_ANALYSIS {
    acquire(*this, true);
}

void spinlock_t::unlock_bh() LUMO_NO_THREAD_SAFETY_ANALYSIS {
    release(*this, true);
}

bool spin_needbreak(spinlock_t &l) LUMO_NO_THREAD_SAFETY_ANALYSIS {
    sim::world &wd = sim::w();
    return wd.contended_lock == &l && wd.lock_waiter;
}

bool cond_resched_lock(spinlock_t &l) LUMO_NO_THREAD_SAFETY_ANALYSIS {
    sim::world &wd = sim::w();
    if (!spin_needbreak(l)) {
        return false;
    }
    bool bh = false;
    for (const sim::held_lock &h : wd.held) {
        if (h.lock == &l) {
            bh = h.bh;
        }
    }
    release(l, bh);
    // The waiter runs as the context that waited for the lock; it may wait for the next break.
    std::function<bool()> waiter = std::move(wd.lock_waiter);
    wd.lock_waiter = nullptr;
    bool again = false;
    sim::run_in(sim::ctx_kind::process, wd.current->cpu, &l, [&] { again = waiter(); });
    if (again && !wd.lock_waiter) {
        wd.lock_waiter = std::move(waiter);
    } else if (!wd.lock_waiter) {
        wd.contended_lock = nullptr;
    }
    acquire(l, bh);
    return true;
}

bool spinlock_t::trylock() LUMO_NO_THREAD_SAFETY_ANALYSIS {
    if ((state().load() & LOCKED) != 0) {
        return false;
    }
    sim::world &wd = sim::w();
    note_usage(*this, wd.current);
    state().fetch_or(LOCKED);
    wd.held.push_back({this, wd.current, false});
    return true;
}

}  // namespace lumo::plat
