// The receive engine in a sim world: an engine started with the initial namespace's VRF, an
// agent connected to it, builders for session requests and received frames, and a decoder of
// the packet changes the agent is sent.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "control/engine_fixture.h"
#include "engine/bfd/wire.h"
#include "engine/core/notify.h"
#include "engine/rx/rx_input.h"
#include "engine/rx/rx_session.h"
#include "engine/tx/tx_packet.h"
#include "lumo/bfd.h"
#include "lumo/rx.h"
#include "lumo/tx.h"
#include "platform/clock.h"
#include "platform/timer.h"

namespace lumo::test {

// The fields of a BFD Control packet as a test writes them.
struct bfd_fields {
    uint8_t diag = 0;
    uint8_t state = LUMO_BFD_STATE_UP;
    uint8_t flags = 0;  // P F C A D M
    uint8_t detect_mult = 3;
    uint32_t my_disc = 0x0a0b0c0d;
    uint32_t your_disc = 0;
    uint32_t desired_min_tx_us = 100000;
    uint32_t required_min_rx_us = 100000;
    uint32_t required_min_echo_rx_us = 0;
    std::vector<uint8_t> auth;      // authentication section; sets A when not empty
    std::vector<uint8_t> elements;  // after the section, counted in Length
};

using lumo::bfd::put_be32;

// The BFD bytes: Length counts the header, the section and the elements.
inline std::vector<uint8_t> bfd_bytes(const bfd_fields &f) {
    std::vector<uint8_t> b(LUMO_BFD_HDR_LEN);
    uint8_t flags = f.flags;
    if (!f.auth.empty()) {
        flags |= LUMO_BFD_FLAG_AUTH;
    }
    b[0] = static_cast<uint8_t>((LUMO_BFD_VERSION << 5) | (f.diag & LUMO_BFD_DIAG_MASK));
    b[1] = static_cast<uint8_t>((f.state << LUMO_BFD_STATE_SHIFT) | flags);
    b[2] = f.detect_mult;
    put_be32(&b[4], f.my_disc);
    put_be32(&b[8], f.your_disc);
    put_be32(&b[12], f.desired_min_tx_us);
    put_be32(&b[16], f.required_min_rx_us);
    put_be32(&b[20], f.required_min_echo_rx_us);
    b.insert(b.end(), f.auth.begin(), f.auth.end());
    b.insert(b.end(), f.elements.begin(), f.elements.end());
    b[3] = static_cast<uint8_t>(b.size());
    return b;
}

// An authentication section for `type` with `key_id` and sequence number `seq`; the digest is
// filled by sign() once the packet is complete.
inline std::vector<uint8_t> auth_section(uint8_t type, uint8_t key_id, uint32_t seq) {
    uint8_t len = LUMO_AUTH_LEN_SEQ_NUM_ONLY;
    if (lumo_is_md5_auth(type)) {
        len = LUMO_AUTH_LEN_MD5;
    } else if (lumo_is_sha1_auth(type)) {
        len = LUMO_AUTH_LEN_SHA1;
    }
    std::vector<uint8_t> a(len, 0);
    a[0] = type;
    a[1] = len;
    a[2] = key_id;
    put_be32(&a[4], seq);
    return a;
}

// Writes the digest of a keyed packet (RFC 5880 sections 6.7.3, 6.7.4): the key in the digest
// field, the digest over Length bytes in its place.
inline void sign(std::vector<uint8_t> &pkt, const std::vector<uint8_t> &key) {
    const uint8_t type = pkt[LUMO_BFD_OFF_AUTH_TYPE];
    const uint32_t digest_len =
        lumo_is_sha1_auth(type) ? LUMO_SHA1_DIGEST_LEN : LUMO_MD5_DIGEST_LEN;
    uint8_t *digest = &pkt[LUMO_BFD_OFF_AUTH_DIGEST];
    std::memset(digest, 0, digest_len);
    std::memcpy(digest, key.data(), std::min<size_t>(key.size(), digest_len));
    const uint32_t len = pkt[LUMO_BFD_OFF_LENGTH];
    if (lumo_is_sha1_auth(type)) {
        sha1_cksum(pkt.data(), len, digest);
    } else {
        lumo_md5_cksum(pkt.data(), len, len, digest, nullptr);
    }
}

// A key record for lumo_rx_auth.
inline lumo_auth_key auth_key(uint8_t key_id, const std::vector<uint8_t> &secret) {
    lumo_auth_key k{};
    std::memcpy(k.key, secret.data(), std::min<size_t>(secret.size(), sizeof(k.key)));
    k.key_id = key_id;
    k.valid = 1;
    return k;
}

inline constexpr uint32_t ETH_LEN = 14;
inline constexpr uint32_t IPV4_LEN = 20;
inline constexpr uint32_t UDP_LEN = 8;
inline constexpr uint32_t BFD_OFFSET = ETH_LEN + IPV4_LEN + UDP_LEN;

// An Ethernet + IPv4 + UDP frame carrying `payload` to `port`, with the given TTL.
inline std::vector<uint8_t> udp4_frame(const std::vector<uint8_t> &payload, uint16_t port,
                                       uint8_t ttl = 255) {
    std::vector<uint8_t> f(BFD_OFFSET, 0);
    f[12] = 0x08;  // EtherType IPv4
    uint8_t *ip = &f[ETH_LEN];
    const uint16_t total = static_cast<uint16_t>(IPV4_LEN + UDP_LEN + payload.size());
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[8] = ttl;
    ip[9] = 17;
    const uint8_t src[4] = {192, 0, 2, 1};
    const uint8_t dst[4] = {192, 0, 2, 2};
    std::memcpy(ip + 12, src, 4);
    std::memcpy(ip + 16, dst, 4);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < IPV4_LEN; i += 2) {
        sum += (uint32_t{ip[i]} << 8) | ip[i + 1];
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    const uint16_t csum = static_cast<uint16_t>(~sum);
    ip[10] = static_cast<uint8_t>(csum >> 8);
    ip[11] = static_cast<uint8_t>(csum);
    uint8_t *udp = ip + IPV4_LEN;
    udp[0] = 0xc0;  // source port 49152
    udp[2] = static_cast<uint8_t>(port >> 8);
    udp[3] = static_cast<uint8_t>(port);
    const uint16_t udp_len = static_cast<uint16_t>(UDP_LEN + payload.size());
    udp[4] = static_cast<uint8_t>(udp_len >> 8);
    udp[5] = static_cast<uint8_t>(udp_len);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// A transmit packet as a test installs it: IPv4 192.0.2.1 -> 192.0.2.2, UDP to 3784, with
// My Discriminator `disc` and Your Discriminator `your_disc`.
struct tx_params {
    uint32_t disc = 7;
    uint32_t your_disc = 0x100;
    uint32_t period_us = 100000;
    uint16_t jitter_mode = LUMO_TX_JITTER_NONE;
    uint8_t latch_state = LUMO_BFD_STATE_DOWN;
    uint32_t latch_period_us = 1000000;
};

inline std::vector<uint8_t> tx_payload(const tx_params &t) {
    bfd_fields f;
    f.my_disc = t.disc;
    f.your_disc = t.your_disc;
    f.desired_min_tx_us = t.period_us;
    f.required_min_rx_us = t.period_us;
    std::vector<uint8_t> data = udp4_frame(bfd_bytes(f), LUMO_RX_PORT_SINGLE_HOP);
    data.erase(data.begin(), data.begin() + ETH_LEN);  // socket type 0 sends IP packets
    const uint16_t csum = lumo_udp_checksum(data.data(), data.data() + IPV4_LEN,
                                            static_cast<uint32_t>(data.size() - IPV4_LEN));
    data[IPV4_LEN + 6] = static_cast<uint8_t>(csum >> 8);
    data[IPV4_LEN + 7] = static_cast<uint8_t>(csum);
    lumo_tx_set_packet_msg m{};
    m.discriminator = t.disc;
    m.sock_type = LUMO_TX_SOCK_IP;
    m.jitter_mode = t.jitter_mode;
    m.period_us = t.period_us;
    m.ip_offset = 0;
    m.bfd_offset = IPV4_LEN + UDP_LEN;
    m.latch_period_us = t.latch_period_us;
    m.latch_state = t.latch_state;
    m.data_len = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> out(sizeof(m) + data.size());
    std::memcpy(out.data(), &m, sizeof(m));
    std::memcpy(out.data() + sizeof(m), data.data(), data.size());
    return out;
}

// A received packet change, decoded.
struct packet_change {
    lumo_nlmsghdr hdr;
    lumo_packet_change prefix;
    std::vector<uint8_t> frame;
    [[nodiscard]] std::vector<uint8_t> bfd() const {
        return {frame.begin() + prefix.bfd_offset, frame.end()};
    }
};

// Parameters of LUMO_MSG_RX_SET_SESSION as a test writes them.
struct session_params {
    uint32_t discriminator = 0x100;
    uint8_t type = 0;
    uint8_t flags = RX_SESSION_TIMER;
    uint8_t detect_mult = 3;
    uint8_t diag = 1;
    std::vector<uint32_t> latch;
    uint32_t interval_us = 100000;
    lumo_rx_auth auth{};
    std::vector<uint8_t> failure;  // the failure message; empty: a default one
};

// A LUMO_MSG_SESSION_FAILURE message as an agent would supply it: its discriminator as payload.
inline std::vector<uint8_t> failure_message(uint32_t discriminator) {
    lumo_nlmsghdr h{};
    h.nlmsg_len = LUMO_NLMSG_HDRLEN + 4;
    h.nlmsg_type = LUMO_MSG_SESSION_FAILURE;
    std::vector<uint8_t> out(h.nlmsg_len);
    std::memcpy(out.data(), &h, sizeof(h));
    std::memcpy(out.data() + LUMO_NLMSG_HDRLEN, &discriminator, 4);
    return out;
}

inline std::vector<uint8_t> session_payload(const session_params &p) {
    lumo_rx_session_msg m{};
    m.discriminator = p.discriminator;
    m.type = p.type;
    m.flags = p.flags;
    m.detect_mult = p.detect_mult;
    m.diag = p.diag;
    for (size_t i = 0; i < p.latch.size() && i < LUMO_RX_MAX_LATCH; ++i) {
        m.latch_discriminators[i] = p.latch[i];
    }
    m.interval = p.interval_us;
    m.auth = p.auth;
    const std::vector<uint8_t> failure =
        p.failure.empty() ? failure_message(p.discriminator) : p.failure;
    m.failure_len = static_cast<uint32_t>(failure.size());
    std::vector<uint8_t> out = bytes_of(m);
    out.insert(out.end(), failure.begin(), failure.end());
    return out;
}

// A copy of a session's fields, taken under its locks.
struct session_view {
    bool found = false;
    uint32_t type = 0;
    bool timer_enabled = false;
    bool timer_pending = false;
    bool disc_timestamp = false;
    bool tlv_timestamp = false;
    uint8_t detect_mult = 0;
    uint8_t auth_type = 0;
    uint32_t rx_interval = 0;
    unsigned long expires = 0;
    unsigned long timer_expires = 0;  // the timer's own, at or before `expires` when lazy
    lumo_vrf *vrf = nullptr;
    std::vector<uint32_t> latch;  // discriminators of the filled slots
    const plat::sk_buff *fail_skb = nullptr;
    std::vector<uint8_t> failure;  // the failure message's bytes
    lumo_interval_stats interval_stats{};
    lumo_delay_stats delay_stats{};
    lumo_interval_stats period_interval_stats{};
    lumo_delay_stats period_delay_stats{};
    uint64_t auth_failures = 0;
    uint64_t passed_up = 0;
    uint64_t auth_type_mismatches = 0;
    uint64_t copy_failures = 0;
    uint64_t expand_failures = 0;
    uint64_t timeouts = 0;
    lumo_time last_rx{};
    lumo_time last_change{};
    uint32_t ifindex = 0;
    uint32_t member_ifindex = 0;
    std::vector<uint8_t> packet;
    uint32_t l3_offset = 0;
    uint32_t bfd_offset = 0;
    uint32_t auth_seq = 0;
    uint32_t retry_jiffies = 0;
    uint8_t diag = 0;
};

inline session_view view_session(uint32_t discriminator) {
    session_view v;
    plat::spin_guard_bh rx_guard(rx_lock);
    lumo_session *s = lumo_find_session_locked(discriminator);
    if (s == nullptr) {
        return v;
    }
    plat::spin_guard guard(s->lock);
    v.found = true;
    v.type = s->type;
    v.timer_enabled = s->timer_enabled != 0;
    v.timer_pending = plat::timer_pending(&s->timer);
    v.disc_timestamp = s->disc_timestamp != 0;
    v.tlv_timestamp = s->tlv_timestamp != 0;
    v.detect_mult = s->detect_mult;
    v.auth_type = s->auth.auth_type;
    v.rx_interval = s->rx_interval;
    v.expires = s->expires;
    v.timer_expires = s->timer.expires;
    v.vrf = s->vrf;
    for (tx_packet *p : s->latch_tx_packets) {
        if (p != nullptr) {
            v.latch.push_back(p->discriminator);
        }
    }
    v.fail_skb = s->fail_skb;
    if (s->fail_skb != nullptr) {
        v.failure.assign(s->fail_skb->data, s->fail_skb->data + s->fail_skb->len);
    }
    v.interval_stats = s->interval_stats;
    v.delay_stats = s->delay_stats;
    v.period_interval_stats = s->period_interval_stats;
    v.period_delay_stats = s->period_delay_stats;
    v.auth_failures = s->auth_failures;
    v.passed_up = s->passed_up;
    v.auth_type_mismatches = s->auth_type_mismatches;
    v.copy_failures = s->copy_failures;
    v.expand_failures = s->expand_failures;
    v.timeouts = s->timeouts;
    v.last_rx = s->last_rx;
    v.last_change = s->last_change;
    v.ifindex = s->ifindex;
    v.member_ifindex = s->member_ifindex;
    if (s->packet_len != 0) {
        v.packet.assign(s->packet, s->packet + s->packet_len);
    }
    v.l3_offset = s->l3_offset;
    v.bfd_offset = s->bfd_offset;
    v.auth_seq = s->auth_seq;
    v.retry_jiffies = s->retry_jiffies;
    v.diag = s->diag;
    return v;
}

// References held on the transmit packet `disc`, or -1 when the table has none.
inline int tx_refcount(uint32_t disc) {
    plat::spin_guard_bh guard(tx_lock);
    tx_packet *p = find_packet_locked(disc);
    return p != nullptr ? p->refcount.load() : -1;
}

// The BFD bytes of the packets sent with My Discriminator `disc` (IP-level sends).
inline std::vector<std::vector<uint8_t>> sent_bfd(uint32_t disc) {
    std::vector<std::vector<uint8_t>> out;
    for (const sim::sent_packet &sp : sim::sent()) {
        if (sp.sock_type != 0 || sp.data.size() < IPV4_LEN + UDP_LEN + LUMO_BFD_HDR_LEN) {
            continue;
        }
        const uint32_t l3 = (sp.data[0] & 0x0f) * 4u;
        const uint8_t *bfd = sp.data.data() + l3 + UDP_LEN;
        const uint32_t my =
            uint32_t{bfd[4]} << 24 | uint32_t{bfd[5]} << 16 | uint32_t{bfd[6]} << 8 | bfd[7];
        if (my == disc) {
            out.emplace_back(bfd, sp.data.data() + sp.data.size());
        }
    }
    return out;
}

inline size_t session_count(lumo_vrf *vrf) {
    plat::spin_guard_bh guard(rx_lock);
    size_t n = 0;
    for (list_head *p = vrf->rx_sessions.next; p != &vrf->rx_sessions; p = p->next) {
        ++n;
    }
    return n;
}

class rx_test : public engine_test {
  protected:
    void SetUp() override {
        boot_and_start();
        bfd_agent_pid.store(0);
        first_packet.store(1);
        agent_ = sim::connect(sim::init_net());
        ASSERT_NE(agent_, nullptr);
        ASSERT_EQ(agent_->join(LUMO_GROUP_PACKETS), 0);
        vrf_ = find_vrf(sim::init_net());
        ASSERT_NE(vrf_, nullptr);
        lumo_netlink_put_vrf(vrf_);  // the registry keeps it
    }

    [[nodiscard]] int set_session(const session_params &p, sim::agent *a = nullptr) {
        return request(a != nullptr ? a : agent_, LUMO_MSG_RX_SET_SESSION, session_payload(p));
    }
    [[nodiscard]] int install_tx(const tx_params &t, sim::agent *a = nullptr) {
        return request(a != nullptr ? a : agent_, LUMO_MSG_TX_SET_PACKET, tx_payload(t));
    }
    [[nodiscard]] int path_ready() {
        lumo_tx_path_ready_msg m{0};
        return request(agent_, LUMO_MSG_TX_PATH_READY, bytes_of(m));
    }
    [[nodiscard]] int delete_session(uint32_t discriminator, sim::agent *a = nullptr) {
        lumo_rx_delete_session_msg m{discriminator};
        return request(a != nullptr ? a : agent_, LUMO_MSG_RX_DELETE_SESSION, bytes_of(m));
    }

    // Delivers BFD bytes to the socket of `port` in `ns`, in an Ethernet + IPv4 + UDP frame.
    static bool receive_bytes(const std::vector<uint8_t> &bfd, uint32_t member = 0,
                              uint16_t port = LUMO_RX_PORT_SINGLE_HOP, plat::net *ns = nullptr,
                              uint32_t iif = 1) {
        return sim::inject(ns != nullptr ? ns : sim::init_net(), port, udp4_frame(bfd, port),
                           ETH_LEN, IPV4_LEN, iif, member);
    }
    static bool receive(const bfd_fields &f, uint32_t member = 0,
                        uint16_t port = LUMO_RX_PORT_SINGLE_HOP, plat::net *ns = nullptr) {
        return receive_bytes(bfd_bytes(f), member, port, ns);
    }

    // The packet changes the agent has been sent; drains its queue.
    std::vector<packet_change> take_changes(sim::agent *a = nullptr) {
        std::vector<packet_change> out;
        sim::agent *from = a != nullptr ? a : agent_;
        while (auto buf = from->recv()) {
            if (buf->size() < LUMO_NLMSG_HDRLEN + sizeof(lumo_packet_change)) {
                continue;
            }
            packet_change c{};
            std::memcpy(&c.hdr, buf->data(), sizeof(c.hdr));
            if (c.hdr.nlmsg_type != LUMO_MSG_PACKET_CHANGE) {
                continue;
            }
            std::memcpy(&c.prefix, buf->data() + LUMO_NLMSG_HDRLEN, sizeof(c.prefix));
            c.frame.assign(buf->begin() + LUMO_NLMSG_HDRLEN + sizeof(c.prefix), buf->end());
            out.push_back(std::move(c));
        }
        return out;
    }

    sim::agent *agent_ = nullptr;
    lumo_vrf *vrf_ = nullptr;
};

}  // namespace lumo::test
