// The detection timer of an rx session and what happens when it expires.
#include "engine/rx/rx_timer.h"

#include "engine/core/notify.h"
#include "engine/core/params.h"
#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "engine/rx/rx_session.h"
#include "engine/rx/rx_stats.h"
#include "engine/shm/module_stats.h"
#include "engine/tx/tx_path.h"
#include "platform/clock.h"
#include "platform/rx_backlog.h"

namespace lumo {

namespace {

inline constexpr uint32_t RX_RETRY_FIRST_JIFFIES = 5;
inline constexpr uint32_t RX_RETRY_CAP_JIFFIES = 250;
inline constexpr uint32_t RX_LAZY_RESTART_PER_SECOND = 100000;

// Counts a packet of the VRF in jiffy `now`; true while the VRF receives more than
// RX_LAZY_RESTART_PER_SECOND packets (in this jiffy so far, or in the one before).
bool receive_busy(lumo_vrf *vrf, unsigned long now) {
    const uint32_t per_jiffy = RX_LAZY_RESTART_PER_SECOND / plat::hz();
    uint32_t count = 1;
    const unsigned long at = vrf->rx_rate_jiffy.load(std::memory_order_relaxed);
    if (at == now) {
        count = vrf->rx_rate_count.load(std::memory_order_relaxed) + 1;
    } else {
        const uint32_t last = vrf->rx_rate_count.load(std::memory_order_relaxed);
        vrf->rx_rate_before.store(at + 1 == now ? last : 0, std::memory_order_relaxed);
        vrf->rx_rate_jiffy.store(now, std::memory_order_relaxed);
    }
    vrf->rx_rate_count.store(count, std::memory_order_relaxed);
    return count > per_jiffy || vrf->rx_rate_before.load(std::memory_order_relaxed) > per_jiffy;
}

// Fails the session: disarms detection, broadcasts its failure message through the default
// VRF and latches its diagnostic into its transmit packets. true when the broadcast failed and
// was counted in the default VRF, whose module entry the caller then exports without the lock.
[[nodiscard]] bool fail_session_locked(lumo_session *s, lumo_vrf *default_vrf)
    LUMO_REQUIRES(s->lock) {
    s->timer_enabled = 0;
    ++s->timeouts;
    s->last_change = lumo_time_of_ns(plat::ktime_get_real_ns());
    if (toggle_BfdShmemStats_enabled) {
        write_nacre_rx_stats(s);
    }
    bool send_failed = false;
    if (s->fail_skb == nullptr) {
        LUMO_LOG(1, "lumo Rx: NULL fail_skb for %u", s->discriminator);
    } else if (default_vrf == nullptr) {
        LUMO_LOG(1, "lumo Rx: NULL default vrf");
    } else {
        send_failed = lumo_netlink_send_failure(default_vrf, plat::skb_get(s->fail_skb)) != 0;
    }
    for (tx_packet *pkt : s->latch_tx_packets) {
        if (pkt == nullptr) {
            break;
        }
        lumo_tx_latch(pkt, s->diag);
    }
    return send_failed;
}

// The deadline one detection time after jiffy `now`, with the retry delay reset.
void set_deadline_locked(lumo_session *s, unsigned long now) LUMO_REQUIRES(s->lock) {
    s->expires =
        now + plat::usecs_to_jiffies(lumo_detection_time_us(s->detect_mult, s->rx_interval));
    s->retry_jiffies = RX_RETRY_FIRST_JIFFIES;
}

}  // namespace

void set_rx_timer(lumo_session *s) {
    set_deadline_locked(s, plat::jiffies());
    s->timer_restarted = 0;
    plat::mod_timer(&s->timer, s->expires);
}

void restart_rx_timer(lumo_session *s) {
    const unsigned long now = plat::jiffies();
    set_deadline_locked(s, now);
    // Armed by this path, still pending and not later than the deadline: it fires early and
    // moves on (rx_timeout). Armed elsewhere (installation, a retry) it may sit on another
    // CPU's base or past the deadline: moved now.
    if (receive_busy(s->vrf, now) && s->timer_restarted != 0 && plat::timer_pending(&s->timer) &&
        !plat::time_after(s->timer.expires, s->expires)) {
        return;
    }
    s->timer_restarted = 1;
    plat::mod_timer(&s->timer, s->expires);
}

void rx_timeout(plat::timer_list *t) {
    auto *s = lumo_container_of(t, lumo_session, timer);
    const uint32_t d = s->discriminator;

    int member_ifindex = 0;
    unsigned long expires = 0;
    {
        plat::spin_guard guard(s->lock);
        if (s->timer_enabled != 0 && !plat::timer_pending(&s->timer) &&
            plat::time_before(plat::jiffies(), s->expires)) {
            // Fired at an expiry that packets since have pushed out: on to the deadline, on
            // this base (the callback's).
            plat::mod_timer(&s->timer, s->expires);
            return;
        }
        member_ifindex = static_cast<int>(s->member_ifindex);
        expires = s->expires;
    }
    LUMO_LOG(1, "lumo Rx: Session %u timed out", d);
    const plat::rx_packets_pending_fn hook = plat::dma_rx_packets_pending;
    // The VRF and the discriminator are fixed for the session's life.
    const uint8_t pending = hook != nullptr ? hook(s->vrf->net, d, member_ifindex, expires) : 0;
    LUMO_TRACE(2, d, "lumo Rx (%u): member_ifindex: %d, expires: %lu, now: %lu, packets pending %d",
               d, member_ifindex, expires, plat::jiffies(), int{pending});

    lumo_vrf *default_vrf = lumo_get_default_vrf();
    bool send_failed = false;
    {
        plat::spin_guard guard(s->lock);
        // A packet or a re-configuration that came while the lock was free has restarted (or
        // disarmed) detection: the answer above is about an expiry that no longer holds.
        const bool stale =
            plat::timer_pending(&s->timer) || s->expires != expires || s->timer_enabled == 0;
        if (stale) {
            LUMO_TRACE(2, d, "lumo Rx (%u): Timer restarted meanwhile, timeout ignored", d);
        } else if (pending != 0) {
            const unsigned long retry_at = plat::jiffies() + s->retry_jiffies;
            LUMO_TRACE(2, d, "lumo Rx (%u): retry rx_timeout in %lu", d, retry_at);
            plat::mod_timer(&s->timer, retry_at);
            s->retry_jiffies *= 2;
            if (s->retry_jiffies >= RX_RETRY_CAP_JIFFIES) {
                s->retry_jiffies = RX_RETRY_CAP_JIFFIES;
                LUMO_LOG(1, "lumo Rx: Reached the retry timeout cap (%u ms) for session %u",
                         static_cast<unsigned>(plat::jiffies_to_msecs(RX_RETRY_CAP_JIFFIES)), d);
            }
        } else {
            send_failed = fail_session_locked(s, default_vrf);
        }
    }
    if (send_failed && toggle_BfdShmemStats_enabled) {
        write_nacre_md_stats(default_vrf);
    }
    if (default_vrf != nullptr) {
        lumo_netlink_put_vrf(default_vrf);
    }
}

}  // namespace lumo
