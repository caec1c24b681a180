// Timers on Linux: one timer base per used CPU, each run by its own softirq thread.
//
// The base is a cascading timer wheel at jiffy resolution:
//
//   tv1: 256 slots of 1 jiffy           timers due within 256 jiffies of clk, exact
//   tv2:  64 slots of 2^8 jiffies       due within 2^14 jiffies
//   tv3:  64 slots of 2^14 jiffies      due within 2^20 jiffies
//   tv4:  64 slots of 2^20 jiffies      due within 2^26 jiffies
//   tv5:  64 slots of 2^26 jiffies      due later (capped at 2^32 jiffies, re-placed on cascade)
//
// clk is the next jiffy to process. Processing jiffy j runs the timers of tv1 slot j % 256; at
// every multiple of 256 the due slot of tv2 is cascaded (its timers re-placed by their real
// expiry), at every multiple of 2^14 also tv3's, and so on. Arming and deleting are O(1).
// Every slot has a bit in its level's bitmap, set while the slot is not empty, so the next
// jiffy the base needs is found by a few word scans: the first occupied tv1 slot, or the first
// jiffy at which an occupied slot of a higher level cascades. The softirq thread sleeps in a
// read of its base's timerfd, set for the start of that jiffy (absolute CLOCK_MONOTONIC); when
// that jiffy is the cascade of a tv2 or tv3 slot that holds only a few timers, for the earliest
// of them instead, and the cascades it sleeps through are made when it wakes. Whoever
// arms a timer on a sleeping base moves the timerfd instead of waking the thread: earlier when
// the new timer comes due before the sleep's end, later when the timer the thread slept for
// was moved out (a timer pushed out on every run of another CPU's callback, such as a backup
// that never comes due, then wakes its CPU not at all). Without a timerfd (none could be
// created) the thread sleeps in a futex wait and is woken early when a timer is armed before it.
//
// Locking rules:
//  - A base's lock guards its slots, bitmaps, clk and sleep state, and the links and `base`
//    field of every timer queued on it (also while the timer waits on the expiry list of a
//    running jiffy).
//  - Every operation that arms or deletes a timer first takes the timer's stripe lock (a hash
//    of its address), which serialises them per timer: only a holder of it moves a timer from
//    no base to a base, so a timer found with no base keeps none until the holder queues it.
//    Order: stripe lock, then one base lock at a time. The softirq thread takes no stripe lock
//    and holds no lock while a callback runs.
//  - A running callback is recorded on its base (running_timer) and in the timer (running);
//    nothing touches the timer after its callback returns, so a callback may free its timer.
//    A timer re-armed while its callback runs stays on that base, so one timer never runs on
//    two CPUs at once and del_timer_sync() knows where to wait.
//
// Which base: add_timer_on() names the CPU. Otherwise a thread that owns a CPU (softirq
// thread, per-CPU worker, receive thread) queues on that CPU's base, created on first use; a
// pinned timer armed from a callback therefore goes on the callback's CPU. A thread that owns
// no CPU queues on the base of the CPU it runs on when that base exists, else on the default
// base: the base of the lowest-numbered CPU that has one, or, when no base exists yet, a new
// base on the caller's CPU.
#include "platform/timer.h"

#include <sched.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/linux/clock_internal.h"
#include "platform/linux/futex.h"
#include "platform/linux/runtime.h"
#include "platform/linux/softirq.h"
#include "platform/lock.h"
#include "platform/log.h"

