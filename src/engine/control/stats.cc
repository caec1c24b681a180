// Statistics requests, statistics dumps over one or all VRFs, and the module record.
#include "engine/control/stats.h"

#include <cerrno>
#include <cstring>

#include "engine/control/debug.h"
#include "engine/control/module.h"
#include "engine/control/notify.h"
#include "engine/control/sync.h"
#include "engine/control/vrf.h"
#include "engine/rx/rx_stats.h"
#include "engine/shm/nwp.h"
#include "engine/tx/tx_stats.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace lumo {

// Answers statistics requests and fills the buffers of statistics dumps, including those of the
// periodic rounds. A request either clears (shared memory on), gets one reply buffer (a
// discriminator without flags), or starts a dump that send_stats fills one buffer per call.
// Between calls, the dump's position lives in the callback's args and the VRF it stands at in its
// lumo_dump_ctx. Walks over all VRFs hold a reference on the current VRF and take lumo_vrf_lock
// only to step, so the engines are called without it. Module records are built from a VRF's atomic
// counters and go into a dump or to shared memory.
std::atomic<int> module_stats_seq{1};

namespace {

// A single read answers with the packet's and the session's record in one buffer.
constexpr uint32_t SINGLE_REPLY_BYTES =
    lumo_nlmsg_space(sizeof(lumo_tx_stats)) + lumo_nlmsg_space(sizeof(lumo_rx_stats));
// Pins the combined size of both records with their headers and padding, so a change to either
// record's layout stops the build here.
static_assert(SINGLE_REPLY_BYTES == 384);

constexpr uint64_t NSEC_PER_SEC = 1000000000ull;

std::atomic<bool> no_vrfs_warned{false};

// The newest listed VRF with a reference for the caller, or nullptr.
lumo_vrf *first_vrf_get() {
    plat::spin_guard_bh guard(lumo_vrf_lock);
    if (list_empty(&lumo_vrf_list)) {
        return nullptr;
    }
    lumo_vrf *vrf = lumo_list_entry(lumo_vrf_list.next, lumo_vrf, list);
    // The reference is taken before the lock is dropped; otherwise the VRF could be released
    // between being found and being held.
    lumo_netlink_get_vrf(vrf);
    return vrf;
}

// The VRF listed after `vrf` (one step older), with a reference for the caller; nullptr when
// `vrf` is the oldest or has left the list. The position of `vrf` is found by scanning the
// list, never through its own link: an unlisted VRF's link may point into the cleanup
// thread's private list, or at nothing.
lumo_vrf *next_vrf_get(const lumo_vrf *vrf) {
    plat::spin_guard_bh guard(lumo_vrf_lock);
    // With C, B, A listed from newest to oldest, B yields A and A yields nullptr. A VRF that is no
    // longer listed matches nothing, so the walk ends there.
    for (list_head *pos = lumo_vrf_list.next; pos != &lumo_vrf_list; pos = pos->next) {
        if (lumo_list_entry(pos, lumo_vrf, list) != vrf) {
            continue;
        }
        if (pos->next == &lumo_vrf_list) {
            return nullptr;
        }
        lumo_vrf *next = lumo_list_entry(pos->next, lumo_vrf, list);
        lumo_netlink_get_vrf(next);
        return next;
    }
    return nullptr;
}

// Reads the 32 bits as signed before widening: 5 stays 5, while 0xFFFFFFFF becomes -1.
[[nodiscard]] int64_t counter(const std::atomic<uint32_t> &c) {
    return static_cast<int32_t>(c.load(std::memory_order_relaxed));
}

// With shared memory on, requests only clear: every VRF's statistics (and with
// GET_STATS_MODULE its counters), stepping from VRF to VRF with a reference and clearing with
// lumo_vrf_lock released, since the engines' locks come before it.
void clear_every_vrf(uint32_t disc, uint32_t flags) {
    lumo_vrf *vrf = first_vrf_get();
    while (vrf != nullptr) {
        if ((flags & GET_STATS_MODULE) != 0) {
            clear_module_counters(vrf);
            write_nacre_md_stats(vrf);
        }
        // Discriminator 0 clears all sessions and packets of the VRF; any other value is tried in
        // every VRF of the walk.
        if (disc == 0) {
            clear_all_tx_stats(vrf);
            clear_all_rx_stats(vrf);
        } else {
            clear_tx_stats_by_disc(vrf, disc);
            clear_rx_stats_by_disc(vrf, disc);
        }
        // The step comes before the put because next_vrf_get finds its place by comparing
        // addresses: once released, this address could belong to another VRF.
        lumo_vrf *next = next_vrf_get(vrf);
        lumo_netlink_put_vrf(vrf);
        vrf = next;
    }
}

// Both engines write into the same reply, and their results are ignored: what counts is whether
// the buffer holds anything afterwards. A discriminator that produced neither record gives
// -ENOENT.
int single_read(lumo_vrf *vrf, plat::sk_buff *skb, const lumo_nlmsghdr *nlh, uint32_t disc,
                uint32_t flags) {
    plat::sk_buff *reply = plat::alloc_skb(SINGLE_REPLY_BYTES, plat::GFP_KERNEL);
    if (reply == nullptr) {
        return -ENOMEM;
    }
    const uint32_t portid = plat::netlink_portid(skb);
    (void)lumo_tx_get_stats_single(vrf, reply, nlh->nlmsg_seq, portid, disc, flags, 0);
    (void)lumo_rx_get_stats_single(vrf, reply, nlh->nlmsg_seq, portid, disc, flags, 0);
    if (reply->len == 0) {
        plat::kfree_skb(reply);
        return -ENOENT;
    }
    // The send consumes the reply on success and on failure, so it must not be freed or read after
    // this.
    return lumo_netlink_send_stats(vrf, reply, portid);
}

}  // namespace

