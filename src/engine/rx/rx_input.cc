// The receive path: every datagram on a receive socket is validated, matched to its session,
// authenticated, restarts the session's detection timer and feeds its statistics; a packet that
// repeats the last one passed up is absorbed, any other is passed up to the agent whole.
#include "engine/rx/rx_input.h"

#include <algorithm>
#include <cstring>

#include "engine/bfd/wire.h"
#include "engine/core/notify.h"
#include "engine/core/params.h"
#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "engine/rx/rx_session.h"
#include "engine/rx/rx_stats.h"
#include "engine/rx/rx_timer.h"
#include "engine/shm/module_stats.h"
#include "engine/tx/tx_path.h"
#include "lumo/bfd.h"
#include "lumo/rx.h"
#include "platform/alloc.h"
#include "platform/clock.h"

namespace lumo {

std::atomic<uint8_t> first_packet{1};

namespace {

inline constexpr uint8_t BFD_ELEMENT_TIMESTAMP = 0x81;
inline constexpr uint32_t PACKET_CHANGE_HEADROOM = LUMO_NLMSG_HDRLEN + sizeof(lumo_packet_change);

// The sender's timestamp of a received packet of `len` bytes (already validated), or false
// when it carries none. The element walk never reads beyond the received bytes and ends on an
// element whose length byte is 0.
[[nodiscard]] bool packet_timestamp(const uint8_t *pkt, size_t len, bool tlv, bool disc,
                                    uint32_t *ts) {
    if (tlv) {
        const bool auth = (pkt[LUMO_BFD_OFF_FLAGS] & LUMO_BFD_FLAG_AUTH) != 0;
        size_t pos = LUMO_BFD_HDR_LEN + (auth ? pkt[LUMO_BFD_OFF_AUTH_LEN] : 0);
        size_t end = pkt[LUMO_BFD_OFF_LENGTH];
        // A sequence-number-only section may lie beyond Length.
        if (len > end && pkt[LUMO_BFD_OFF_AUTH_TYPE] == LUMO_AUTH_SEQ_NUM_ONLY) {
            end += LUMO_AUTH_LEN_SEQ_NUM_ONLY;
        }
        while (pos < end && pos < len) {
            if (pkt[pos] == BFD_ELEMENT_TIMESTAMP) {
                if (pos + 6 > len) {
                    return false;
                }
                *ts = bfd::get_be32(pkt + pos + 2);
                return true;
            }
            if (pos + 1 >= len || pkt[pos + 1] == 0) {
                return false;
            }
            pos += pkt[pos + 1];
        }
        return false;
    }
    if (disc) {
        std::memcpy(ts, pkt + LUMO_BFD_OFF_MY_DISC, sizeof(*ts));
        return true;
    }
    return false;
}

inline constexpr uint64_t TIME_SEC_LIMIT = 9223372035;

// Microseconds of a raw clock reading, saturated as the statistics records expect.
[[nodiscard]] int64_t time_us(const lumo_time &t) {
    if (t.sec > TIME_SEC_LIMIT) {
        return 9223372036854775;
    }
    return static_cast<int64_t>((t.sec * 1'000'000'000u + t.nsec) / 1000u);
}

// The raw clock in 16 ns ticks, low 32 bits: the unit of the senders' timestamps.
[[nodiscard]] uint32_t timestamp_now() {
    const lumo_time now = lumo_time_of_ns(plat::ktime_get_raw_ns());
    if (now.sec > TIME_SEC_LIMIT) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>((now.sec * 1'000'000'000u + now.nsec) / 16u);
}

void add_interval(lumo_interval_stats *st, int64_t period_us) {
    ++st->count;
    if (st->count > 1) {
        st->sum += static_cast<uint64_t>(period_us);
        if (period_us < static_cast<int64_t>(st->min)) {
            st->min = static_cast<uint32_t>(period_us);
        }
        if (period_us > static_cast<int64_t>(st->max)) {
            st->max = static_cast<uint32_t>(period_us);
        }
    }
}

void add_delay(lumo_delay_stats *st, uint32_t delay) {
    st->last = delay;
    ++st->count;
    st->sum += delay;
    if (delay > st->max) {
        st->max = delay;
    }
    if (delay < st->min) {
        st->min = delay;
    }
}

// Shared-memory exports of the path; with shared memory off each costs one branch.
void export_session_locked(const lumo_session *s) LUMO_REQUIRES(s->lock) {
    if (toggle_BfdShmemStats_enabled) [[unlikely]] {
        write_nacre_rx_stats(s);
    }
}

// Counts sessions under rx_lock: only with no lock held.
void export_module(lumo_vrf *vrf) {
    if (toggle_BfdShmemStats_enabled) [[unlikely]] {
        write_nacre_md_stats(vrf);
    }
}

// r_trace: the receive engine's trace callback for the packet and authentication code.
void r_trace(int detail, uint32_t discriminator, const char *text) {
    LUMO_TRACE(detail == 1 ? 3 : 2, discriminator, "lumo Rx (%u): %s", discriminator, text);
}

// RFC 5880 section 6.8.1: the received Sequence Number is forgotten (bfd.RcvAuthSeqKnown
// cleared) once no authentic packet has come for twice the detection time, so that a peer whose
// numbers started anew (a restart, a session set up again after its link came back) is
// accepted again instead of being refused for good.
void forget_stale_auth_seq_locked(lumo_session *s, uint64_t now_ns) LUMO_REQUIRES(s->lock) {
    const uint64_t detection_ns = lumo_detection_time_us(s->detect_mult, s->rx_interval) * 1000;
    if (s->auth_seq == 0 || detection_ns == 0) {
        return;
    }
    if (now_ns - s->last_authentic_ns >= 2 * detection_ns) {
        s->auth_seq = 0;
    }
}

// Restarts detection and records the packet in the session's statistics; now_ns is the raw
// monotonic clock read when the packet was taken.
void account_packet_locked(lumo_session *s, uint32_t d, const uint8_t *pkt, size_t len,
                           uint64_t now_ns) LUMO_REQUIRES(s->lock) {
    if (s->timer_enabled != 0) {
        restart_rx_timer(s);
        LUMO_TRACE(3, d, "lumo Rx (%u): Reset timer for session %u to %lu now %lu", d, d,
                   s->expires, plat::jiffies());
    }
    uint32_t ts = 0;
    const bool stamped =
        packet_timestamp(pkt, len, s->tlv_timestamp != 0, s->disc_timestamp != 0, &ts);

    const lumo_time now = lumo_time_of_ns(now_ns);
    s->last_authentic_ns = now_ns;
    const int64_t period_us = time_us(now) - time_us(s->last_rx);
    LUMO_TRACE(3, s->discriminator,
               "lumo Rx (%u): Period is %lld, now is %llu.%09lu, last_rx %llu.%09lu",
               s->discriminator, static_cast<long long>(period_us),
               static_cast<unsigned long long>(now.sec), static_cast<unsigned long>(now.nsec),
               static_cast<unsigned long long>(s->last_rx.sec),
               static_cast<unsigned long>(s->last_rx.nsec));
    if (s->interval_stats.count >= 2 && period_us > static_cast<int64_t>(s->interval_stats.max) &&
        s->auth.auth_type == LUMO_AUTH_SEQ_NUM_ONLY) {
        LUMO_TRACE(2, s->discriminator, "lumo Rx (%u): New max rx interval %lld", s->discriminator,
                   static_cast<long long>(period_us));
    }
    const uint32_t delay = stamped ? timestamp_now() - ts : 0;
    add_interval(&s->interval_stats, period_us);
    add_interval(&s->period_interval_stats, period_us);
    if (delay != 0) {
        add_delay(&s->delay_stats, delay);
        add_delay(&s->period_delay_stats, delay);
    }
    s->last_rx = now;
    export_session_locked(s);
}

// Whether the packet must be passed up; logs why. May clear the timestamp in My
// Discriminator, which the comparison ignores.
[[nodiscard]] bool packet_changed_locked(lumo_session *s, uint32_t d, plat::sk_buff *skb,
                                         uint8_t *pkt, uint32_t frame_len) LUMO_REQUIRES(s->lock) {
    if (s->packet_len != frame_len) {
        LUMO_TRACE(2, d, "lumo Rx (%u): Passing up - %lu != %lu", d,
                   static_cast<unsigned long>(frame_len),
                   static_cast<unsigned long>(s->packet_len));
        return true;
    }
    if (skb->member_ifindex != s->member_ifindex) {
        LUMO_TRACE(2, d, "lumo Rx (%u): Passing up - member link changed", d);
        return true;
    }
    if (s->disc_timestamp != 0) {
        std::memset(pkt + LUMO_BFD_OFF_MY_DISC, 0, 4);
    }
    const size_t n = (pkt[LUMO_BFD_OFF_FLAGS] & LUMO_BFD_FLAG_AUTH) != 0 ? RX_COMPARED_AUTH_LEN
                                                                         : RX_COMPARED_LEN;
    // A stored frame whose BFD part is shorter than the comparison counts as changed; else its
    // first n bytes from bfd_offset on are in packet_bfd.
    if (s->packet_len < s->bfd_offset + n || std::memcmp(pkt, s->packet_bfd, n) != 0) {
        LUMO_TRACE(2, d, "lumo Rx (%u): Passing up - content changed", d);
        return true;
    }
    if ((pkt[LUMO_BFD_OFF_FLAGS] & LUMO_BFD_FLAG_POLL) != 0) {
        LUMO_TRACE(2, d, "lumo Rx (%u): Passing up - poll bit set", d);
        return true;
    }
    if ((pkt[LUMO_BFD_OFF_FLAGS] & LUMO_BFD_FLAG_FINAL) != 0) {
        LUMO_TRACE(2, d, "lumo Rx (%u): Passing up - final bit set", d);
        return true;
    }
    return false;
}

// Stores a copy of the frame as the session's reference for the next comparison. false when
// memory is short: the packet is then not passed up, and the next one will be.
[[nodiscard]] bool store_frame_locked(lumo_session *s, plat::sk_buff *skb, uint32_t frame_len)
    LUMO_REQUIRES(s->lock) {
    ++s->passed_up;
    export_session_locked(s);
    plat::kfree(s->packet);
    s->packet = nullptr;
    s->ifindex = skb->skb_iif;
    s->packet_len = frame_len;
    s->member_ifindex = skb->member_ifindex;
    auto *copy = static_cast<unsigned char *>(plat::kzalloc(frame_len, plat::GFP_ATOMIC));
    if (copy == nullptr) {
        ++s->copy_failures;
        export_session_locked(s);
        s->packet_len = 0;
        return false;
    }
    std::memcpy(copy, plat::skb_mac_header(skb), frame_len);
    s->packet = copy;
    return true;
}

// Turns the received buffer into a complete LUMO_MSG_PACKET_CHANGE message in place: the
// frame from its link-layer header, the prefix and the control header in front of it. The
// buffer grows by 40 bytes of headroom when it has not that much in front of the frame, or
// when others share it (the expansion gives it data of its own); a platform that leaves room
// in front of its frames sends them on without a copy. 0, or the error of the expansion (the
// buffer is then unchanged and still the caller's).
[[nodiscard]] int build_packet_change(plat::sk_buff *skb, uint32_t d, const lumo_packet_change &p) {
    if (plat::skb_shared(skb) || plat::skb_headroom(skb) < p.bfd_offset + PACKET_CHANGE_HEADROOM) {
        const int err = plat::pskb_expand_head(skb, PACKET_CHANGE_HEADROOM, 0, plat::GFP_ATOMIC);
        if (err != 0) {
            LUMO_LOG(2, "lumo Rx: failed to expand skb %d", err);
            return err;
        }
    }
    plat::skb_push(skb, p.bfd_offset);
    LUMO_TRACE(2, d, "lumo Rx (%u): Packet is for session %u", d, d);
    LUMO_TRACE(3, d, "lumo Rx (%u): skb->data %p ->head %p bfd %p", d,
               static_cast<void *>(skb->data), static_cast<void *>(skb->head),
               static_cast<void *>(skb->data + p.bfd_offset));
    std::memcpy(plat::skb_push(skb, sizeof(p)), &p, sizeof(p));
    LUMO_TRACE(3, d, "lumo Rx (%u): skb->data %p ->head %p bfd %p", d,
               static_cast<void *>(skb->data), static_cast<void *>(skb->head),
               static_cast<void *>(skb->data + sizeof(p) + p.bfd_offset));
    LUMO_TRACE(3, d, "lumo Rx (%u): l3_offset %u bfd_offset %u packet_len %zu member_ifindex %d", d,
               p.l3_offset, p.bfd_offset, size_t{p.packet_len}, static_cast<int>(p.member_ifindex));
    lumo_nlmsghdr nlh{};
    nlh.nlmsg_len = skb->len + LUMO_NLMSG_HDRLEN;
    nlh.nlmsg_type = LUMO_MSG_PACKET_CHANGE;
    std::memcpy(plat::skb_push(skb, sizeof(nlh)), &nlh, sizeof(nlh));
    return 0;
}

[[nodiscard]] lumo_packet_change packet_change_prefix(const plat::sk_buff *skb, uint32_t d) {
    const unsigned char *mac = plat::skb_mac_header(skb);
    lumo_packet_change p{};
    p.discriminator = d;
    p.ifindex = skb->skb_iif;
    p.member_ifindex = skb->member_ifindex;
    p.l3_offset = static_cast<uint32_t>(plat::skb_network_header(skb) - mac);
    p.bfd_offset = static_cast<uint32_t>(skb->data - mac);
    p.packet_len = p.bfd_offset + skb->len;
    return p;
}

void log_passing_up(lumo_vrf *vrf, uint32_t d) {
    LUMO_TRACE(2, d, "lumo Rx (%u): Passing packet for session %u to SSM vrf %p", d, d,
               static_cast<void *>(vrf));
}

// Passes up a packet that has no session. Consumes the buffer.
void pass_up_sessionless(lumo_vrf *vrf, plat::sk_buff *skb, uint32_t d) {
    log_passing_up(vrf, d);
    const lumo_packet_change p = packet_change_prefix(skb, d);
    if (build_packet_change(skb, d, p) != 0) {
        vrf->rx_expand_errors.fetch_add(1, std::memory_order_relaxed);
        export_module(vrf);
        plat::kfree_skb(skb);
        return;
    }
    if (lumo_netlink_send_packet_change(vrf, skb) != 0) {
        export_module(vrf);
    }
}

// Passes up a packet of session s, whose frame becomes the session's reference. Consumes the
// buffer. true when the send failed and was counted in the VRF, whose module entry the caller
// then exports once the session's lock is released.
[[nodiscard]] bool pass_up_locked(lumo_vrf *vrf, lumo_session *s, plat::sk_buff *skb, uint32_t d,
                                  const lumo_packet_change &p) LUMO_REQUIRES(s->lock) {
    log_passing_up(vrf, d);
    if (!store_frame_locked(s, skb, p.packet_len)) {
        plat::consume_skb(skb);
        return false;
    }
    if (build_packet_change(skb, d, p) != 0) {
        ++s->expand_failures;
        export_session_locked(s);
        // The agent has not seen this frame: forget it, so that the next packet goes up.
        plat::kfree(s->packet);
        s->packet = nullptr;
        s->packet_len = 0;
        plat::kfree_skb(skb);
        return false;
    }
    s->l3_offset = p.l3_offset;
    s->bfd_offset = p.bfd_offset;
    std::memcpy(s->packet_bfd, s->packet + p.bfd_offset,
                std::min(sizeof(s->packet_bfd), size_t{p.packet_len - p.bfd_offset}));
    return lumo_netlink_send_packet_change(vrf, skb) != 0;
}

}  // namespace

// Two stages, one call apart, so that neither waits for memory: the bucket of this datagram's
// session, and the record of the session of the datagram of the call before, whose bucket that
// call fetched.
void rx_prefetch(plat::socket *sock, const uint8_t *payload, uint32_t len) {
    if (len < LUMO_BFD_OFF_YOUR_DISC + 4) {
        return;
    }
    auto *vrf = static_cast<lumo_vrf *>(plat::sock_user_data(sock));
    const uint32_t d = bfd::get_be32(payload + LUMO_BFD_OFF_YOUR_DISC);
    const uint32_t before = vrf->rx_prefetch_disc.load(std::memory_order_relaxed);
    vrf->rx_prefetch_disc.store(d, std::memory_order_relaxed);
    lumo_prefetch_bucket(d);
    if (before != 0) {
        lumo_prefetch_session(before);
    }
}

void rx_data_ready(plat::socket *sock) {
    auto *vrf = static_cast<lumo_vrf *>(plat::sock_user_data(sock));
    LUMO_LOG(3, "lumo Rx: Received packet");
    if (first_packet.load(std::memory_order_relaxed) != 0) {
        first_packet.store(0, std::memory_order_relaxed);
        LUMO_LOG(2, "lumo Rx: Tx path ready from kernel");
        lumo_set_tx_path_ready();
    }
    int err = 0;
    plat::sk_buff *skb = plat::skb_recv_udp(sock, 0, &err);
    if (skb == nullptr) {
        LUMO_LOG(2, "lumo Rx: Packet missing!");
        vrf->rx_missing.fetch_add(1, std::memory_order_relaxed);
        export_module(vrf);
        return;
    }
    uint8_t *pkt = skb->data;
    const size_t len = skb->len;
    uint32_t reason = 0;
    if (!lumo_packet_valid(pkt, len, &reason)) {
        LUMO_LOG(2, "lumo Rx: Packet failed RFC validation due to %d", static_cast<int>(reason));
        vrf->rx_invalid.fetch_add(1, std::memory_order_relaxed);
        export_module(vrf);
        plat::consume_skb(skb);
        return;
    }
    const uint32_t d = bfd::get_be32(pkt + LUMO_BFD_OFF_YOUR_DISC);
    if (d == 0) {
        LUMO_LOG(2, "lumo Rx: Passing up - discriminator==0");
        vrf->rx_zero_discriminator.fetch_add(1, std::memory_order_relaxed);
        export_module(vrf);
        pass_up_sessionless(vrf, skb, d);
        return;
    }

    rx_lock.lock();
    lumo_session *s = lumo_find_session_locked(d);
    if (s == nullptr) {
        rx_lock.unlock();
        maybe_log_seqnum(d, len, pkt, r_trace);
        LUMO_TRACE(2, d, "lumo Rx (%u): Passing up - no session %u", d, d);
        vrf->rx_no_session.fetch_add(1, std::memory_order_relaxed);
        export_module(vrf);
        pass_up_sessionless(vrf, skb, d);
        return;
    }
    s->lock.lock();
    rx_lock.unlock();

    const uint8_t *ip_hdr = skb->network_header >= 0 ? plat::skb_network_header(skb) : nullptr;
    const uint64_t now_ns = plat::ktime_get_raw_ns();
    forget_stale_auth_seq_locked(s, now_ns);
    if (!lumo_auth_valid(pkt, &s->auth, s->auth.keys, &s->auth_seq, &s->auth_failures,
                         &s->auth_type_mismatches, s->detect_mult, ip_hdr, skb->skb_iif, len,
                         r_trace)) {
        LUMO_TRACE(2, d, "lumo Rx (%u): Packet failed auth check", d);
        ++s->auth_failures;
        export_session_locked(s);
        s->lock.unlock();
        plat::consume_skb(skb);
        return;
    }
    account_packet_locked(s, d, pkt, len, now_ns);

    const lumo_packet_change p = packet_change_prefix(skb, d);
    bool send_failed = false;
    if (packet_changed_locked(s, d, skb, pkt, p.packet_len)) {
        send_failed = pass_up_locked(vrf, s, skb, d, p);
    } else {
        plat::consume_skb(skb);
    }
    s->lock.unlock();
    if (send_failed) {
        export_module(vrf);
    }
}

}  // namespace lumo
