// Receive statistics records, sync records and the restartable walk over a VRF's sessions.
#include "engine/rx/rx_stats.h"

#include <cstring>

#include "engine/core/dump_walk.h"
#include "engine/core/params.h"
#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "engine/shm/nwp.h"
#include "platform/clock.h"
#include "platform/netlink.h"

namespace lumo {

namespace {

// Turns the counters a session gathers on receive into fixed records, and puts these into netlink
// buffers or the shared-memory table. Both dumps go through dump_rx, which gives lumo_dump_walk
// the VRF's list, lock, cursor and generation together with the fill functions to run per session.
// make_rx_stats builds the netlink record and the shared-memory entry alike, so the two agree in
// layout and rounding. Lookups and walks take rx_lock first and the session's lock inside it;
// lumo_nacre_lock comes last, around the table write alone.
constexpr uint32_t NONE_RECORDED = 0xFFFFFFFFu;

// A minimum still at the sentinel is reported as 0, so a reader does not see 4294967295 as an
// interval.
[[nodiscard]] uint32_t interval_min(const lumo_interval_stats &s) {
    return s.min == NONE_RECORDED ? 0 : s.min;
}

// sum covers count - 1 intervals.
[[nodiscard]] uint32_t interval_avg(const lumo_interval_stats &s) {
    // Five packets bound four intervals: a sum of 400000 gives 100000. With a count of 0 or 1 the
    // sum is returned as it is, which avoids dividing by zero at 1 and the unsigned wrap of count
    // - 1 at 0.
    return static_cast<uint32_t>(s.count > 1 ? s.sum / (s.count - 1) : s.sum);
}

// 16 ns ticks to microseconds, truncated.
[[nodiscard]] uint32_t ticks_to_us(uint64_t ticks) {
    // Multiplying before dividing keeps the precision: 100 ticks are 1600 ns and give 1, while 62
    // ticks are 992 ns and give 0.
    return static_cast<uint32_t>(ticks * LUMO_DELAY_TICK_NS / 1000);
}

// Unlike the interval average this divides by the full count, as a delay belongs to one packet and
// not to a pair. The mean is taken in ticks and then converted: a sum of 1000 over 4 packets is
// 250 ticks, or 4 us.
[[nodiscard]] uint32_t delay_avg(const lumo_delay_stats &s) {
    return s.count != 0 ? ticks_to_us(static_cast<uint32_t>(s.sum / s.count)) : ticks_to_us(s.sum);
}

// Shared by the dump's GET_STATS_CLEAR and the clearing operations. It leaves the period groups
// alone, so a clear does not cut short what the next periodic report covers.
void clear_session_stats_locked(lumo_session *s) LUMO_REQUIRES(s->lock) {
    clear_interval_stats(&s->interval_stats);
    clear_delay_stats(&s->delay_stats);
    s->auth_failures = 0;
    s->passed_up = 0;
    s->auth_type_mismatches = 0;
    s->copy_failures = 0;
    s->expand_failures = 0;
    s->timeouts = 0;
    s->last_rx = {};
    s->last_change = {};
}

// The clearing operations (not a dump's GET_STATS_CLEAR) re-export what they cleared.
void clear_and_export_locked(lumo_session *s) LUMO_REQUIRES(s->lock) {
    clear_session_stats_locked(s);
    // Exported under the same hold of the session's lock, so the table entry shows the cleared
    // values with no packet counted in between.
    if (toggle_BfdShmemStats_enabled) {
        write_nacre_rx_stats(s);
    }
}

}  // namespace

// Only reads the session; the caller's lock keeps the groups and counters consistent with each
// other while they are copied.
void make_rx_stats(const lumo_session *s, lumo_rx_stats *out, uint8_t periodic) {
    *out = {};
    out->discriminator = s->discriminator;
    out->interval_min = interval_min(s->interval_stats);
    out->interval_avg = interval_avg(s->interval_stats);
    out->interval_max = s->interval_stats.max;
    // The session's two times are narrowed to 32 bits here, whereas the record's own time further
    // down is widened to 64.
    out->last_rx_sec = static_cast<uint32_t>(s->last_rx.sec);
    out->last_rx_nsec = static_cast<uint32_t>(s->last_rx.nsec);
    out->last_change_sec = static_cast<uint32_t>(s->last_change.sec);
    out->last_change_nsec = static_cast<uint32_t>(s->last_change.nsec);
    // The packet total is the interval group's own count, so it is reset together with that group
    // and not separately.
    out->packets = s->interval_stats.count;
    out->auth_failures = s->auth_failures;
    out->passed_up = s->passed_up;
    out->auth_type_mismatches = s->auth_type_mismatches;
    out->copy_failures = s->copy_failures;
    out->expand_failures = s->expand_failures;
    out->timeouts = s->timeouts;
    out->period_packets = s->period_interval_stats.count;
    out->period_interval_min = interval_min(s->period_interval_stats);
    out->period_interval_avg = interval_avg(s->period_interval_stats);
    out->period_interval_max = s->period_interval_stats.max;
    // A minimum with nothing recorded is converted too (LUMO_RX_DELAY_MIN_NONE_US).
    out->delay_min = ticks_to_us(s->delay_stats.min);
    out->delay_avg = delay_avg(s->delay_stats);
    out->delay_max = ticks_to_us(s->delay_stats.max);
    out->delay_last = ticks_to_us(s->delay_stats.last);
    out->period_delay_min = ticks_to_us(s->period_delay_stats.min);
    out->period_delay_avg = delay_avg(s->period_delay_stats);
    out->period_delay_max = ticks_to_us(s->period_delay_stats.max);
    const lumo_time now = lumo_time_of_ns(plat::ktime_get_real_ns());
    out->seconds = static_cast<int64_t>(now.sec);
    out->nanoseconds = static_cast<int64_t>(now.nsec);
    out->periodic = periodic;
}

int fill_packet_change(plat::sk_buff *skb, lumo_session *s, uint32_t portid, uint32_t seq,
                       uint32_t /*flags*/, uint8_t /*periodic*/) {
    // Returning 0 without a record counts as done, so a session with no stored frame does not stop
    // the dump.
    if (s->packet_len == 0) {
        return 0;
    }
    if (s->packet_len > LUMO_MAX_MESSAGE) {
        return -1;  // never fits a buffer; the driver ends the dump with an error
    }
    const auto frame_len = static_cast<uint32_t>(s->packet_len);
    // The space for prefix and frame is reserved in one piece. When it does not fit, nothing of
    // the session has changed and the same record can be put into the next buffer.
    lumo_nlmsghdr *nlh = plat::nlmsg_put(skb, portid, seq, LUMO_MSG_PACKET_CHANGE,
                                         sizeof(lumo_packet_change) + frame_len, 0);
    if (nlh == nullptr) {
        return -1;
    }
    const lumo_packet_change prefix{s->discriminator, s->ifindex,    s->member_ifindex,
                                    s->l3_offset,     s->bfd_offset, frame_len};
    auto *payload = static_cast<unsigned char *>(plat::nlmsg_data(nlh));
    std::memcpy(payload, &prefix, sizeof(prefix));
    // The frame follows the prefix without a gap; frame_len in the prefix tells the reader where
    // it ends.
    std::memcpy(payload + sizeof(prefix), s->packet, frame_len);
    return 0;
}

int fill_rx_sync(plat::sk_buff *skb, lumo_session *s, uint32_t portid, uint32_t seq,
                 uint32_t /*flags*/, uint8_t /*periodic*/) {
    if (s->fail_skb == nullptr) {
        LUMO_LOG(1, "lumo Rx: No fail_skb for %u in fill_rx_sync", s->discriminator);
        return 0;
    }
    lumo_nlmsghdr *nlh =
        plat::nlmsg_put(skb, portid, seq, LUMO_MSG_RX_SYNC, sizeof(lumo_rx_sync_record), 0);
    if (nlh == nullptr) {
        return -1;
    }
    // Any nonzero timer_enabled is sent as 1, so the record carries a plain flag.
    const lumo_rx_sync_record record{s->discriminator, s->timer_enabled != 0 ? 1u : 0u};
    std::memcpy(plat::nlmsg_data(nlh), &record, sizeof(record));
    return 0;
}

// The order matters: the record is put before anything is cleared, so it carries the old values,
// and a full buffer returns -1 with the statistics intact for another try. With
// GET_STATS_NO_RECORDS the put is skipped but the clearing still runs.
int fill_rx_stats(plat::sk_buff *skb, lumo_session *s, uint32_t portid, uint32_t seq,
                  uint32_t flags, uint8_t periodic) {
    if ((flags & GET_STATS_NO_RECORDS) == 0) {
        lumo_nlmsghdr *nlh =
            plat::nlmsg_put(skb, portid, seq, LUMO_MSG_RX_STATS, sizeof(lumo_rx_stats), 0);
        if (nlh == nullptr) {
            return -1;
        }
        lumo_rx_stats record;
        make_rx_stats(s, &record, periodic);
        // Built in a local and copied, because netlink aligns a payload to 4 bytes only and the
        // copy needs no stricter alignment.
        std::memcpy(plat::nlmsg_data(nlh), &record, sizeof(record));
    }
    if ((flags & GET_STATS_CLEAR) != 0) {
        clear_session_stats_locked(s);
    }
    if (periodic != 0) {
        // The next periodic report covers only the time since this one.
        clear_interval_stats(&s->period_interval_stats);
        clear_delay_stats(&s->period_delay_stats);
    }
    return 0;
}

namespace {

// The walk of the VRF's sessions: per session its fills of `fills`.
int dump_rx(lumo_vrf *vrf, const dump_walk_request &r,
            const dump_fill_fn<lumo_session> (&fills)[2]) {
    static constexpr const char *FILL_NAMES[2] = {"fillfunc1", "fillfunc2"};
    // The cursor is shared state of the VRF under rx_lock: lumo_rx_clear and lumo_rx_release_all
    // reset it when they unlink sessions.
    const dump_walk_list sessions{"Rx",       "rx", rx_lock, &vrf->rx_sessions, &vrf->rx_cursor,
                                  vrf->rx_gen};
    return lumo_dump_walk<lumo_session, 2>(sessions, r, fills, FILL_NAMES);
}

}  // namespace

int lumo_rx_sync(lumo_vrf *vrf, plat::sk_buff *skb, long * /*first*/, long *position, long *gen,
                 uint32_t portid, uint32_t seq, uint32_t discriminator, uint32_t flags,
                 uint8_t /*periodic*/) {
    // The order of the fills is the order of the records: the stored frame goes out before the
    // sync record of the same session.
    return dump_rx(vrf, {skb, position, gen, portid, seq, discriminator, flags, 0, "rx_sync"},
                   {fill_packet_change, fill_rx_sync});
}

int lumo_rx_get_stats(lumo_vrf *vrf, plat::sk_buff *skb, long * /*first*/, long *position,
                      long *gen, uint32_t portid, uint32_t seq, uint32_t discriminator,
                      uint32_t flags, uint8_t periodic) {
    // The null second fill means one record per session.
    return dump_rx(vrf,
                   {skb, position, gen, portid, seq, discriminator, flags, periodic, "rx_getstats"},
                   {fill_rx_stats, nullptr});
}

// Takes seq before portid, while fill_rx_stats takes portid first; the call below swaps them.
// Passing periodic as 0 keeps a single read from resetting the period groups.
int lumo_rx_get_stats_single(lumo_vrf * /*vrf*/, plat::sk_buff *skb, uint32_t seq, uint32_t portid,
                             uint32_t discriminator, uint32_t flags, uint8_t /*periodic*/) {
    // Held until the record is put: sessions are unlinked under rx_lock before they are freed, so
    // the one found here stays valid.
    plat::spin_guard_bh guard(rx_lock);
    lumo_session *s = lumo_find_session_locked(discriminator);
    if (s != nullptr) {
        plat::spin_guard_bh session_guard(s->lock);
        (void)fill_rx_stats(skb, s, portid, seq, flags, 0);
    }
    return 0;
}

void clear_all_rx_stats(lumo_vrf *vrf) {
    plat::spin_guard_bh guard(rx_lock);
    // The list is circular and ends at its own head, so an empty list skips the loop.
    for (list_head *pos = vrf->rx_sessions.next; pos != &vrf->rx_sessions; pos = pos->next) {
        auto *s = lumo_list_entry(pos, lumo_session, list);
        plat::spin_guard_bh session_guard(s->lock);
        clear_and_export_locked(s);
    }
}

void clear_rx_stats_by_disc(lumo_vrf * /*vrf*/, uint32_t discriminator) {
    plat::spin_guard_bh guard(rx_lock);
    lumo_session *s = lumo_find_session_locked(discriminator);
    // An unknown discriminator is ignored without a message.
    if (s != nullptr) {
        plat::spin_guard_bh session_guard(s->lock);
        clear_and_export_locked(s);
    }
}

// The analysis is off because either the session's lock or rx_lock will do, a choice the
// annotations do not express. The record is built before lumo_nacre_lock is taken, and a failure
// is logged after its release, which keeps that lock short.
void write_nacre_rx_stats(const lumo_session *s) LUMO_NO_THREAD_SAFETY_ANALYSIS {
    lumo_rx_stats entry;
    make_rx_stats(s, &entry, 0);
    int status;
    {
        plat::spin_guard_bh guard(lumo_nacre_lock);
        status = nwp_write_rx_entry(&nwp, &entry);
    }
    if (status != 0) {
        LUMO_TRACE(2, entry.discriminator, "lumo Rx (%u): Unable to save rx stats due to %d",
                   entry.discriminator, status);
    }
}

}  // namespace lumo