// The counters are zeroed one by one without a lock, so a concurrent reader may see some old and
// some cleared. The session and packet counts are absent because they are computed for each
// record.
void clear_module_counters(lumo_vrf *vrf) {
    for (std::atomic<uint32_t> *c :
         {&vrf->rx_invalid, &vrf->rx_missing, &vrf->rx_no_session, &vrf->rx_zero_discriminator,
          &vrf->packet_change_errors, &vrf->failure_errors, &vrf->stats_send_errors,
          &vrf->rx_expand_errors, &vrf->periodic_alloc_errors, &vrf->periodic_fill_errors,
          &vrf->periodic_send_errors}) {
        c->store(0, std::memory_order_relaxed);
    }
}

// The two flags choose the lockless counts, for a caller that already holds the matching engine's
// lock. The record's key stays 0 here; the shared-memory writer sets it afterwards.
void fill_module_stats(lumo_vrf *vrf, lumo_module_stats *out, uint8_t periodic, bool tx_locked,
                       bool rx_locked) {
    *out = {};
    out->namespace_id = plat::net_id(vrf->net);
    out->rx_invalid = counter(vrf->rx_invalid);
    out->rx_missing = counter(vrf->rx_missing);
    out->rx_no_session = counter(vrf->rx_no_session);
    out->rx_zero_discriminator = counter(vrf->rx_zero_discriminator);
    out->packet_change_errors = counter(vrf->packet_change_errors);
    out->failure_errors = counter(vrf->failure_errors);
    out->rx_expand_errors = counter(vrf->rx_expand_errors);
    out->periodic_alloc_errors = counter(vrf->periodic_alloc_errors);
    out->periodic_fill_errors = counter(vrf->periodic_fill_errors);
    out->periodic_send_errors = counter(vrf->periodic_send_errors);
    out->rx_count = static_cast<uint32_t>(rx_locked ? lumo_calculate_rx_count_lockless(vrf)
                                                    : lumo_calculate_rx_count(vrf));
    out->tx_count = static_cast<uint32_t>(tx_locked ? lumo_calculate_tx_count_lockless(vrf)
                                                    : lumo_calculate_tx_count(vrf));
    const uint64_t now_ns = plat::ktime_get_real_ns();
    // Splits one clock reading, so both parts belong together: 5250000000 ns gives 5 seconds and
    // 250000000 nanoseconds.
    out->seconds = static_cast<int64_t>(now_ns / NSEC_PER_SEC);
    out->nanoseconds = static_cast<int64_t>(now_ns % NSEC_PER_SEC);
    out->sequence = module_stats_seq.load(std::memory_order_relaxed);
    out->periodic = periodic;
}

