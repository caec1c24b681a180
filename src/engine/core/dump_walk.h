// The resumable walk of a VRF's session or packet list that every dump buffer makes.
//
// A dump fills one buffer per call and holds no lock between calls, so the walk keeps its place
// in two numbers of the dump's cursor slots: the position and the generation. Each entry of the
// list has `Steps` records (a session of the sync dump has two: its packet change and its sync
// record; a packet has one), and the position counts records: entry position / Steps, record
// position % Steps. Any deletion raises the list's generation; a walk that finds another
// generation than its snapshot starts again from 0 (the agent sees some records twice, never
// misses one). The list's cursor remembers the entry where the last buffer filled up, so a walk
// resumed later starts there instead of stepping over every earlier entry: without it a dump of
// n entries would cost n^2 / 2 steps under the list's lock, which the receive path takes for
// every packet.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/list.h"
#include "engine/core/trace.h"
#include "platform/lock.h"
#include "platform/skbuff.h"

namespace lumo {

// One record of an entry: 0 when it is put (or there is nothing to put), non-zero when the
// buffer is full. Called with the walk's list lock and the entry's lock held.
template <typename Entry>
using dump_fill_fn = int (*)(plat::sk_buff *skb, Entry *entry, uint32_t portid, uint32_t seq,
                             uint32_t flags, uint8_t periodic);

// What one walk puts, and where it resumes.
struct dump_walk_request {
    plat::sk_buff *skb;
    long *position;  // records already put by earlier buffers
    long *gen;       // the generation `position` refers to
    uint32_t portid;
    uint32_t seq;
    uint32_t discriminator;  // 0: every entry; else only the entry with it
    uint32_t flags;
    uint8_t periodic;
    const char *name;  // the dump, for the trace lines
};

// The list walked and how its trace lines read ("lumo Rx (%u): ...").
struct dump_walk_list {
    const char *side;       // "Rx" or "Tx"
    const char *list_name;  // "rx" or "tx"
    plat::spinlock_t &lock;
    list_head *head;
    list_cursor *cursor;
    const std::atomic<uint32_t> &gen;
};

// Walks the list under its lock from the request's position on and, per entry under the
// entry's lock, puts each record of `fills` not yet put (a null fill puts nothing but counts).
// 0 at the end of the list (the position is then 0 again for a walk of every entry), -1 when
// the buffer is full: the position then names the record that did not fit and the cursor its
// entry. Process context; the caller holds no lock.
template <typename Entry, int Steps>
[[nodiscard]] int lumo_dump_walk(const dump_walk_list &l, const dump_walk_request &r,
                                 const dump_fill_fn<Entry> (&fills)[Steps],
                                 const char *const (&fill_names)[Steps]) {
    const uint32_t d = r.discriminator;
    long *position = r.position;
    LUMO_TRACE(2, d, "lumo %s (%u): Entering %s %ld %ld %u %u, %u %x", l.side, d, r.name, *position,
               *r.gen, r.portid, r.seq, d, r.flags);
    int result = 0;
    {
        plat::spin_guard_bh guard(l.lock);
        const long gen = static_cast<int32_t>(l.gen.load(std::memory_order_relaxed));
        if (gen != *r.gen) {
            *r.gen = gen;
            *position = 0;
        }
        LUMO_TRACE(2, d, "lumo %s (%u): Dumping %s, starting at %ld", l.side, d, l.list_name,
                   *position);
        long i = 0;
        list_head *pos = list_cursor_start(*l.cursor, l.head, *position / Steps, &i);
        for (; pos != l.head && result == 0; pos = pos->next, ++i) {
            auto *entry = lumo_list_entry(pos, Entry, list);
            LUMO_TRACE(2, d, "lumo %s (%u): Searching to restart point %ld %ld", l.side, d, i,
                       *position);
            if (i < *position / Steps) {
                continue;  // its records went out in an earlier buffer
            }
            if (d != 0 && entry->discriminator != d) {
                LUMO_TRACE(2, d, "lumo %s (%u): Skipping %u", l.side, d, entry->discriminator);
                *position += Steps;
                continue;
            }
            plat::spin_guard_bh entry_guard(entry->lock);
            for (long step = *position % Steps; step < Steps; ++step) {
                if (fills[step] != nullptr) {
                    LUMO_TRACE(2, d, "lumo %s (%u): Filling %s %u (%ld)", l.side, d,
                               fill_names[step], entry->discriminator, *position);
                    if (fills[step](r.skb, entry, r.portid, r.seq, r.flags, r.periodic) != 0) {
                        LUMO_TRACE(2, d, "lumo %s (%u): skb full", l.side, d);
                        *l.cursor = {pos, i};
                        result = -1;
                        break;
                    }
                }
                *position += 1;
            }
        }
        if (result == 0 && d == 0) {
            *position = 0;
        }
    }
    LUMO_TRACE(2, d, "lumo %s (%u): Returning %d", l.side, d, result);
    return result;
}

}  // namespace lumo