namespace lumo::plat {

namespace {
constexpr int TVR_BITS = 8;
constexpr int TVN_BITS = 6;
constexpr unsigned TVR_SIZE = 1u << TVR_BITS;
constexpr unsigned TVN_SIZE = 1u << TVN_BITS;
constexpr unsigned long TVR_MASK = TVR_SIZE - 1;
constexpr unsigned long TVN_MASK = TVN_SIZE - 1;
constexpr int TVN_LEVELS = 4;
constexpr unsigned long MAX_TVAL = 0xffffffffUL;
constexpr int MAX_CPUS = 1024;
}  // namespace

struct timer_base {
    int cpu = 0;
    spinlock_t lock{0, "timer_base.lock"};
    unsigned long clk LUMO_GUARDED_BY(lock) = 0;
    timer_list *tv1[TVR_SIZE] LUMO_GUARDED_BY(lock) = {};
    uint64_t tv1_bits[TVR_SIZE / 64] LUMO_GUARDED_BY(lock) = {};
    timer_list *tvn[TVN_LEVELS][TVN_SIZE] LUMO_GUARDED_BY(lock) = {};
    uint64_t tvn_bits[TVN_LEVELS] LUMO_GUARDED_BY(lock) = {};
    size_t count LUMO_GUARDED_BY(lock) = 0;  // queued timers, expiry list included
    // The thread sleeps until sleep_until (forever when !sleep_timed) while sleeping is set.
    bool sleeping LUMO_GUARDED_BY(lock) = false;
    bool sleep_timed LUMO_GUARDED_BY(lock) = false;
    unsigned long sleep_until LUMO_GUARDED_BY(lock) = 0;
    int tfd = -1;  // the sleep's clock; set once when the base is created, -1: futex sleep
    std::atomic<uint32_t> wake_seq{0};
    // The timer whose callback runs now; done_seq counts finished callbacks for waiters.
    std::atomic<timer_list *> running_timer{nullptr};
    std::atomic<uint32_t> done_seq{0};
    std::atomic<uint32_t> done_waiters{0};
    linux_backend::fifo_turn turn;  // the thread's own
    // Thread control, under g_bases_mutex.
    std::atomic<bool> stop{false};
    std::atomic<bool> thread_running{false};
    std::thread thread;
};

namespace {

using linux_backend::this_thread_context;

// Bases are created on first use and live for the process's life (timers keep pointers to
// them); stop_softirq_threads() ends their threads, and the next use starts them again.
std::atomic<timer_base *> g_bases[MAX_CPUS];
std::mutex g_bases_mutex;
thread_local timer_base *t_own_base = nullptr;

spinlock_t g_stripes[64];

spinlock_t &stripe_of(const timer_list *t) {
    auto h = reinterpret_cast<uintptr_t>(t);
    h ^= h >> 17;
    return g_stripes[(h >> 4) % 64];
}

// ---- slot lists ----

bool points_into(timer_list **p, timer_list **first, size_t n) {
    return !std::less<>{}(p, first) && std::less<>{}(p, first + n);
}

void list_add(timer_list **head, timer_list *t) {
    t->next = *head;
    if (t->next != nullptr) {
        t->next->pprev = &t->next;
    }
    *head = t;
    t->pprev = head;
}

void list_del(timer_list *t) {
    *t->pprev = t->next;
    if (t->next != nullptr) {
        t->next->pprev = t->pprev;
    }
    t->next = nullptr;
    t->pprev = nullptr;
}

void set_bit(uint64_t *bits, unsigned i) {
    bits[i / 64] |= 1ULL << (i % 64);
}

void clear_bit(uint64_t *bits, unsigned i) {
    bits[i / 64] &= ~(1ULL << (i % 64));
}

// Unlinks a queued timer and keeps the slot bitmaps exact.
void detach_locked(timer_base *b, timer_list *t) LUMO_REQUIRES(b->lock) {
    timer_list **pprev = t->pprev;
    list_del(t);
    if (points_into(pprev, b->tv1, TVR_SIZE)) {
        auto slot = static_cast<unsigned>(pprev - b->tv1);
        if (b->tv1[slot] == nullptr) {
            clear_bit(b->tv1_bits, slot);
        }
    } else {
        for (int level = 0; level < TVN_LEVELS; ++level) {
            if (points_into(pprev, b->tvn[level], TVN_SIZE)) {
                auto slot = static_cast<unsigned>(pprev - b->tvn[level]);
                if (b->tvn[level][slot] == nullptr) {
                    clear_bit(&b->tvn_bits[level], slot);
                }
                break;
            }
        }
    }
    --b->count;
    t->base.store(nullptr);
}

// Places a timer by its expiry relative to clk (the classic cascading wheel).
void place_locked(timer_base *b, timer_list *t) LUMO_REQUIRES(b->lock) {
    unsigned long expires = t->expires;
    unsigned long idx = expires - b->clk;
    if (idx < TVR_SIZE) {
        unsigned slot = expires & TVR_MASK;
        list_add(&b->tv1[slot], t);
        set_bit(b->tv1_bits, slot);
        return;
    }
    if (static_cast<long>(idx) < 0) {
        // Already due: the next jiffy to process runs it.
        unsigned slot = b->clk & TVR_MASK;
        list_add(&b->tv1[slot], t);
        set_bit(b->tv1_bits, slot);
        return;
    }
    if (idx > MAX_TVAL) {
        idx = MAX_TVAL;
        expires = idx + b->clk;
    }
    int level = 0;
    while (level < TVN_LEVELS - 1 && idx >= 1UL << (TVR_BITS + (level + 1) * TVN_BITS)) {
        ++level;
    }
    unsigned slot = (expires >> (TVR_BITS + level * TVN_BITS)) & TVN_MASK;
    list_add(&b->tvn[level][slot], t);
    set_bit(&b->tvn_bits[level], slot);
}

bool base_empty_locked(timer_base *b) LUMO_REQUIRES(b->lock) {
    return b->count == 0;
}

// Sets the base's timerfd to expire at the start of jiffy j; `now` instead expires it at once
// (the earliest instant there is: an all-zero time would disarm it).
void set_sleep_end_locked(timer_base *b, unsigned long j, bool now) LUMO_REQUIRES(b->lock) {
    itimerspec its{};
    its.it_value = now ? timespec{0, 1} : linux_backend::jiffy_start(j);
    if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) {
        its.it_value.tv_nsec = 1;
    }
    timerfd_settime(b->tfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

void wake_base_locked(timer_base *b) LUMO_REQUIRES(b->lock) {
    b->sleeping = false;
    if (b->tfd >= 0) {
        set_sleep_end_locked(b, 0, true);
        return;
    }
    b->wake_seq.fetch_add(1);
    linux_backend::futex_wake(&b->wake_seq, 1);
}

bool next_expiry_locked(timer_base *b, unsigned long *out, bool sleep) LUMO_REQUIRES(b->lock);

void enqueue_locked(timer_base *b, timer_list *t) LUMO_REQUIRES(b->lock) {
    const unsigned long now = jiffies();
    // Nothing is queued, or the thread sleeps and no jiffy up to now needs processing (no timer
    // and no cascade due by now; the thread may sleep past a cascade, so its sleep's end does
    // not say): clk may jump to now, which keeps a timer armed up to 256 jiffies ahead on the
    // exact first level.
    bool nothing_due = base_empty_locked(b);
    unsigned long event = 0;
    if (!nothing_due && b->sleeping && b->sleep_timed) {
        nothing_due = next_expiry_locked(b, &event, false) && time_after(event, now);
    }
    if (nothing_due && time_after(now, b->clk)) {
        b->clk = now;
    }
    place_locked(b, t);
    ++b->count;
    t->base.store(b);
    if (!b->sleeping) {
        return;
    }
    if (b->tfd < 0) {
        if (!b->sleep_timed || time_before(t->expires, b->sleep_until)) {
            wake_base_locked(b);
        }
        return;
    }
    unsigned long next = 0;
    if (!next_expiry_locked(b, &next, true) || (b->sleep_timed && next == b->sleep_until)) {
        return;
    }
    b->sleep_timed = true;
    b->sleep_until = next;
    set_sleep_end_locked(b, next, false);
}

// Re-places every timer of a higher-level slot; returns the slot index.
unsigned cascade_locked(timer_base *b, int level, unsigned slot) LUMO_REQUIRES(b->lock) {
    timer_list *t = b->tvn[level][slot];
    b->tvn[level][slot] = nullptr;
    clear_bit(&b->tvn_bits[level], slot);
    while (t != nullptr) {
        timer_list *next = t->next;
        t->next = nullptr;
        t->pprev = nullptr;
        place_locked(b, t);
        t = next;
    }
    return slot;
}

unsigned level_index(unsigned long clk, int level) {
    return (clk >> (TVR_BITS + level * TVN_BITS)) & TVN_MASK;
}

// First set bit of tv1 at or after `from` within this revolution, or TVR_SIZE.
unsigned next_tv1_slot_locked(timer_base *b, unsigned from) LUMO_REQUIRES(b->lock) {
    for (unsigned w = from / 64; w < TVR_SIZE / 64; ++w) {
        uint64_t bits = b->tv1_bits[w];
        if (w == from / 64) {
            bits &= ~0ULL << (from % 64);
        }
        if (bits != 0) {
            return w * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
        }
    }
    return TVR_SIZE;
}

// How many timers of a higher-level slot the thread's sleep looks at to find the earliest.
constexpr unsigned k_sleep_scan = 8;

// The earliest expiry among the timers of a higher-level slot, or `cascade` (when the slot
// comes due) when it holds more than k_sleep_scan timers. Never before `cascade`.
unsigned long earliest_in_slot_locked(const timer_list *t, unsigned long cascade) {
    unsigned long best = 0;
    for (unsigned seen = 0; t != nullptr; t = t->next) {
        if (++seen > k_sleep_scan) {
            return cascade;
        }
        if (seen == 1 || time_before(t->expires, best)) {
            best = t->expires;
        }
    }
    return time_after(best, cascade) ? best : cascade;
}

// The next jiffy the base must process (a tv1 slot or a cascade of a higher level); false when
// no timer is queued. With `sleep`, the jiffy the thread must wake at instead: the cascades of
// the two lower higher levels are left to the catch-up of run_timers_locked(), which walks
// every cascade point it passes, when their slots' earliest timer is later. A base with a few
// timers seconds ahead then wakes for them, not every 256 jiffies to re-place them.
bool next_expiry_locked(timer_base *b, unsigned long *out, bool sleep) LUMO_REQUIRES(b->lock) {
    if (base_empty_locked(b)) {
        return false;
    }
    const unsigned long clk = b->clk;
    unsigned long best = ULONG_MAX;
    unsigned idx = clk & TVR_MASK;
    unsigned slot = next_tv1_slot_locked(b, idx);
    if (slot == TVR_SIZE) {
        slot = next_tv1_slot_locked(b, 0);
    }
    if (slot != TVR_SIZE) {
        best = (slot - idx) & TVR_MASK;
    }
    for (int level = 0; level < TVN_LEVELS; ++level) {
        uint64_t bits = b->tvn_bits[level];
        if (bits == 0) {
            continue;
        }
        const int shift = TVR_BITS + level * TVN_BITS;
        const unsigned long unit = 1UL << shift;
        const unsigned long first = (clk + unit - 1) & ~(unit - 1);
        const unsigned cur = (first >> shift) & TVN_MASK;
        unsigned long level_first = ULONG_MAX;  // the level's first cascade, from clk
        unsigned first_slot = 0;
        while (bits != 0) {
            auto s = static_cast<unsigned>(__builtin_ctzll(bits));
            bits &= bits - 1;
            unsigned long at = first + (((s - cur) & TVN_MASK) << shift);
            if (at - clk < level_first) {
                level_first = at - clk;
                first_slot = s;
            }
        }
        if (sleep && level < 2) {
            // A later slot of the level holds only later timers than the first one's.
            const unsigned long cascade = clk + level_first;
            level_first = earliest_in_slot_locked(b->tvn[level][first_slot], cascade) - clk;
        }
        best = std::min(best, level_first);
    }
    *out = clk + best;
    return true;
}

// How often a long run of callbacks asks whether its turn is over.
constexpr unsigned k_callbacks_per_turn_check = 32;

// Processes every jiffy from clk to now. Drops the lock around each callback.
void run_timers_locked(timer_base *b, unsigned long now) LUMO_REQUIRES(b->lock) {
    unsigned ran = 0;
    while (time_after_eq(now, b->clk) && !b->stop.load(std::memory_order_relaxed)) {
        if (base_empty_locked(b)) {
            b->clk = now + 1;
            return;
        }
        unsigned idx = b->clk & TVR_MASK;
        if (idx == 0) {
            int level = 0;
            while (level < TVN_LEVELS &&
                   cascade_locked(b, level, level_index(b->clk, level)) == 0) {
                ++level;
            }
        }
        if (b->tv1[idx] == nullptr) {
            // Skip to the next occupied slot or the next cascade, whichever comes first.
            unsigned next = next_tv1_slot_locked(b, idx);
            unsigned long target = b->clk + (next - idx);  // next == TVR_SIZE: the cascade
            b->clk = time_after(target, now + 1) ? now + 1 : target;
            continue;
        }
        // Move the slot to an expiry list in arming order (slots are LIFO).
        timer_list *expired = nullptr;
        for (timer_list *t = b->tv1[idx]; t != nullptr;) {
            timer_list *next = t->next;
            list_add(&expired, t);
            t = next;
        }
        b->tv1[idx] = nullptr;
        clear_bit(b->tv1_bits, idx);
        ++b->clk;
        while (expired != nullptr) {
            timer_list *t = expired;
            void (*fn)(timer_list *) = t->function;
            list_del(t);
            --b->count;
            t->running.store(b);
            b->running_timer.store(t);
            t->base.store(nullptr);
            b->lock.unlock();
            if (fn != nullptr) {
                fn(t);
            }
            if (++ran % k_callbacks_per_turn_check == 0) {
                b->turn.check();
            }
            b->lock.lock();
            b->running_timer.store(nullptr);
            b->done_seq.fetch_add(1);
            if (b->done_waiters.load() != 0) {
                linux_backend::futex_wake_all(&b->done_seq);
            }
        }
    }
}

void softirq_main(timer_base *b) {
    linux_backend::setup_thread("lumo_sirq/" + std::to_string(b->cpu), b->cpu,
                                linux_backend::thread_policy::softirq, true);
    t_own_base = b;
    b->turn.woke();
    b->lock.lock();
    while (!b->stop.load()) {
        run_timers_locked(b, jiffies());
        if (b->stop.load()) {
            break;
        }
        unsigned long next = 0;
        bool timed = next_expiry_locked(b, &next, true);
        if (timed && time_before_eq(next, jiffies())) {
            // Behind: the next jiffy is due already. Others at this priority get their turn
            // once this thread's is over; the base's lock is kept until then.
            if (b->turn.over()) {
                b->lock.unlock();
                b->turn.yield();
                b->lock.lock();
            }
            continue;
        }
        b->sleeping = true;
        b->sleep_timed = timed;
        b->sleep_until = next;
        if (b->tfd >= 0) {
            // Setting the timerfd discards an expiry left from before; a change made after
            // the lock is let go ends or extends this read.
            if (timed) {
                set_sleep_end_locked(b, next, false);
            } else {
                itimerspec off{};
                timerfd_settime(b->tfd, TFD_TIMER_ABSTIME, &off, nullptr);
            }
            b->lock.unlock();
            uint64_t expirations = 0;
            (void)!read(b->tfd, &expirations, sizeof(expirations));
            b->turn.woke();
            b->lock.lock();
            b->sleeping = false;
            continue;
        }
        uint32_t seq = b->wake_seq.load();
        b->lock.unlock();
        timespec until = linux_backend::jiffy_start(next);
        linux_backend::futex_wait(&b->wake_seq, seq, timed ? &until : nullptr);
        b->turn.woke();
        b->lock.lock();
        b->sleeping = false;
    }
    b->lock.unlock();
}

void start_thread_locked(timer_base *b) {
    b->stop.store(false);
    b->thread = std::thread(softirq_main, b);
    b->thread_running.store(true);
}

// The base of `cpu`, its thread running; created when `create` (else null when none exists).
timer_base *base_of(int cpu, bool create) {
    if (cpu < 0 || cpu >= MAX_CPUS || cpu >= linux_backend::cpu_count()) {
        return nullptr;
    }
    timer_base *b = g_bases[cpu].load();
    if (b != nullptr && b->thread_running.load()) {
        return b;
    }
    if (b == nullptr && !create) {
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_bases_mutex);
    b = g_bases[cpu].load();
    if (b == nullptr) {
        b = new timer_base;
        b->cpu = cpu;
        b->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (b->tfd < 0) {
            log_warn("lumo platform: timerfd for CPU %d: error %d; its timers wake it early", cpu,
                     errno);
        }
        {
            spin_guard g2(b->lock);
            b->clk = jiffies();
        }
        g_bases[cpu].store(b);
    }
    if (!b->thread_running.load()) {
        start_thread_locked(b);
    }
    return b;
}

// The base a timer armed by the calling thread goes on (see the head of the file).
timer_base *target_base() {
    int own = this_thread_context().cpu;
    if (own >= 0) {
        if (timer_base *b = base_of(own, true)) {
            return b;
        }
    }
    int here = linux_backend::engine_cpu(sched_getcpu());
    if (timer_base *b = base_of(here, false)) {
        return b;
    }
    for (int cpu = 0; cpu < linux_backend::cpu_count() && cpu < MAX_CPUS; ++cpu) {
        if (timer_base *b = base_of(cpu, false)) {
            return b;
        }
    }
    return base_of(here >= 0 ? here : 0, true);
}

// Locks the base the timer is queued on and returns it, or returns null (nothing locked) when
// it is not queued. The caller holds the timer's stripe lock.
timer_base *lock_timer_base(timer_list *t) LUMO_NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        timer_base *b = t->base.load();
        if (b == nullptr) {
            return nullptr;
        }
        b->lock.lock();
        if (t->base.load() == b) {
            return b;
        }
        b->lock.unlock();
    }
}

// Takes the timer off its base: 1 when it was queued, else 0. The caller holds the stripe.
int dequeue_timer(timer_list *t) LUMO_NO_THREAD_SAFETY_ANALYSIS {
    timer_base *b = lock_timer_base(t);
    if (b == nullptr) {
        return 0;
    }
    detach_locked(b, t);
    b->lock.unlock();
    return 1;
}

// The base whose callback is running the timer now, or null.
timer_base *running_base(const timer_list *t) {
    timer_base *r = t->running.load();
    return r != nullptr && r->running_timer.load() == t ? r : nullptr;
}

// Queues the timer for `expires` on `target` (or where it runs). The caller holds the stripe.
int arm_timer(timer_list *t, unsigned long expires,
              timer_base *target) LUMO_NO_THREAD_SAFETY_ANALYSIS {
    int was_pending = 0;
    timer_base *old = lock_timer_base(t);
    if (old != nullptr) {
        detach_locked(old, t);
        was_pending = 1;
    }
    if (timer_base *r = running_base(t)) {
        target = r;
    }
    if (old != target) {
        if (old != nullptr) {
            old->lock.unlock();
        }
        target->lock.lock();
    }
    t->expires = expires;
    enqueue_locked(target, t);
    target->lock.unlock();
    return was_pending;
}

}  // namespace

