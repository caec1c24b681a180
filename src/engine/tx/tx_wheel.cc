// Transmit wheels: allocation, the walk, the two timers and the main timer's re-arming work.
#include "engine/tx/tx_wheel.h"

#include "engine/core/trace.h"
#include "engine/tx/tx_packet.h"
#include "engine/tx/tx_transmit.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/cpu.h"

namespace lumo {

tx_wheel *wheels[LUMO_MAX_WHEELS];
int num_tx_wheels;

namespace {

std::atomic<bool> foreign_packet_warned{false};

}  // namespace

tx_wheel *allocate_wheel(int cpu, int cpu_count) LUMO_NO_THREAD_SAFETY_ANALYSIS {
    // Not visible to anyone until queued below: no lock needed to initialise.
    plat::log_debug("lumo: %s: allocating wheel for cpu %d", "allocate_wheel", cpu);
    auto *w = plat::knew<tx_wheel>(plat::GFP_KERNEL);
    if (w == nullptr) {
        return nullptr;
    }
    for (auto &slot : w->slots) {
        INIT_LIST_HEAD(&slot);
    }
    for (auto &mark : w->bookmarks) {
        INIT_LIST_HEAD(&mark);
    }
    plat::timer_setup(&w->timer, handle_tx_timer, plat::TIMER_PINNED);
    plat::timer_setup(&w->backup_timer, handle_tx_backup, plat::TIMER_PINNED);
    w->base = plat::jiffies();
    w->cur_slot = static_cast<uint32_t>(w->base % TX_WHEEL_SLOTS);
    w->cpu = cpu;
    w->backup_cpu = (cpu + 1) % cpu_count;
    plat::init_work(&w->wheel_work, tx_wheel_work);
    plat::mark_wheel_cpu(cpu);
    // Arms the main timer on the wheel's CPU for now; its first run finds the wheel empty and
    // sets the main timer 256 jiffies ahead, the backup 7 jiffies after that.
    plat::queue_work_on(cpu, &w->wheel_work);
    return w;
}

namespace {

bool is_bookmark(const tx_wheel *w, const list_head *pos) {
    return pos == &w->bookmarks[0] || pos == &w->bookmarks[1];
}

// Sends the batch, records the wheel as walked up to jiffy `walked` (slot `walked` % 256) and
// lets a waiting context take the lock. True when the lock was let go.
bool let_waiter_in(tx_wheel *w, unsigned long walked) LUMO_REQUIRES(w->lock) {
    tx_batch_finish(&w->batch);
    w->base = walked;
    w->cur_slot = static_cast<uint32_t>(walked % TX_WHEEL_SLOTS);
    return plat::cond_resched_lock(w->lock);
}

// Fires the packets of slot s, the slot of jiffy `jiffy`, that are due at `now`, in list
// order. When someone waits for the lock after a packet fired, the walk leaves a bookmark
// after it, lets the waiter in and goes on from the bookmark; another walk may have walked
// the slot meanwhile, which leaves nothing due behind the bookmark. True when the lock was let
// go: the wheel may then stand elsewhere.
bool fire_slot_locked(tx_wheel *w, uint32_t s, unsigned long jiffy, unsigned long now)
    LUMO_REQUIRES(w->lock) {
    tx_batch *batch = &w->batch;
    list_head *slot = &w->slots[s];
    list_head *next = nullptr;
    bool let_go = false;
    // The packet fired may move to another slot: take its successor first.
    for (list_head *pos = slot->next; pos != slot; pos = next) {
        next = pos->next;
        if (is_bookmark(w, pos)) {
            continue;  // another walk's place
        }
        auto *packet = lumo_list_entry(pos, tx_packet, wheel_node);
        if (next != slot && !is_bookmark(w, next)) {
            // The records of a slot are scattered: fetch the next one while this one is sent.
            const auto *ahead =
                reinterpret_cast<const char *>(lumo_list_entry(next, tx_packet, wheel_node));
            for (size_t off = 0; off < sizeof(tx_packet); off += 64) {
                __builtin_prefetch(ahead + off, 1);
            }
        }
        if (packet->wheel >= LUMO_MAX_WHEELS || wheels[packet->wheel] != w) {
            if (!foreign_packet_warned.exchange(true)) {
                LUMO_WARN(
                    true,
                    "lumo Tx: packet %u on the wheel of backup CPU %d is not its wheel's (%u)",
                    packet->discriminator, w->backup_cpu, static_cast<unsigned>(packet->wheel));
            }
        }
        if (!plat::time_before_eq(packet->expires, now)) {
            continue;
        }
        if (tx_batch_full(batch)) {
            tx_batch_finish(batch);
        }
        w->fire_slot = s;
        tx_trigger(packet, 1, batch);
        if (next == slot || !plat::spin_needbreak(w->lock)) {
            continue;
        }
        // A walker holds at most one bookmark, and at most two walk at once; should both be
        // taken all the same, the waiter gets its turn at the end of the slot.
        list_head *mark = nullptr;
        for (list_head &m : w->bookmarks) {
            if (mark == nullptr && list_empty(&m)) {
                mark = &m;
            }
        }
        if (mark == nullptr) {
            continue;
        }
        list_add_tail(mark, next);  // just before `next`: where this walk stands
        // The slot counts as not walked yet: installations keep off it (it is `fire_slot`),
        // and another walk fires what is still due here.
        const bool released = let_waiter_in(w, jiffy - 1);
        let_go = let_go || released;
        next = mark->next;
        list_del_init(mark);
        if (w->stopping.load(std::memory_order_relaxed)) {
            break;
        }
    }
    return let_go;
}

// The slots still to walk for `now`: at most one revolution.
unsigned long slots_due(const tx_wheel *w, unsigned long now) LUMO_REQUIRES(w->lock) {
    if (!plat::time_after(now, w->base)) {
        return 0;
    }
    const unsigned long n = now - w->base;
    return n > TX_WHEEL_SLOTS ? TX_WHEEL_SLOTS : n;
}

// Packets of a slot whose due passes are looked up; a longer slot counts as due at its next
// pass. Bounds the look-ahead of a walk on a crowded wheel, where the next slot is due anyway.
constexpr unsigned SLOT_LOOKAHEAD = 8;

// The first pass over `slot`, at or after jiffy `pass`, at which a packet of it is due: a
// packet due at e fires on the first pass at or after e, and passes come every 256 jiffies.
unsigned long slot_due(const tx_wheel *w, list_head *slot, unsigned long pass)
    LUMO_REQUIRES(w->lock) {
    unsigned long best = 0;
    unsigned seen = 0;
    for (list_head *pos = slot->next; pos != slot; pos = pos->next) {
        if (is_bookmark(w, pos)) {
            continue;
        }
        if (++seen > SLOT_LOOKAHEAD) {
            return pass;
        }
        const unsigned long e = lumo_list_entry(pos, tx_packet, wheel_node)->expires;
        if (!plat::time_after(e, pass)) {
            return pass;
        }
        const unsigned long revolutions = (e - pass + TX_WHEEL_SLOTS - 1) / TX_WHEEL_SLOTS;
        const unsigned long due = pass + revolutions * TX_WHEEL_SLOTS;
        if (seen == 1 || plat::time_before(due, best)) {
            best = due;
        }
    }
    return seen == 0 ? pass : best;
}

}  // namespace

unsigned long advance_tx_wheel(tx_wheel *w) {
    const unsigned long now = plat::jiffies();
    tx_batch *batch = &w->batch;
    batch->now = now;
    unsigned long n = slots_due(w, now);
    uint32_t s = w->cur_slot;
    for (unsigned long i = 0; i < n; ++i) {
        s = (s + 1) % TX_WHEEL_SLOTS;
        const unsigned long jiffy = now - (n - i - 1);
        bool let_go = fire_slot_locked(w, s, jiffy, now);
        if (w->stopping.load(std::memory_order_relaxed)) {
            return now + TX_WHEEL_SLOTS;
        }
        if (let_go && w->base == jiffy - 1) {
            // Nobody walked on meanwhile: the slot is done.
            w->base = jiffy;
            w->cur_slot = s;
        }
        if (!let_go && i + 1 < n && plat::spin_needbreak(w->lock)) {
            // Someone waits for the lock (an installation, a deletion, the backup timer) and
            // no packet of this slot gave them a turn: let them in between the slots.
            let_go = let_waiter_in(w, jiffy);
            if (let_go && w->stopping.load(std::memory_order_relaxed)) {
                return now + TX_WHEEL_SLOTS;
            }
        }
        if (let_go) {
            // The walk goes on from where the wheel stands, which another walk may have moved.
            n = slots_due(w, now);
            s = w->cur_slot;
            i = static_cast<unsigned long>(-1);
        }
    }
    tx_batch_finish(batch);
    if (!plat::time_before(now, w->base)) {
        w->base = now;
        w->cur_slot = static_cast<uint32_t>(now % TX_WHEEL_SLOTS);
    }
    // The first pass that finds a packet due. A slot holds packets of several revolutions:
    // a wheel whose packets are due revolutions ahead sleeps until then, not until the next
    // occupied slot.
    bool occupied = false;
    unsigned long best = 0;
    for (unsigned k = 1; k <= TX_WHEEL_SLOTS; ++k) {
        const unsigned long pass = w->base + k;
        if (occupied && !plat::time_before(pass, best)) {
            break;
        }
        list_head *slot = &w->slots[(w->cur_slot + k) % TX_WHEEL_SLOTS];
        if (list_empty(slot)) {
            continue;
        }
        const unsigned long due = slot_due(w, slot, pass);
        if (!occupied || plat::time_before(due, best)) {
            best = due;
            occupied = true;
        }
    }
    return occupied ? best : w->base + TX_WHEEL_SLOTS;
}

void handle_tx_timer(plat::timer_list *t) {
    tx_wheel *w = lumo_container_of(t, tx_wheel, timer);
    plat::spin_guard guard(w->lock);
    // An installation or deletion waiting for the lock goes first: back-to-back walks of a
    // wheel that is behind would otherwise keep it out.
    (void)plat::cond_resched_lock(w->lock);
    if (w->stopping.load(std::memory_order_relaxed)) {
        return;
    }
    // The timer moved (its CPU went offline, for example): re-arming follows it.
    const int current = plat::smp_processor_id();
    if (current != w->cpu && w->cpu != -1) {
        LUMO_LOG(1, "lumo Tx: lumo timer changed CPU: previous=%d, current=%d", w->cpu, current);
    }
    w->cpu = current;
    const unsigned long next = advance_tx_wheel(w);
    // A long walk lets waiters in between slots; the wheel may have been stopped meanwhile.
    if (!w->stopping.load(std::memory_order_relaxed)) {
        plat::mod_timer(&w->timer, next);
        // The backup goes straight onto its CPU's timer base: no work item, no wake-up of
        // that CPU unless the backup comes due before whatever it sleeps until. Every arming
        // of the backup happens under the wheel's lock, so its expiry is written here, with
        // the timer off every base.
        // A walk that outlasted the next pass returns a jiffy already gone: the main timer
        // then fires at once, and the backup follows that firing, not the gone jiffy. Else it
        // would come due at once and walk this wheel from the backup CPU while the main timer
        // is busy rather than held off.
        const unsigned long now = plat::jiffies();
        const unsigned long fires = plat::time_before(next, now) ? now : next;
        plat::del_timer(&w->backup_timer);
        w->backup_timer.expires = fires + TX_BACKUP_DELAY_JIFFIES;
        plat::add_timer_on(&w->backup_timer, w->backup_cpu);
    }
}

void handle_tx_backup(plat::timer_list *t) {
    tx_wheel *w = lumo_container_of(t, tx_wheel, backup_timer);
    // The main timer or an installation is at work: skip this turn. The main timer's next
    // run re-arms the backup.
    if (!w->lock.trylock()) {
        return;
    }
    if (!w->stopping.load(std::memory_order_relaxed)) {
        const unsigned long next = advance_tx_wheel(w);
        if (!w->stopping.load(std::memory_order_relaxed)) {
            plat::mod_timer(&w->backup_timer, next);
        }
    }
    w->lock.unlock();
}

void tx_wheel_work(plat::work_struct *work) {
    tx_wheel *w = lumo_container_of(work, tx_wheel, wheel_work);
    if (!w->stopping.load(std::memory_order_relaxed)) {
        plat::mod_timer(&w->timer, plat::jiffies());
    }
}

void free_wheel(tx_wheel *w) {
    plat::spin_guard_bh guard(w->lock);
    w->stopping.store(true, std::memory_order_relaxed);
    plat::del_timer(&w->timer);
    plat::del_timer(&w->backup_timer);
}

void release_wheel(tx_wheel *w) {
    // A work item that checked `stopping` before it was set may still arm a timer: the work
    // is waited for first, then the timers, whose callbacks no longer re-arm or queue.
    plat::cancel_work_sync(&w->wheel_work);
    plat::del_timer_sync(&w->timer);
    plat::del_timer_sync(&w->backup_timer);
    bool occupied = false;
    for (auto &slot : w->slots) {
        occupied = occupied || !list_empty(&slot);
    }
    LUMO_WARN(occupied, "lumo Tx: releasing a wheel (backup CPU %d) with packets on it",
              w->backup_cpu);
    plat::kdelete(w);
}

void lumo_release_wheels() {
    for (auto &w : wheels) {
        if (w != nullptr) {
            free_wheel(w);
            release_wheel(w);
            w = nullptr;
        }
    }
    num_tx_wheels = 0;
}

}  // namespace lumo
