// Transmission: patching the stored packet, the send by socket type, interval statistics and
// rescheduling. Runs in timer softirq context under the wheel's lock (or in the path-ready
// walk with bottom halves disabled), so nothing here sleeps: the message header, the address
// and the control buffer live on the stack and the send does not block.
#include "engine/tx/tx_transmit.h"

#include <cstring>

#include "engine/bfd/wire.h"
#include "engine/core/params.h"
#include "engine/core/time.h"
#include "engine/core/trace.h"
#include "engine/tx/tx_path.h"
#include "engine/tx/tx_schedule.h"
#include "engine/tx/tx_stats.h"
#include "engine/tx/tx_trace.h"
#include "lumo/tx.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace lumo {

using bfd::put_be32;

namespace {

constexpr uint64_t TIMESTAMP_MAX_SEC = 9223372035ull;  // beyond: nanoseconds saturate
constexpr uint64_t TX_MIN_LEN = 20;
constexpr uint32_t MSG_CONFIRM_MAX_PERIOD_US = 999999;
constexpr uint8_t IP_VERSION_4 = 4;

// Socket addresses and control messages as Linux lays them out (x86-64).
struct sockaddr_in6_wire {
    uint16_t family;
    uint16_t port;
    uint32_t flowinfo;
    uint8_t addr[16];
    uint32_t scope_id;
};
static_assert(sizeof(sockaddr_in6_wire) == 28);

struct sockaddr_ll_wire {
    uint16_t family;
    uint16_t protocol;
    int32_t ifindex;
    uint16_t hatype;
    uint8_t pkttype;
    uint8_t halen;
    uint8_t addr[8];
};
static_assert(sizeof(sockaddr_ll_wire) == 20);

struct cmsghdr_wire {
    uint64_t len;  // header included
    int32_t level;
    int32_t type;
};
static_assert(sizeof(cmsghdr_wire) == 16);

struct in_pktinfo_wire {
    int32_t ifindex;
    uint8_t src_addr[4];  // ipi_spec_dst: the source address to use
    uint8_t addr[4];
};
static_assert(sizeof(in_pktinfo_wire) == 12);

struct in6_pktinfo_wire {
    uint8_t addr[16];  // source address to use
    int32_t ifindex;
};
static_assert(sizeof(in6_pktinfo_wire) == 20);

constexpr int32_t SOL_IP_LEVEL = 0;
constexpr int32_t IP_PKTINFO_TYPE = 8;
constexpr int32_t SOL_IPV6_LEVEL = 41;
constexpr int32_t IPV6_PKTINFO_TYPE = 50;

struct send_buffers {
    union {
        sockaddr_in6_wire in6;
        sockaddr_ll_wire ll;
    } name;
    alignas(8) uint8_t control[sizeof(cmsghdr_wire) + sizeof(in6_pktinfo_wire)];
};

[[nodiscard]] bool is_ipv4(const uint8_t *ip) {
    return (ip[0] >> 4) == IP_VERSION_4;
}

[[nodiscard]] bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

template <typename T>
uint32_t put_cmsg(uint8_t *buf, int32_t level, int32_t type, const T &payload) {
    const cmsghdr_wire hdr{sizeof(cmsghdr_wire) + sizeof(T), level, type};
    std::memcpy(buf, &hdr, sizeof hdr);
    std::memcpy(buf + sizeof hdr, &payload, sizeof payload);
    return static_cast<uint32_t>(sizeof hdr + sizeof payload);
}

// The address, control message and flags of a send on the IP-level socket. The data starts
// with its IP header (the layout check made sure of it).
void build_ip_send(const tx_packet *packet, send_buffers *bufs, plat::send_desc *desc)
    LUMO_REQUIRES(packet->lock) {
    const uint8_t *ip = packet->data;
    sockaddr_in6_wire &sa = bufs->name.in6;
    sa = {};
    sa.family = plat::LUMO_AF_INET6;
    uint32_t controllen = 0;
    if (is_ipv4(ip)) {
        // ::ffff:a.b.c.d selects IPv4.
        sa.addr[10] = 0xff;
        sa.addr[11] = 0xff;
        std::memcpy(&sa.addr[12], ip + 16, 4);
        if (packet->ifindex != 0 || !all_zero(ip + 12, 4)) {
            in_pktinfo_wire info{};
            info.ifindex = static_cast<int32_t>(packet->ifindex);
            std::memcpy(info.src_addr, ip + 12, 4);
            controllen = put_cmsg(bufs->control, SOL_IP_LEVEL, IP_PKTINFO_TYPE, info);
        }
    } else {
        std::memcpy(sa.addr, ip + 24, 16);
        if (packet->ifindex != 0 || !all_zero(ip + 8, 16)) {
            in6_pktinfo_wire info{};
            std::memcpy(info.addr, ip + 8, 16);
            info.ifindex = static_cast<int32_t>(packet->ifindex);
            controllen = put_cmsg(bufs->control, SOL_IPV6_LEVEL, IPV6_PKTINFO_TYPE, info);
        }
    }
    desc->name = &sa;
    desc->namelen = sizeof sa;
    desc->control = controllen != 0 ? bufs->control : nullptr;
    desc->controllen = controllen;
    desc->flags = plat::LUMO_MSG_DONTWAIT;
    if (packet->period <= MSG_CONFIRM_MAX_PERIOD_US) {
        desc->flags |= plat::LUMO_MSG_CONFIRM;
    }
}

void build_link_send(const tx_packet *packet, send_buffers *bufs, plat::send_desc *desc)
    LUMO_REQUIRES(packet->lock) {
    sockaddr_ll_wire &sa = bufs->name.ll;
    sa = {};
    sa.family = plat::LUMO_AF_PACKET;
    sa.ifindex = static_cast<int32_t>(packet->ifindex);
    sa.halen = 6;
    desc->name = &sa;
    desc->namelen = sizeof sa;
    desc->control = nullptr;
    desc->controllen = 0;
    desc->flags = plat::LUMO_MSG_DONTWAIT;
}

// Writes the timestamp, big-endian, into the first element of type 0x81 after the
// authentication section. h holds `avail` bytes. Only an element long enough for the stamp is
// written, and the walk stops at the end of the data and at an element of length 0.
void stamp_element(uint8_t *h, uint64_t avail, uint32_t stamp) {
    uint64_t pos = LUMO_BFD_HDR_LEN;
    if ((h[LUMO_BFD_OFF_FLAGS] & LUMO_BFD_FLAG_AUTH) != 0) {
        if (avail <= LUMO_BFD_OFF_AUTH_LEN) {
            return;
        }
        pos += h[LUMO_BFD_OFF_AUTH_LEN];
    }
    uint64_t limit = h[LUMO_BFD_OFF_LENGTH];
    // The 8-byte section of type 255 is not counted in Length.
    if (avail > limit && avail > LUMO_BFD_OFF_AUTH_TYPE &&
        h[LUMO_BFD_OFF_AUTH_TYPE] == LUMO_AUTH_SEQ_NUM_ONLY) {
        limit += LUMO_AUTH_LEN_SEQ_NUM_ONLY;
    }
    if (limit > avail) {
        limit = avail;
    }
    while (pos + 1 < limit) {
        const uint8_t type = h[pos];
        const uint8_t elen = h[pos + 1];
        if (type == LUMO_TX_ELEMENT_TIMESTAMP) {
            if (elen >= LUMO_TX_TIMESTAMP_ELEMENT_LEN &&
                pos + LUMO_TX_TIMESTAMP_ELEMENT_LEN <= avail) {
                const uint8_t be[4] = {
                    static_cast<uint8_t>(stamp >> 24), static_cast<uint8_t>(stamp >> 16),
                    static_cast<uint8_t>(stamp >> 8), static_cast<uint8_t>(stamp)};
                std::memcpy(h + pos + 2, be, sizeof be);
            }
            return;
        }
        if (elen == 0) {
            return;
        }
        pos += elen;
    }
}

}  // namespace