void timer_setup(timer_list *t, void (*fn)(timer_list *), uint32_t flags) {
    t->function = fn;
    t->flags = flags;
    t->expires = 0;
    t->next = nullptr;
    t->pprev = nullptr;
    t->base.store(nullptr);
    t->running.store(nullptr);
}

int mod_timer(timer_list *t, unsigned long expires) {
    timer_base *target = target_base();
    if (target == nullptr) {
        log_warn("lumo platform: no timer base for this CPU");
        return 0;
    }
    spin_guard g(stripe_of(t));
    return arm_timer(t, expires, target);
}

void add_timer_on(timer_list *t, int cpu) {
    timer_base *target = base_of(cpu, true);
    if (target == nullptr) {
        log_warn("lumo platform: add_timer_on: no CPU %d", cpu);
        target = target_base();
        if (target == nullptr) {
            return;
        }
    }
    spin_guard g(stripe_of(t));
    (void)arm_timer(t, t->expires, target);
}

int del_timer(timer_list *t) {
    spin_guard g(stripe_of(t));
    return dequeue_timer(t);
}

int del_timer_sync(timer_list *t) {
    int was_pending = 0;
    for (;;) {
        timer_base *r;
        uint32_t seq;
        {
            spin_guard g(stripe_of(t));
            was_pending |= dequeue_timer(t);
            r = running_base(t);
            if (r == nullptr) {
                return was_pending;
            }
            if (r == t_own_base) {
                log_warn("lumo platform: del_timer_sync from the timer's own callback");
                return was_pending;
            }
            seq = r->done_seq.load();
            r->done_waiters.fetch_add(1);
            if (r->running_timer.load() != t) {
                r->done_waiters.fetch_sub(1);
                continue;
            }
        }
        linux_backend::futex_wait(&r->done_seq, seq);
        r->done_waiters.fetch_sub(1);
    }
}

bool timer_pending(const timer_list *t) {
    return t->base.load() != nullptr;
}

}  // namespace lumo::plat

namespace lumo::plat::linux_backend {

void stop_softirq_threads() {
    // The threads are joined without g_bases_mutex: a callback may still be creating a base.
    std::vector<timer_base *> stopping;
    {
        std::lock_guard<std::mutex> g(g_bases_mutex);
        for (auto &slot : g_bases) {
            timer_base *b = slot.load();
            if (b == nullptr || !b->thread_running.load()) {
                continue;
            }
            spin_guard g2(b->lock);
            b->stop.store(true);
            wake_base_locked(b);
            stopping.push_back(b);
        }
    }
    for (timer_base *b : stopping) {
        b->thread.join();
    }
    std::lock_guard<std::mutex> g(g_bases_mutex);
    for (timer_base *b : stopping) {
        b->thread_running.store(false);
    }
}

}  // namespace lumo::plat::linux_backend
