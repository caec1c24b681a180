// Installing, replacing, deleting and releasing rx sessions; the control plane reads the
// messages that ask for them.
#include "engine/rx/rx_session.h"

#include <cerrno>
#include <cstring>

#include "engine/core/params.h"
#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "engine/rx/rx_socks.h"
#include "engine/rx/rx_stats.h"
#include "engine/rx/rx_timer.h"
#include "engine/shm/module_stats.h"
#include "engine/shm/nwp.h"
#include "engine/tx/tx_path.h"
#include "platform/alloc.h"
#include "platform/clock.h"

namespace lumo {

void clear_interval_stats(lumo_interval_stats *s) {
    *s = {};
    // Starting at the top of the range lets the first sample become the minimum through a plain
    // less-than comparison. Until one arrives, `min` reads UINT32_MAX, while `count`, `sum` and
    // `max` read 0.
    s->min = UINT32_MAX;
}

void clear_delay_stats(lumo_delay_stats *s) {
    *s = {};
    s->min = UINT32_MAX;
}

// Walks one hash chain and compares full discriminators, since different ones can share a bucket.
// rx_install() looks up and inserts under one hold of rx_lock, which is what keeps a discriminator
// from appearing twice in the table.
lumo_session *lumo_find_session_locked(uint32_t discriminator) {
    for (hlist_node *n = lumo_session_ht[lumo_session_bucket(discriminator)].first; n != nullptr;
         n = n->next) {
        auto *s = lumo_list_entry(n, lumo_session, hnode);
        if (s->discriminator == discriminator) {
            return s;
        }
    }
    return nullptr;
}

void lumo_prefetch_bucket(uint32_t discriminator) {
    __builtin_prefetch(&lumo_session_ht[lumo_session_bucket(discriminator)]);
}

// Guesses that the wanted session is the first in its bucket. Following `next` to check would read
// memory that may already be freed, as no lock is held here.
void lumo_prefetch_session(uint32_t discriminator) {
    hlist_head *bucket = &lumo_session_ht[lumo_session_bucket(discriminator)];
    const hlist_node *first = hlist_first_relaxed(bucket);
    if (first == nullptr) {
        return;
    }
    // Address arithmetic only: nothing behind `first` is read here.
    const auto *rec = reinterpret_cast<const char *>(first) - offsetof(lumo_session, hnode);
    constexpr size_t k_line = 64;
    for (size_t off = 0; off < sizeof(lumo_session); off += k_line) {
        // The second argument, 1, asks for the line in a state ready for writing.
        __builtin_prefetch(rec + off, 1);
    }
    // A record need not start on a line boundary, so the loop can miss its last line. With 210
    // bytes starting 48 into a line, the loop touches addresses 48, 112, 176 and 240, but the last
    // byte is at 257, one line further on.
    __builtin_prefetch(rec + sizeof(lumo_session) - 1, 1);
}

namespace {

void clear_session_stat_groups(lumo_session *s) LUMO_REQUIRES(s->lock) {
    clear_interval_stats(&s->interval_stats);
    clear_delay_stats(&s->delay_stats);
    clear_interval_stats(&s->period_interval_stats);
    clear_delay_stats(&s->period_delay_stats);
}

// Releases every filled latch slot.
void release_latch_packets(lumo_session *s) LUMO_REQUIRES(s->lock) {
    for (auto &pkt : s->latch_tx_packets) {
        // Slots are filled from 0 without gaps, so the first null ends the list. Nulling each slot
        // after its release keeps that true when a later refill stops early.
        if (pkt == nullptr) {
            break;
        }
        lumo_tx_put_packet(pkt);
        pkt = nullptr;
    }
}

// A new session, linked into the VRF's list and the hash; nullptr when memory is short.
lumo_session *create_session(lumo_vrf *vrf, uint32_t d) LUMO_REQUIRES(rx_lock) {
    LUMO_TRACE(2, d, "lumo Rx (%u): Allocating new session", d);
    // The caller holds rx_lock, a spinlock, so the allocation must not sleep.
    auto *s = plat::knew<lumo_session>(plat::GFP_ATOMIC);
    if (s == nullptr) {
        return nullptr;
    }
    plat::timer_setup(&s->timer, rx_timeout, 0);
    {
        plat::spin_guard guard(s->lock);
        // One past the valid socket types, so the first configuration sees a type change and goes
        // through the check that the VRF has a socket of that type.
        s->type = LUMO_RX_SOCK_TYPES;
        clear_session_stat_groups(s);
    }
    lumo_netlink_get_vrf(vrf);
    s->vrf = vrf;
    list_add_tail(&s->list, &vrf->rx_sessions);
    hlist_add_head(&s->hnode, &lumo_session_ht[lumo_session_bucket(d)]);
    // Setting this after the hash insertion is fine because lookups need rx_lock, which is held
    // until the session is complete.
    s->discriminator = d;
    if (toggle_BfdShmemStats_enabled) {
        write_nacre_rx_stats(s);
    }
    return s;
}

// Undoes create_session for a session nothing else has seen.
void destroy_new_session(lumo_session *s) LUMO_REQUIRES(rx_lock) {
    list_del_init(&s->list);
    s->vrf->rx_cursor = {};
    hlist_del_init(&s->hnode);
    lumo_netlink_put_vrf(s->vrf);
    if (toggle_BfdShmemStats_enabled) {
        plat::spin_guard_bh guard(lumo_nacre_lock);
        nwp_delete_rx_entry(&nwp, s->discriminator);
    }
    plat::kdelete(s);
}

// Steps of a configuration done under both locks. Returns the request's result.
int configure_session_locked(lumo_vrf *vrf, lumo_session *s, const lumo_rx_session_msg *msg,
                             plat::sk_buff *fail_skb) LUMO_REQUIRES(rx_lock, s->lock) {
    const uint32_t d = msg->discriminator;
    // The session takes ownership of `fail_skb` here, ahead of every error return below, so the
    // caller must not free it whatever the result.
    plat::consume_skb(s->fail_skb);
    s->fail_skb = fail_skb;

    // Kept for the comparison further down, which restarts the statistics when the interval
    // changes. A new session starts from 0.
    const uint32_t previous_interval = s->rx_interval;
    s->timer_enabled = (msg->flags & RX_SESSION_TIMER) != 0 ? 1 : 0;
    s->disc_timestamp = (msg->flags & RX_SESSION_DISC_TIMESTAMP) != 0 ? 1 : 0;
    s->tlv_timestamp = (msg->flags & RX_SESSION_TLV_TIMESTAMP) != 0 ? 1 : 0;
    s->rx_interval = msg->interval;
    s->detect_mult = msg->detect_mult;
    s->auth = msg->auth;

    // A zero detection time is logged but does not reject the request.
    if (lumo_detection_time_us(s->detect_mult, s->rx_interval) == 0) {
        LUMO_LOG(1, "lumo Rx: Session %u has zero detect time %u * %u", d, unsigned{s->detect_mult},
                 s->rx_interval);
    }
    if (msg->type != s->type) {
        LUMO_TRACE(2, d, "lumo Rx (%u): Changing type from %d to %d", d, static_cast<int>(s->type),
                   int{msg->type});
        s->type = msg->type;
        if (vrf->rx_socks[s->type] == nullptr) {
            return -ESHUTDOWN;
        }
    }
    // Samples gathered under another interval would distort the figures, so both the running and
    // the period groups restart. Counters such as `timeouts` are kept.
    if (s->rx_interval != previous_interval) {
        clear_session_stat_groups(s);
        if (toggle_BfdShmemStats_enabled) {
            write_nacre_rx_stats(s);
        }
    }
    s->diag = msg->diag;

    release_latch_packets(s);
    // A zero discriminator ends the list early. If slot 0 resolves and slot 1 does not, slot 0
    // keeps its reference, slot 1 is null and -ENXIO is returned before the timer is touched.
    for (uint32_t i = 0; i < LUMO_RX_MAX_LATCH; ++i) {
        const uint32_t latch = msg->latch_discriminators[i];
        if (latch == 0) {
            break;
        }
        tx_packet *pkt = lumo_tx_get_packet(vrf, latch);
        s->latch_tx_packets[i] = pkt;
        LUMO_TRACE(2, latch, "lumo Rx (%u): latch_tx_packets[%d] = %p", latch, static_cast<int>(i),
                   static_cast<void *>(pkt));
        if (pkt == nullptr) {
            return -ENXIO;
        }
    }

    // This must not be the synchronous variant: the timeout callback takes `s->lock`, held here,
    // so waiting for it would deadlock. A callback already running can therefore still get the
    // lock after this configuration.
    if (plat::del_timer(&s->timer) == 0) {
        LUMO_TRACE(2, d, "lumo Rx (%u): Rx Timer wasn't active", d);
    }
    if (s->timer_enabled != 0) {
        set_rx_timer(s);
    }
    s->last_change = lumo_time_of_ns(plat::ktime_get_real_ns());
    if (toggle_BfdShmemStats_enabled) {
        write_nacre_rx_stats(s);
    }
    return 0;
}

// Releases what the session holds. It is unreachable by now (unlinked, its lock passed, its
// timer stopped), so its lock is not taken again.
void release_unreachable_session(lumo_session *s) LUMO_NO_THREAD_SAFETY_ANALYSIS {
    release_latch_packets(s);
    if (s->fail_skb != nullptr) {
        LUMO_TRACE(2, s->discriminator, "lumo Rx (%u): Consumed fail_skb for %u", s->discriminator,
                   s->discriminator);
        plat::consume_skb(s->fail_skb);
        s->fail_skb = nullptr;
    }
    // `packet_len` tells whether a frame is stored, so it is cleared together with the pointer.
    if (s->packet_len != 0) {
        plat::kfree(s->packet);
        s->packet = nullptr;
        s->packet_len = 0;
    }
}

}  // namespace

// Finds or creates the session and configures it under one hold of rx_lock, so two requests for
// the same discriminator cannot both create it. An error from configure_session_locked() leaves
// the session installed, even a new one.
int rx_install(lumo_vrf *vrf, const lumo_rx_session_msg *msg) {
    const uint32_t d = msg->discriminator;
    int result = 0;
    {
        plat::spin_guard_bh rx_guard(rx_lock);
        LUMO_TRACE(2, d, "lumo Rx (%u): Got sessions lock", d);
        lumo_session *s = lumo_find_session_locked(d);
        const bool created = s == nullptr;
        if (created && vrf->unlisted.load(std::memory_order_relaxed)) {
            // The VRF is being emptied for release: a session added now would keep it.
            result = -ENODEV;
        } else if (created) {
            s = create_session(vrf, d);
            if (s == nullptr) {
                result = -ENOMEM;
            }
        }
        if (s != nullptr) {
            s->lock.lock_bh();
            LUMO_TRACE(2, d, "lumo Rx (%u): Got session lock", d);
            // Allocated before any field changes, so running out of memory leaves an existing
            // session as it was.
            plat::sk_buff *fail = plat::alloc_skb(msg->failure_len, plat::GFP_ATOMIC);
            if (fail == nullptr) {
                LUMO_LOG(1, "lumo Rx: Failed to allocate failed packet");
                result = -ENOMEM;
                // The lock lives inside the session, so it is released before
                // destroy_new_session() frees the record.
                s->lock.unlock_bh();
                if (created) {
                    destroy_new_session(s);
                }
            } else {
                LUMO_TRACE(2, d, "lumo Rx (%u): Copying failed packet data of %d bytes", d,
                           static_cast<int>(msg->failure_len));
                fail->portid = 0;
                // The failure message follows the fixed-size record directly, hence `msg + 1`.
                plat::skb_put_data(fail, reinterpret_cast<const unsigned char *>(msg + 1),
                                   msg->failure_len);
                result = configure_session_locked(vrf, s, msg, fail);
                s->lock.unlock_bh();
            }
        }
    }
    if (toggle_BfdShmemStats_enabled) {
        write_nacre_md_stats(vrf);
    }
    LUMO_TRACE(2, d, "lumo Rx (%u): Returning %d", d, result);
    return result;
}

// Lookup and unlinking share one hold of rx_lock, so of two concurrent removals one gets the
// session and the other -ENOENT. The release happens after the lock is dropped because it may wait
// for a running timeout.
int rx_remove(uint32_t d) {
    lumo_session *s = nullptr;
    {
        plat::spin_guard_bh guard(rx_lock);
        s = lumo_find_session_locked(d);
        if (s == nullptr) {
            return -ENOENT;
        }
        list_del_init(&s->list);
        hlist_del_init(&s->hnode);
        // The list that changed is that of the session's VRF, whichever VRF the request came
        // through: a dump of it restarts its walk.
        s->vrf->rx_cursor = {};
        s->vrf->rx_gen.fetch_add(1, std::memory_order_relaxed);
    }
    free_session(s);
    return 0;
}

void free_session(lumo_session *s) {
    // A receive path or timeout that found the session before it was unlinked has left it
    // once its lock has been free.
    s->lock.lock_bh();
    s->lock.unlock_bh();
    // Comes after the lock has been passed, since a receive path still holding it could arm the
    // timer again. The lock is free here, so a running callback can take it and finish.
    plat::del_timer_sync(&s->timer);
    release_unreachable_session(s);
    if (toggle_BfdShmemStats_enabled) {
        {
            plat::spin_guard_bh guard(lumo_nacre_lock);
            nwp_delete_rx_entry(&nwp, s->discriminator);
        }
        write_nacre_md_stats(s->vrf);
    }
    // The session's reference keeps the VRF alive for the statistics update above, so it is
    // dropped after that.
    lumo_netlink_put_vrf(s->vrf);
    plat::kdelete(s);
}

}  // namespace lumo
