// Transmit wheels: one per CPU chosen at start, each clocking the transmissions of its packets.
//
// A wheel has 256 slots of one jiffy. A packet due at jiffy t sits on slot t % 256, so a slot
// can hold packets of several revolutions; the walk fires only those whose due time has come.
// The main timer, pinned to the wheel's CPU, wakes at the first pass of a slot that finds a
// packet due (256 jiffies ahead when the wheel is empty), walks every slot that came due since
// the last walk and fires the due packets. A backup timer, pinned to the next CPU, follows 7
// jiffies behind the main timer and walks the wheel itself when the main timer is late. Pinned
// timers run on the CPU that armed them: the main timer is re-armed by its callback or by a
// work item queued on its CPU; the backup by its callback, or by the main timer's callback
// straight onto the backup CPU's timer base (add_timer_on), both under the wheel's lock.
//
// Locking: the wheel's `lock` guards the slots, `base`, `cur_slot`, `fire_slot`, the batch and
// every walk, so every transmission from a wheel happens under it; a walk sends its batch
// before it lets go of the lock. The timers take it in softirq context
// (the backup only tries); process-context users take it with bottom halves disabled.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/list.h"
#include "engine/core/locks.h"
#include "engine/tx/tx_batch.h"
#include "platform/annotations.h"
#include "platform/lock.h"
#include "platform/timer.h"
#include "platform/work.h"

namespace lumo {

inline constexpr int LUMO_MAX_WHEELS = 16;
inline constexpr unsigned TX_WHEEL_SLOTS = 256;
inline constexpr unsigned long TX_BACKUP_DELAY_JIFFIES = 7;

struct tx_wheel {
    unsigned long base LUMO_GUARDED_BY(lock);  // jiffies up to which the wheel was walked
    uint32_t cur_slot LUMO_GUARDED_BY(lock);   // base % 256
    uint32_t fire_slot LUMO_GUARDED_BY(lock);  // slot whose packets were last fired
    int cpu LUMO_GUARDED_BY(lock);             // CPU of the main timer; follows it if it moves
    int backup_cpu;                            // (wheel CPU + 1) % CPU count; fixed
    plat::timer_list timer;                    // main timer: handle_tx_timer
    plat::timer_list backup_timer;             // backup timer: handle_tx_backup; armed under lock
    plat::work_struct wheel_work;              // arms `timer` on `cpu`
    plat::spinlock_t lock{LOCK_RANK_WHEEL, "&w->lock"};
    list_head slots[TX_WHEEL_SLOTS];  // tx_packet.wheel_node
    // Place-holders a walk leaves in a slot's list while it lets the lock go in the middle of
    // the slot; one per walker that can be in a walk at once (the main and the backup timer).
    // Unlinked (empty) when not in use; every walk steps over them.
    list_head bookmarks[2];
    tx_batch batch LUMO_GUARDED_BY(lock);  // the sends of the walk under way; empty between walks
    // Set under `lock` when the wheel is being released: nothing re-arms or queues any more.
    std::atomic<bool> stopping;
};

// The wheel of each chosen CPU, by CPU number; filled at start, fixed afterwards.
extern tx_wheel *wheels[LUMO_MAX_WHEELS];
extern int num_tx_wheels;  // non-empty slots of wheels

// Allocates, initialises and starts the wheel of CPU `cpu`; `cpu_count` places its backup CPU.
// Process context. nullptr when memory is short.
[[nodiscard]] tx_wheel *allocate_wheel(int cpu, int cpu_count);
// Stops both timers (without waiting) under the wheel's lock; nothing re-arms them afterwards.
void free_wheel(tx_wheel *w);
// Releases a wheel stopped by free_wheel(): waits for its timers and work and frees it.
// Process context, without the wheel's lock. Its slots must be empty.
void release_wheel(tx_wheel *w);
// free_wheel() and release_wheel() for every wheel; empties `wheels`.
void lumo_release_wheels();

// Walks the wheel up to the current jiffy, firing the due packets, and returns the jiffy at
// which it next needs attention: the first slot pass that finds a packet due (a slot of more
// than a few packets counts as due at its next pass), or 256 jiffies on when it is empty. When
// another context waits for the lock, between two slots or after any packet fired inside one,
// the walk sends its batch, records in `base` and `cur_slot` how far it has come and lets the
// lock go for a moment (a wheel that is behind must not keep installations out; a slot of a
// saturated wheel takes milliseconds). Inside a slot a bookmark keeps its place in the list. It
// then goes on from wherever the wheel stands. It returns early when the wheel was stopped
// meanwhile.
[[nodiscard]] unsigned long advance_tx_wheel(tx_wheel *w) LUMO_REQUIRES(w->lock);

void handle_tx_timer(plat::timer_list *t);
void handle_tx_backup(plat::timer_list *t);
void tx_wheel_work(plat::work_struct *work);

}  // namespace lumo
