// Transmit statistics records, sync records and the restartable walk over a VRF's packets.
#include "engine/tx/tx_stats.h"

#include <cstring>

#include "engine/core/dump_walk.h"
#include "engine/core/params.h"
#include "engine/core/time.h"
#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "engine/shm/nwp.h"
#include "platform/clock.h"
#include "platform/netlink.h"

namespace lumo {

namespace {

// A group with a single transmission still holds the sentinel, because record_interval_stats
// returns before touching min at count 1, so it reads as 0 here.
[[nodiscard]] uint32_t interval_min(const lumo_tx_interval_stats &s) {
    return s.min == TX_STATS_MIN_NONE ? 0 : s.min;
}

// The first transmission after a reset is counted but has no interval.
[[nodiscard]] uint32_t interval_mean(const lumo_tx_interval_stats &s) {
    // The first transmission adds nothing to sum, so the divisor is one less than count: 4
    // transmissions 100000 us apart give 300000 / 3 = 100000. The test also keeps count 1 from
    // dividing by zero.
    return static_cast<uint32_t>(s.count >= 2 ? s.sum / (s.count - 1) : s.sum);
}

// last_tx_jiffies must stay: schedule_packet_at computes the next due time from it and takes 0 as
// never sent, so clearing it here would shift the packet's cadence.
void clear_packet_stats_locked(tx_packet *packet) LUMO_REQUIRES(packet->lock) {
    reset_interval_stats(&packet->stats);
    packet->tx_errors = 0;
    packet->no_data = 0;
    packet->too_short = 0;
    packet->too_short_to_modify = 0;
    packet->latched = 0;
    packet->last_tx = {};
}

// The clearing operations (not a dump's GET_STATS_CLEAR) re-export what they cleared.
void clear_and_export_locked(tx_packet *packet) LUMO_REQUIRES(packet->lock) {
    clear_packet_stats_locked(packet);
    // Without this the shared entry would show the old counts until the next export. The write
    // takes lumo_nacre_lock inside the packet's lock, so that order must hold everywhere.
    if (toggle_BfdShmemStats_enabled) {
        write_nacre_tx_stats(packet);
    }
}

}  // namespace

void make_tx_stats(const tx_packet *packet, lumo_tx_stats *out, uint8_t periodic) {
    *out = {};
    const lumo_tx_interval_stats &s = packet->stats;
    const lumo_tx_interval_stats &p = packet->periodic_stats;
    out->discriminator = packet->discriminator;
    out->interval_min = interval_min(s);
    out->interval_mean = interval_mean(s);
    out->interval_max = s.max;
    // last_tx comes from the raw clock, whereas seconds and nanoseconds below are wall-clock time,
    // so subtracting one from the other gives no age.
    out->last_tx_sec = static_cast<uint32_t>(packet->last_tx.sec);
    out->last_tx_nsec = static_cast<uint32_t>(packet->last_tx.nsec);
    out->count = s.count;
    out->tx_errors = packet->tx_errors;
    out->no_data = packet->no_data;
    out->too_short = packet->too_short;
    out->too_short_to_modify = packet->too_short_to_modify;
    out->latched = packet->latched;
    // The size is that of the record's array, so the bucket arrays of the packet and the record
    // must keep the same layout.
    std::memcpy(out->buckets, s.buckets, sizeof(out->buckets));
    out->periodic_count = p.count;
    out->periodic_interval_min = interval_min(p);
    out->periodic_interval_mean = interval_mean(p);
    out->periodic_interval_max = p.max;
    std::memcpy(out->periodic_buckets, p.buckets, sizeof(out->periodic_buckets));
    const uint64_t now_ns = plat::ktime_get_real_ns();
    out->seconds = now_ns / NSEC_PER_SEC;
    out->nanoseconds = now_ns % NSEC_PER_SEC;
    out->periodic = periodic;
}

int fill_tx_sync(plat::sk_buff *skb, tx_packet *packet, uint32_t portid, uint32_t seq,
                 uint32_t /*flags*/, uint8_t /*periodic*/) {
    lumo_nlmsghdr *nlh =
        plat::nlmsg_put(skb, portid, seq, LUMO_MSG_TX_SYNC, sizeof(lumo_tx_sync_record), 0);
    if (nlh == nullptr) {
        return -1;
    }
    const lumo_tx_sync_record record{packet->discriminator};
    std::memcpy(plat::nlmsg_data(nlh), &record, sizeof(record));
    return 0;
}

int fill_tx_stats(plat::sk_buff *skb, tx_packet *packet, uint32_t portid, uint32_t seq,
                  uint32_t flags, uint8_t periodic) LUMO_NO_THREAD_SAFETY_ANALYSIS {
    // Without a record nothing can fail to fit, so a request with both flags clears the packet
    // even when the buffer is full.
    if ((flags & GET_STATS_NO_RECORDS) == 0) {
        lumo_nlmsghdr *nlh =
            plat::nlmsg_put(skb, portid, seq, LUMO_MSG_TX_STATS, sizeof(lumo_tx_stats), 0);
        if (nlh == nullptr) {
            return -1;
        }
        lumo_tx_stats record;
        make_tx_stats(packet, &record, periodic);
        std::memcpy(plat::nlmsg_data(nlh), &record, sizeof(record));
    }
    // Clearing follows the copy, so the record carries the values being wiped. Both happen under
    // one hold of the packet's lock, and no transmission is lost in between.
    if ((flags & GET_STATS_CLEAR) != 0) {
        clear_packet_stats_locked(packet);
    }
    // Independent of the clear above: a periodic dump restarts only its own group, and the
    // cumulative one runs on.
    if (periodic != 0) {
        reset_interval_stats(&packet->periodic_stats);
    }
    return 0;
}

namespace {

// The walk of the VRF's packets: per packet its record of `fill`.
int dump_tx(lumo_vrf *vrf, const dump_walk_request &r, dump_fill_fn<tx_packet> fill) {
    static constexpr const char *FILL_NAMES[1] = {"packet"};
    const dump_fill_fn<tx_packet> fills[1] = {fill};
    // The cursor belongs to the VRF, and lumo_tx_clear resets it under this same tx_lock before it
    // unlinks packets.
    const dump_walk_list packets{"Tx",       "tx", tx_lock, &vrf->tx_packets, &vrf->tx_cursor,
                                 vrf->tx_gen};
    return lumo_dump_walk<tx_packet, 1>(packets, r, fills, FILL_NAMES);
}

}  // namespace

int lumo_tx_sync(lumo_vrf *vrf, plat::sk_buff *skb, long * /*first*/, long *position, long *gen,
                 uint32_t portid, uint32_t seq, uint32_t discriminator, uint32_t flags,
                 uint8_t periodic) {
    // fill_tx_sync ignores flags and periodic, so a sync dump leaves the statistics untouched
    // whatever the request carries.
    return dump_tx(vrf,
                   {skb, position, gen, portid, seq, discriminator, flags, periodic, "tx_sync"},
                   fill_tx_sync);
}

int lumo_tx_get_stats(lumo_vrf *vrf, plat::sk_buff *skb, long * /*first*/, long *position,
                      long *gen, uint32_t portid, uint32_t seq, uint32_t discriminator,
                      uint32_t flags, uint8_t periodic) {
    return dump_tx(
        vrf, {skb, position, gen, portid, seq, discriminator, flags, periodic, "tx_get_stats"},
        fill_tx_stats);
}

// seq comes before portid here but after it in fill_tx_stats; both are uint32_t, so the compiler
// won't notice a swap.
int lumo_tx_get_stats_single(lumo_vrf * /*vrf*/, plat::sk_buff *skb, uint32_t seq, uint32_t portid,
                             uint32_t discriminator, uint32_t flags, uint8_t /*periodic*/) {
    plat::spin_guard_bh guard(tx_lock);
    tx_packet *packet = find_packet_locked(discriminator);
    if (packet != nullptr) {
        // References are dropped under tx_lock, so the packet found stays valid while that lock is
        // held. The packet's lock nests inside it, as in lumo_tx_clear.
        plat::spin_guard_bh packet_guard(packet->lock);
        (void)fill_tx_stats(skb, packet, portid, seq, flags, 0);
    }
    return 0;
}

void clear_all_tx_stats(lumo_vrf *vrf) {
    plat::spin_guard_bh guard(tx_lock);
    for (list_head *pos = vrf->tx_packets.next; pos != &vrf->tx_packets; pos = pos->next) {
        auto *packet = lumo_list_entry(pos, tx_packet, list);
        // Taken per packet, so a transmission waits for the clearing of its own packet at most,
        // not for the whole list.
        plat::spin_guard_bh packet_guard(packet->lock);
        clear_and_export_locked(packet);
    }
}

void clear_tx_stats_by_disc(lumo_vrf * /*vrf*/, uint32_t discriminator) {
    plat::spin_guard_bh guard(tx_lock);
    tx_packet *packet = find_packet_locked(discriminator);
    if (packet != nullptr) {
        plat::spin_guard_bh packet_guard(packet->lock);
        clear_and_export_locked(packet);
    }
}

void write_nacre_tx_stats(const tx_packet *packet) {
    lumo_tx_stats entry;
    make_tx_stats(packet, &entry, 0);
    int status;
    {
        // The record is built beforehand, which keeps the shared lock's hold down to the write
        // itself.
        plat::spin_guard_bh guard(lumo_nacre_lock);
        status = nwp_write_tx_entry(&nwp, &entry);
    }
    if (status != 0) {
        LUMO_TRACE(2, entry.discriminator, "lumo Tx (%u): Unable to save tx stats due to %d",
                   entry.discriminator, status);
    }
}

}  // namespace lumo