void write_nacre_md_stats_lockless(lumo_vrf *vrf, uint8_t tx_locked, uint8_t rx_locked) {
    lumo_module_stats entry;
    // Filled before lumo_nacre_lock is taken: counting may need the engines' locks, which rank
    // below it and so cannot be taken while it is held.
    fill_module_stats(vrf, &entry, 0, tx_locked != 0, rx_locked != 0);
    entry.key = plat::net_id(vrf->net);
    int status;
    {
        plat::spin_guard_bh guard(lumo_nacre_lock);
        status = nwp_write_md_entry(&nwp, &entry);
    }
    if (status != 0) {
        LUMO_LOG(2, "lumo Netlink: Unable to save md stats for %u due to %d", entry.key, status);
    }
}

void write_nacre_md_stats(lumo_vrf *vrf) {
    write_nacre_md_stats_lockless(vrf, 0, 0);
}

// Has the signature dump_rxtx expects and leaves the cursors unused, since a VRF has just one
// module record. Returns 0 when done or not asked for, and -1 when the record does not fit.
int module_get_stats(lumo_vrf *vrf, plat::sk_buff *skb, long * /*first*/, long * /*position*/,
                     long * /*gen*/, uint32_t portid, uint32_t seq, uint32_t /*discriminator*/,
                     uint32_t flags, uint8_t periodic) {
    if ((flags & GET_STATS_MODULE) == 0) {
        return 0;
    }
    if ((flags & GET_STATS_NO_RECORDS) == 0) {
        lumo_nlmsghdr *nlh =
            plat::nlmsg_put(skb, portid, seq, LUMO_MSG_MODULE_STATS, sizeof(lumo_module_stats), 0);
        if (nlh == nullptr) {
            return -1;
        }
        lumo_module_stats record;
        fill_module_stats(vrf, &record, periodic, false, false);
        std::memcpy(plat::nlmsg_data(nlh), &record, sizeof(record));
    }
    // Reached only once the record is in the buffer, or none was wanted. A full buffer returns
    // earlier, so the counters survive until the retry has reported them.
    if ((flags & GET_STATS_CLEAR) != 0) {
        clear_module_counters(vrf);
        if (toggle_BfdShmemStats_enabled) {
            write_nacre_md_stats(vrf);
        }
    }
    // Advances once per VRF in a periodic round: with three VRFs, a first round's records carry 1,
    // 2 and 3. Requested dumps show the current number without moving it.
    if (periodic != 0) {
        module_stats_seq.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

int handle_get_stats(lumo_vrf *vrf, plat::sk_buff *skb, const lumo_nlmsghdr *nlh) {
    lumo_get_stats_msg msg;
    std::memcpy(&msg, plat::nlmsg_data(nlh), sizeof(msg));

    if (toggle_BfdShmemStats_enabled) {
        // Readers take the statistics from shared memory; requests only clear.
        if ((msg.flags & GET_STATS_CLEAR) == 0) {
            LUMO_LOG(2, "lumo Netlink: Unwanted LUMO_MSG_GET_STATS for flags %u, disc %u",
                     msg.flags, msg.discriminator);
            return -EINVAL;
        }
        // Covers every listed VRF, whether or not the flags contain GET_STATS_ALL_VRFS.
        clear_every_vrf(msg.discriminator, msg.flags);
        return 0;
    }

    // Discriminator 7 with flags 0 is a single read; discriminator 7 with any flag, or
    // discriminator 0, becomes a dump.
    if (msg.discriminator != 0 && msg.flags == 0) {
        return single_read(vrf, skb, nlh, msg.discriminator, msg.flags);
    }

    // On the heap because the dump continues in later calls, after this function has returned.
    auto *ctx = plat::knew<lumo_dump_ctx>(plat::GFP_KERNEL);
    if (ctx == nullptr) {
        return -ENOMEM;
    }
    *ctx = {vrf, msg.discriminator, msg.flags};
    plat::netlink_dump_control control;
    control.dump = do_get_stats;
    control.done = free_dump_data;
    control.data = ctx;
    control.min_dump_alloc = LUMO_DUMP_MIN_ALLOC;
    // done() frees the context whether or not the dump starts.
    return plat::netlink_dump_start(vrf->nl_sock, skb, nlh, control);
}

int do_get_stats(plat::sk_buff *skb, plat::netlink_callback *cb) {
    return send_stats(skb, cb, 0);
}

// Fills one buffer. Nonzero means the walk is not finished or has failed; 0 means it has ended,
// possibly with records still in this last buffer.
int send_stats(plat::sk_buff *skb, plat::netlink_callback *cb, uint8_t periodic) {
    auto *ctx = static_cast<lumo_dump_ctx *>(cb->data);
    const uint32_t disc = ctx->discriminator;
    auto dump_vrf = [&]() {
        return dump_rxtx(skb, cb, lumo_rx_get_stats, lumo_tx_get_stats, module_get_stats,
                         "getstats", periodic);
    };

    if (ctx->vrf == nullptr) {
        LUMO_TRACE(2, disc, "lumo Netlink (%u): Called after releasing VRF, returning", disc);
        return 0;
    }
    if ((ctx->flags & GET_STATS_ALL_VRFS) == 0) {
        return dump_vrf();
    }

    LUMO_TRACE(2, disc, "lumo Netlink (%u): Dumping stats for all VRFs", disc);
    if (cb->args[DUMP_SLOT_ALL_VRFS] == 0) {
        LUMO_TRACE(2, disc, "lumo Netlink (%u): Initializing first VRF", disc);
        lumo_vrf *first = first_vrf_get();
        if (first == nullptr) {
            if (!no_vrfs_warned.exchange(true)) {
                LUMO_WARN(true, "No VRFs!");
            }
            return 0;
        }
        // Replaces the VRF the caller supplied without dropping a reference on it; the periodic
        // round, for one, puts its default VRF itself. From here on ctx->vrf carries the walk's
        // own reference, which the slot set next records.
        ctx->vrf = first;
        cb->args[DUMP_SLOT_ALL_VRFS] = 1;
    }

    for (;;) {
        const int r = dump_vrf();
        LUMO_TRACE(2, disc, "lumo Netlink (%u): dump_rxtx result %d", disc, r);
        if (r != 0) {
            LUMO_TRACE(2, disc, "lumo Netlink (%u): skb full, returning from all-vrf getstats",
                       disc);
            return r;  // the next call resumes with the same VRF at its cursors
        }
        lumo_vrf *old = ctx->vrf;
        lumo_vrf *next = next_vrf_get(old);
        if (next == nullptr) {
            LUMO_TRACE(2, disc, "lumo Netlink (%u): Finished all VRFs, ending stats dump", disc);
            lumo_netlink_put_vrf(old);
            // Makes a further call return 0 at once instead of using the VRF just released.
            ctx->vrf = nullptr;
            return 0;
        }
        ctx->vrf = next;
        LUMO_TRACE(2, disc, "lumo Netlink (%u): Got next VRF, was %p now %p", disc,
                   static_cast<void *>(old), static_cast<void *>(next));
        lumo_netlink_put_vrf(old);
        // The cursors describe the VRF just finished; left as they were, the next VRF's dump would
        // start partway and miss records.
        cb->args[DUMP_SLOT_PHASE] = DUMP_PHASE_RX;
        cb->args[DUMP_SLOT_FIRST] = 0;
        cb->args[DUMP_SLOT_POSITION] = 0;
    }
}

}  // namespace lumo