uint32_t tx_timestamp(uint64_t raw_ns) {
    if (raw_ns / NSEC_PER_SEC > TIMESTAMP_MAX_SEC) {
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(raw_ns / 16);
}

namespace {

// The UDP checksum of a packet whose headers lie within its data. The caller holds the
// packet's lock.
void write_udp_checksum(tx_packet *packet) {
    const auto udp_len = static_cast<int32_t>(packet->len - packet->bfd_offset + 8);
    if (udp_len <= 0) {
        return;
    }
    uint8_t *udp = packet->data + packet->bfd_offset - 8;
    const uint16_t sum =
        lumo_udp_checksum(packet->data + packet->ip_offset, udp, static_cast<uint32_t>(udp_len));
    udp[6] = static_cast<uint8_t>(sum >> 8);
    udp[7] = static_cast<uint8_t>(sum);
}

}  // namespace

void update_udp_checksum(tx_packet *packet, uint8_t force) {
    if (packet->auth.auth_type == LUMO_AUTH_NONE && force == 0) {
        return;
    }
    if (!tx_layout_fits(packet->type, packet->data, packet->len, packet->ip_offset,
                        packet->bfd_offset, packet->auth)) {
        return;
    }
    write_udp_checksum(packet);
}

void record_interval_stats(lumo_tx_interval_stats *stats, uint64_t interval_us, uint32_t period_us,
                           uint32_t discriminator) {
    stats->count++;
    if (stats->count == 1) {
        LUMO_TRACE(3, discriminator, "lumo Tx (%u): Skipping period tx stats for %u", discriminator,
                   discriminator);
        return;
    }
    stats->sum += interval_us;
    const auto interval32 = static_cast<uint32_t>(interval_us);
    if (interval32 < stats->min) {
        stats->min = interval32;
    }
    if (interval32 > stats->max) {
        stats->max = interval32;
    }
    const uint64_t p = period_us;
    if (interval_us <= p) {
        stats->buckets[0]++;
    } else if (interval_us <= 2 * p) {
        stats->buckets[1]++;
    } else if (interval_us <= 3 * p) {
        stats->buckets[2]++;
    } else {
        stats->buckets[3]++;
    }
}

namespace {

// The packet's shared-memory export after a counted event or a regular transmission; with
// shared memory off it costs one branch.
void export_tx_locked(const tx_packet *packet) LUMO_REQUIRES(packet->lock) {
    if (toggle_BfdShmemStats_enabled) [[unlikely]] {
        write_nacre_tx_stats(packet);
    }
}

}  // namespace

void tx_trigger(tx_packet *packet, uint8_t from_wheel, tx_batch *batch) {
    const uint32_t d = packet->discriminator;
    LUMO_TRACE(3, d, "lumo Tx (%u): Triggered Tx, lumo_tx_path_ready %u discriminator %u", d,
               unsigned{lumo_tx_path_ready.load(std::memory_order_relaxed)}, d);
    plat::spin_guard_bh guard(packet->lock);
    if (packet->dead != 0) {
        LUMO_TRACE(3, d, "lumo Tx (%u): Reached dead tx %u", d, d);
        return;
    }
    if (packet->data == nullptr) {
        LUMO_TRACE(2, d, "lumo Tx (%u): No packet to send!", d);
        packet->no_data++;
        export_tx_locked(packet);
        return;
    }
    const bool fits = tx_layout_fits(packet->type, packet->data, packet->len, packet->ip_offset,
                                     packet->bfd_offset, packet->auth);
    if (packet->len < TX_MIN_LEN || (!fits && packet->diag == 0)) {
        LUMO_TRACE(2, d, "lumo Tx (%u): Packet too short. %lu bytes", d,
                   static_cast<unsigned long>(packet->len));
        packet->too_short++;
        export_tx_locked(packet);
        return;
    }

    uint8_t *h = packet->data + packet->bfd_offset;
    uint8_t poll = 0;
    uint8_t final_bit = 0;
    if (fits) {
        poll = h[LUMO_BFD_OFF_FLAGS] & LUMO_BFD_FLAG_POLL;
        final_bit = h[LUMO_BFD_OFF_FLAGS] & LUMO_BFD_FLAG_FINAL;
        if (final_bit != 0) {
            // RFC 5880 section 6.5: never Poll and Final together.
            h[LUMO_BFD_OFF_FLAGS] &= static_cast<uint8_t>(~LUMO_BFD_FLAG_POLL);
            LUMO_TRACE(3, d, "lumo Tx (%u): Final is set, clearing Poll", d);
        }
        if (packet->stamp_header != 0 || packet->stamp_tlv != 0) {
            const uint32_t stamp = tx_timestamp(plat::ktime_get_raw_ns());
            if (packet->stamp_header != 0) {
                std::memcpy(h + LUMO_BFD_OFF_MY_DISC, &stamp, sizeof stamp);  // host order
            } else {
                stamp_element(h, packet->len - packet->bfd_offset, stamp);
            }
        }
    }

    if (packet->diag != 0) {
        LUMO_TRACE(2, d, "lumo Tx (%u): Packet %u latched to diag %u", d, d, packet->diag);
        packet->latched++;
        export_tx_locked(packet);
        packet->period = packet->latch_period;
        if (!fits) {
            packet->too_short_to_modify++;
            export_tx_locked(packet);
            LUMO_TRACE(2, d, "lumo Tx (%u): Packet too short to modify (disc %u len %zu < %lu)", d,
                       d, static_cast<size_t>(packet->len),
                       static_cast<unsigned long>(packet->bfd_offset) + LUMO_BFD_HDR_LEN);
            update_udp_checksum(packet, 1);
            return;
        }
        h[LUMO_BFD_OFF_VERS_DIAG] =
            static_cast<uint8_t>((h[LUMO_BFD_OFF_VERS_DIAG] & ~LUMO_BFD_DIAG_MASK) |
                                 (packet->diag & LUMO_BFD_DIAG_MASK));
        h[LUMO_BFD_OFF_FLAGS] = static_cast<uint8_t>(
            (h[LUMO_BFD_OFF_FLAGS] & ~LUMO_BFD_STATE_MASK) |
            ((packet->latch_state << LUMO_BFD_STATE_SHIFT) & LUMO_BFD_STATE_MASK));
        put_be32(h + LUMO_BFD_OFF_YOUR_DISC, 0);
        put_be32(h + LUMO_BFD_OFF_DESIRED_MIN_TX, packet->latch_period);
        packet->diag = 0;
    }

    lumo_auth_process(packet->data, packet->bfd_offset, packet->auth.auth_type, &packet->auth_seq,
                      &packet->auth.section, tx::r_trace);
    write_udp_checksum(packet);  // the headers lie within the data (`fits`)

    send_buffers bufs;
    plat::send_desc desc;
    if (packet->type == LUMO_TX_SOCK_IP) {
        build_ip_send(packet, &bufs, &desc);
    } else if (packet->type == LUMO_TX_SOCK_LINK) {
        build_link_send(packet, &bufs, &desc);
    } else {
        LUMO_LOG(1, "lumo Tx: Packet %u has invalid type %d", d, static_cast<int>(packet->type));
        return;
    }
    desc.data = packet->data;
    desc.len = static_cast<uint32_t>(packet->len);
    // From a walk the send joins the wheel's batch, which counts its result once it has gone
    // out; a send whose error line would be printed goes out at once, after the batch.
    if (batch == nullptr || packet->sock == nullptr || lumo_trace_enabled(2, d) ||
        !tx_batch_add(batch, packet, packet->sock, desc)) {
        if (batch != nullptr) {
            tx_batch_send(batch);
        }
        const int sent =
            packet->sock == nullptr ? -ESHUTDOWN : plat::kernel_sendmsg(packet->sock, desc);
        if (sent < 0 || static_cast<uint64_t>(sent) != packet->len) {
            LUMO_TRACE(2, d, "lumo Tx (%u): Error Txing: %d", d, sent);
            packet->tx_errors++;
            export_tx_locked(packet);
        }
    }

    h[LUMO_BFD_OFF_FLAGS] =
        static_cast<uint8_t>((h[LUMO_BFD_OFF_FLAGS] & ~LUMO_BFD_FLAG_POLL) | poll);
    if (final_bit != 0 && packet->oob != 0) {
        LUMO_TRACE(3, d, "lumo Tx (%u): Final cleared, Poll restored to: %d", d, poll != 0 ? 1 : 0);
        h[LUMO_BFD_OFF_FLAGS] &= static_cast<uint8_t>(~LUMO_BFD_FLAG_FINAL);
    }

    const unsigned long now = batch != nullptr ? batch->now : plat::jiffies();
    if (packet->oob != 0) {
        // An out-of-band transmission leaves the regular cadence and its statistics alone.
        schedule_packet_at(packet, from_wheel, now);
        return;
    }
    const uint64_t raw_ns = plat::ktime_get_raw_ns();
    const lumo_time t = lumo_time_of_ns(raw_ns);
    const uint64_t interval_us = plat::jiffies_to_usecs(now - packet->last_tx_jiffies);
    LUMO_TRACE(3, d, "lumo Tx (%u): Lateness is %lld, now is %llu.%09lu, last_tx %llu.%09lu", d,
               static_cast<long long>(interval_us), static_cast<unsigned long long>(t.sec),
               static_cast<unsigned long>(t.nsec),
               static_cast<unsigned long long>(packet->last_tx.sec),
               static_cast<unsigned long>(packet->last_tx.nsec));
    record_interval_stats(&packet->stats, interval_us, packet->period, d);
    record_interval_stats(&packet->periodic_stats, interval_us, packet->period, d);
    packet->last_tx_jiffies = now;
    packet->last_tx = t;
    export_tx_locked(packet);
    schedule_packet_at(packet, from_wheel, now);
}

}  // namespace lumo
