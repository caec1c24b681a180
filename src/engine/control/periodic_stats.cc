// Periodic session statistics.
#include "engine/control/periodic_stats.h"

#include <cerrno>
#include <cstring>

#include "engine/control/module.h"
#include "engine/control/stats.h"
#include "engine/control/sync.h"
#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "lumo/stats.h"
#include "platform/clock.h"
#include "platform/netlink.h"

namespace lumo {

std::atomic<uint16_t> session_stats_dwork_interval_seconds{0};
plat::delayed_work session_stats_dwork;

namespace {

constexpr uint64_t MSEC_PER_SEC = 1000;

// An error of the round, counted in the default VRF whatever VRF the walk was at.
void count_error(lumo_vrf *default_vrf, std::atomic<uint32_t> &counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
    if (toggle_BfdShmemStats_enabled) {
        write_nacre_md_stats(default_vrf);
    }
}

}  // namespace

void lumo_periodic_stats_init() {
    session_stats_dwork_interval_seconds.store(0, std::memory_order_relaxed);
    module_stats_seq.store(1, std::memory_order_relaxed);
    plat::init_delayed_work(&session_stats_dwork, session_stats_timer_timeout);
}

int set_session_stats_interval(lumo_vrf * /*vrf*/, plat::sk_buff * /*skb*/,
                               const lumo_nlmsghdr *nlh) {
    lumo_session_stats_interval_msg msg{};
    std::memcpy(&msg, plat::nlmsg_data(nlh), offsetof(lumo_session_stats_interval_msg, reserved));
    if (msg.discriminator != 0) {
        return -EINVAL;
    }
    const uint16_t old = session_stats_dwork_interval_seconds.exchange(msg.interval);
    LUMO_LOG(2, "lumo Netlink: Set session stats timer interval from %u to %u seconds",
             static_cast<unsigned>(old), static_cast<unsigned>(msg.interval));
    if (msg.interval == 0) {
        plat::cancel_delayed_work_sync(&session_stats_dwork);
        return 0;
    }
    if (msg.interval != old) {
        plat::cancel_delayed_work_sync(&session_stats_dwork);
    }
    // With the period unchanged the pending work stays: this round re-arms nothing and the
    // schedule goes on as it was.
    handle_session_stats_timer();
    return 0;
}

void session_stats_timer_timeout(plat::work_struct * /*work*/) {
    handle_session_stats_timer();
}

void handle_session_stats_timer() {
    const uint16_t period = session_stats_dwork_interval_seconds.load(std::memory_order_relaxed);
    if (period == 0) {
        return;
    }
    lumo_vrf *default_vrf = lumo_get_default_vrf();
    if (default_vrf == nullptr) {
        LUMO_LOG(2, "lumo Netlink: Error getting default vrf");
        return;
    }

    // A dump without a requester: every record carries port id 0 and sequence number 0.
    lumo_dump_ctx ctx{default_vrf, 0, GET_STATS_MODULE | GET_STATS_ALL_VRFS};
    plat::netlink_callback cb;
    cb.data = &ctx;

    (void)plat::queue_delayed_work(&session_stats_dwork,
                                   plat::msecs_to_jiffies(uint64_t{period} * MSEC_PER_SEC));

    for (;;) {
        plat::sk_buff *skb = plat::alloc_skb(LUMO_PERIODIC_BUFFER_BYTES, plat::GFP_KERNEL);
        if (skb == nullptr) {
            LUMO_LOG(2, "lumo Netlink: Error sending session statistics, no skb");
            count_error(default_vrf, default_vrf->periodic_alloc_errors);
            break;
        }
        const int r = send_stats(skb, &cb, 1);
        if (r < 0) {
            LUMO_LOG(2, "lumo Netlink: Error getting session statistics");
            count_error(default_vrf, default_vrf->periodic_fill_errors);
            plat::kfree_skb(skb);
            break;
        }
        if (skb->len == 0) {
            plat::consume_skb(skb);  // nothing to say (the walk found no VRF)
        } else {
            const int err = plat::netlink_broadcast(default_vrf->nl_sock, skb, 0,
                                                    LUMO_GROUP_PACKETS, plat::GFP_KERNEL);
            if (err != 0) {
                LUMO_LOG(2,
                         "lumo Netlink: Error sending session stats netlink message, continuing "
                         "err: %d",
                         err);
                count_error(default_vrf, default_vrf->periodic_send_errors);
            }
        }
        if (r == 0) {
            LUMO_LOG(2, "lumo Netlink: Finished sending stats");
            break;
        }
    }
    // A round cut short still holds the walk's reference on the VRF it stopped at.
    lumo_dump_release_walk(&cb);
    lumo_netlink_put_vrf(default_vrf);
}

}  // namespace lumo
