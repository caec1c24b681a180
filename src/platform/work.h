// Work items run in process context (may sleep) on per-CPU workers or an unbound pool.
//
// A work item is queued at most once at a time: queueing a pending item does nothing and
// returns false. A running item may queue itself again. cancel_*_sync() dequeue the item and
// wait until it no longer runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/timer.h"

namespace lumo::plat {

struct work_struct {
    void (*func)(work_struct *) = nullptr;
    // Owned by the backend.
    std::atomic<uint32_t> state{0};
    work_struct *next = nullptr;
    int cpu = -1;
};

struct delayed_work {
    work_struct work;
    timer_list timer;  // queues `work` when it expires
    int cpu = -1;      // CPU to queue on; -1 for the unbound pool
};

inline constexpr int WORK_CPU_UNBOUND = -1;

void init_work(work_struct *w, void (*fn)(work_struct *));
void init_delayed_work(delayed_work *dw, void (*fn)(work_struct *));

bool queue_work_on(int cpu, work_struct *w);
bool queue_work(work_struct *w);  // unbound pool
// Queues the work after `delay` jiffies (0: now). false when already pending.
bool queue_delayed_work(delayed_work *dw, unsigned long delay);
// Queues, or moves the pending timer to, `delay` jiffies from now. true when it was pending.
bool mod_delayed_work(delayed_work *dw, unsigned long delay);
bool cancel_work_sync(work_struct *w);
bool cancel_delayed_work(delayed_work *dw);  // does not wait for a running item
bool cancel_delayed_work_sync(delayed_work *dw);
[[nodiscard]] bool work_pending(const work_struct *w);
[[nodiscard]] bool delayed_work_pending(const delayed_work *dw);

inline delayed_work *to_delayed_work(work_struct *w) {
    return lumo_container_of(w, delayed_work, work);
}

}  // namespace lumo::plat
