// Sync dump, mark-and-sweep and the dump driver.
#include "engine/control/sync.h"

#include <cerrno>
#include <cstring>

#include "engine/control/dispatch.h"
#include "engine/control/module.h"
#include "engine/control/stats.h"
#include "engine/core/notify.h"
#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "engine/rx/rx_socks.h"
#include "engine/rx/rx_stats.h"
#include "engine/tx/tx_socks.h"
#include "engine/tx/tx_stats.h"
#include "lumo/stats.h"
#include "platform/alloc.h"
#include "platform/net.h"

namespace lumo {

namespace {

// VRFs collected per pass of the sweep under lumo_vrf_lock.
constexpr int SWEEP_BATCH = 16;

// Collects up to SWEEP_BATCH listed VRFs that no message marked, each with a reference, and
// marks them so that the next pass skips them. Returns how many.
int collect_unmarked(lumo_vrf *(&batch)[SWEEP_BATCH]) {
    int n = 0;
    plat::spin_guard_bh guard(lumo_vrf_lock);
    for (list_head *pos = lumo_vrf_list.next; pos != &lumo_vrf_list && n < SWEEP_BATCH;
         pos = pos->next) {
        lumo_vrf *vrf = lumo_list_entry(pos, lumo_vrf, list);
        if (vrf->mark.load(std::memory_order_relaxed) != 0) {
            continue;
        }
        lumo_netlink_get_vrf(vrf);
        vrf->mark.store(1, std::memory_order_relaxed);
        batch[n++] = vrf;
    }
    return n;
}

// Clears the sessions and packets of every VRF that was not marked, in batches so that
// lumo_vrf_lock is never held while clearing (clearing takes rx_lock, which comes before it),
// then resets every mark for the next cycle.
void sweep_unmarked_vrfs() {
    for (;;) {
        lumo_vrf *batch[SWEEP_BATCH];
        const int n = collect_unmarked(batch);
        for (int i = 0; i < n; ++i) {
            LUMO_LOG(3, "lumo Netlink: Clearing unmarked vrf %p", static_cast<void *>(batch[i]));
            const int sessions = lumo_calculate_rx_count(batch[i]);
            const int packets = lumo_calculate_tx_count(batch[i]);
            if (sessions > 0 || packets > 0) {
                LUMO_LOG(1,
                         "lumo Netlink: sweep cleared namespace %u: %d rx sessions, %d tx packets",
                         plat::net_id(batch[i]->net), sessions, packets);
            }
            lumo_rx_clear(batch[i]);
            lumo_tx_clear(batch[i]);
            // The released packets' count, which their release under tx_lock cannot export.
            if (toggle_BfdShmemStats_enabled) {
                write_nacre_md_stats(batch[i]);
            }
            lumo_netlink_put_vrf(batch[i]);
        }
        if (n < SWEEP_BATCH) {
            break;
        }
    }
    plat::spin_guard_bh guard(lumo_vrf_lock);
    for (list_head *pos = lumo_vrf_list.next; pos != &lumo_vrf_list; pos = pos->next) {
        lumo_list_entry(pos, lumo_vrf, list)->mark.store(0, std::memory_order_relaxed);
    }
}

}  // namespace

int handle_sync(lumo_vrf *vrf, plat::sk_buff *skb, const lumo_nlmsghdr *nlh) {
    lumo_sync_msg msg;
    std::memcpy(&msg, plat::nlmsg_data(nlh), sizeof(msg));
    bfd_agent_pid.store(nlh->nlmsg_pid, std::memory_order_relaxed);

    if (msg.flags == 0) {
        LUMO_LOG(2, "lumo Netlink: handle_sync without flags");
        return lumo_dump_start(vrf, skb, nlh, do_sync, 0, 0);
    }

    if ((msg.flags & SYNC_MARK) != 0) {
        LUMO_LOG(2, "lumo Netlink: handle_sync starting mark phase");
        vrf_mark.store(1, std::memory_order_relaxed);
    }
    if ((msg.flags & SYNC_SWEEP) == 0) {
        return 0;
    }
    LUMO_LOG(2, "lumo Netlink: handle_sync sweeping");
    vrf_mark.store(0, std::memory_order_relaxed);
    sweep_unmarked_vrfs();
    return 0;
}

int do_sync(plat::sk_buff *skb, plat::netlink_callback *cb) {
    return dump_rxtx(skb, cb, lumo_rx_sync, lumo_tx_sync, nullptr, "sync", 0);
}

int dump_rxtx(plat::sk_buff *skb, plat::netlink_callback *cb, lumo_phase_fn rx_fn,
              lumo_phase_fn tx_fn, lumo_phase_fn extra_fn, const char *name, uint8_t periodic) {
    auto *ctx = static_cast<lumo_dump_ctx *>(cb->data);
    // A periodic round runs without a request: its records carry port id 0 and sequence 0.
    const uint32_t portid = cb->skb != nullptr ? plat::netlink_portid(cb->skb) : 0;
    const uint32_t seq = cb->nlh != nullptr ? cb->nlh->nlmsg_seq : 0;
    const uint32_t disc = ctx->discriminator;
    const uint32_t flags = ctx->flags;
    long *args = cb->args;

    LUMO_TRACE(2, disc,
               "lumo Netlink (%u): Dumping lumo %s for vrf %p: %ld %ld %ld %u %x skb len %u", disc,
               name, static_cast<void *>(ctx->vrf), args[DUMP_SLOT_PHASE], args[DUMP_SLOT_FIRST],
               args[DUMP_SLOT_POSITION], disc, flags, plat::skb_tailroom(skb));

    // The buffer is full: send it, unless not even one record fitted an empty buffer, which
    // no later buffer would change.
    auto full = [skb]() -> int { return skb->len != 0 ? static_cast<int>(skb->len) : -EMSGSIZE; };
    auto next_phase = [args](long phase) {
        args[DUMP_SLOT_PHASE] = phase;
        args[DUMP_SLOT_FIRST] = 0;
        args[DUMP_SLOT_POSITION] = 0;
    };

    if (args[DUMP_SLOT_PHASE] == DUMP_PHASE_RX) {
        if (rx_fn(ctx->vrf, skb, &args[DUMP_SLOT_FIRST], &args[DUMP_SLOT_POSITION],
                  &args[DUMP_SLOT_RX_GEN], portid, seq, disc, flags, periodic) != 0) {
            return full();
        }
        next_phase(DUMP_PHASE_TX);
    }
    if (args[DUMP_SLOT_PHASE] == DUMP_PHASE_TX) {
        if (tx_fn(ctx->vrf, skb, &args[DUMP_SLOT_FIRST], &args[DUMP_SLOT_POSITION],
                  &args[DUMP_SLOT_TX_GEN], portid, seq, disc, flags, periodic) != 0) {
            return full();
        }
        next_phase(DUMP_PHASE_EXTRA);
    }
    if (args[DUMP_SLOT_PHASE] == DUMP_PHASE_EXTRA && extra_fn != nullptr) {
        if (extra_fn(ctx->vrf, skb, &args[DUMP_SLOT_FIRST], &args[DUMP_SLOT_POSITION], nullptr,
                     portid, seq, disc, flags, periodic) != 0) {
            return full();
        }
    }
    return 0;
}

int lumo_dump_start(lumo_vrf *vrf, plat::sk_buff *skb, const lumo_nlmsghdr *nlh,
                    int (*dump)(plat::sk_buff *skb, plat::netlink_callback *cb),
                    uint32_t discriminator, uint32_t flags) {
    auto *ctx = plat::knew<lumo_dump_ctx>(plat::GFP_KERNEL);
    if (ctx == nullptr) {
        return -ENOMEM;
    }
    *ctx = {vrf, discriminator, flags};
    plat::netlink_dump_control control;
    control.dump = dump;
    control.done = free_dump_data;
    control.data = ctx;
    control.min_dump_alloc = LUMO_DUMP_MIN_ALLOC;
    // done() frees the context whether or not the dump starts.
    return plat::netlink_dump_start(vrf->nl_sock, skb, nlh, control);
}

void lumo_dump_release_walk(plat::netlink_callback *cb) {
    auto *ctx = static_cast<lumo_dump_ctx *>(cb->data);
    if (ctx != nullptr && cb->args[DUMP_SLOT_ALL_VRFS] != 0 && ctx->vrf != nullptr) {
        lumo_netlink_put_vrf(ctx->vrf);
        ctx->vrf = nullptr;
    }
}

int free_dump_data(plat::netlink_callback *cb) {
    lumo_dump_release_walk(cb);
    plat::kdelete(static_cast<lumo_dump_ctx *>(cb->data));
    cb->data = nullptr;
    return 0;
}

}  // namespace lumo
