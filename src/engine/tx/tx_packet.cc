// Installation, replacement and deletion of transmit packets, lookups with references and the
// release on the last reference; the control plane reads the messages that ask for them.
#include "engine/tx/tx_packet.h"

#include <cerrno>
#include <cstring>

#include "engine/core/params.h"
#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "engine/shm/module_stats.h"
#include "engine/shm/nwp.h"
#include "engine/tx/tx_path.h"
#include "engine/tx/tx_schedule.h"
#include "engine/tx/tx_stats.h"
#include "engine/tx/tx_transmit.h"
#include "engine/tx/tx_wheel.h"
#include "lumo/tx.h"
#include "platform/alloc.h"

namespace lumo {

uint64_t tx_packet_alloc = 0;

namespace {

constexpr uint32_t IPV4_HDR_LEN = 20;
constexpr uint32_t IPV6_HDR_LEN = 40;
constexpr uint32_t UDP_HDR_LEN = 8;

[[nodiscard]] bool ip_header_fits(const uint8_t *data, uint64_t len, uint64_t offset) {
    if (offset >= len) {
        return false;
    }
    const uint32_t hdr_len = (data[offset] >> 4) == 4 ? IPV4_HDR_LEN : IPV6_HDR_LEN;
    return offset + hdr_len <= len;
}

// The wheel of a new packet: the k-th allocated wheel, k = tx_packet_alloc modulo the number
// of wheels, so that packets spread over the wheels round robin.
[[nodiscard]] uint8_t choose_wheel_locked() LUMO_REQUIRES(tx_lock) {
    tx_packet_alloc++;
    const uint64_t k = tx_packet_alloc % static_cast<uint64_t>(num_tx_wheels);
    uint64_t seen = 0;
    for (int i = 0; i < LUMO_MAX_WHEELS; i++) {
        if (wheels[i] == nullptr) {
            continue;
        }
        if (seen == k) {
            return static_cast<uint8_t>(i);
        }
        seen++;
    }
    // Unreachable: num_tx_wheels counts the non-empty slots.
    return 0;
}

// A new packet, linked into the table and its VRF's list, on no wheel slot, never configured.
[[nodiscard]] tx_packet *create_packet_locked(lumo_vrf *vrf, uint32_t disc)
    LUMO_REQUIRES(tx_lock) LUMO_NO_THREAD_SAFETY_ANALYSIS {
    auto *packet = plat::knew<tx_packet>(plat::GFP_ATOMIC);
    if (packet == nullptr) {
        return nullptr;
    }
    // The record is not shared until it is linked below.
    INIT_LIST_HEAD(&packet->list);
    INIT_LIST_HEAD(&packet->wheel_node);
    packet->refcount.store(1, std::memory_order_relaxed);
    packet->vrf = vrf;
    packet->type = TX_SOCK_NONE;
    reset_interval_stats(&packet->stats);
    reset_interval_stats(&packet->periodic_stats);
    packet->discriminator = disc;
    packet->wheel = choose_wheel_locked();
    list_add_tail(&packet->list, &vrf->tx_packets);
    hlist_add_head(&packet->hnode, &lumo_packet_ht[lumo_discr_bucket(disc)]);
    if (toggle_BfdShmemStats_enabled) {
        write_nacre_tx_stats(packet);
    }
    return packet;
}

// Copies the settings of the payload into the packet (steps 8 to 11 of an installation).
void configure_packet_locked(tx_packet *packet, lumo_vrf *vrf, const lumo_tx_set_packet_msg &msg)
    LUMO_REQUIRES(packet->lock) {
    const uint32_t disc = packet->discriminator;
    const uint32_t old_period = packet->period;
    packet->ifindex = msg.ifindex;
    packet->period = msg.period_us;
    packet->oob = (msg.flags & LUMO_TX_FLAG_OOB) != 0 ? 1 : 0;
    packet->stamp_header = (msg.flags & LUMO_TX_FLAG_STAMP_HEADER) != 0 ? 1 : 0;
    packet->stamp_tlv = (msg.flags & LUMO_TX_FLAG_STAMP_TLV) != 0 ? 1 : 0;
    packet->ip_offset = msg.ip_offset;
    packet->bfd_offset = msg.bfd_offset;
    packet->latch_period = msg.latch_period_us;
    packet->latch_state = msg.latch_state;
    packet->jitter_mode = msg.jitter_mode;

    if (msg.auth.auth_type != packet->auth.auth_type) {
        LUMO_TRACE(2, disc, "lumo Tx (%u): Changing auth type from %d to %d", disc,
                   packet->auth.auth_type, msg.auth.auth_type);
    }
    packet->auth = msg.auth;

    if (msg.sock_type != packet->type) {
        LUMO_TRACE(2, disc, "lumo Tx (%u): Changing type from %d to %d", disc,
                   static_cast<int>(packet->type), static_cast<int>(msg.sock_type));
    }
    packet->type = msg.sock_type;
    packet->sock = vrf->tx_socks[msg.sock_type];

    if (packet->period != old_period) {
        reset_interval_stats(&packet->stats);
        reset_interval_stats(&packet->periodic_stats);
        if (toggle_BfdShmemStats_enabled) {
            write_nacre_tx_stats(packet);
        }
    }
}

}  // namespace

void lumo_tx_start() {
    plat::spin_guard_bh guard(tx_lock);
    tx_packet_alloc = 0;
    lumo_tx_path_ready.store(0, std::memory_order_relaxed);
    lumo_randomize_delay.store(0, std::memory_order_relaxed);
}

void reset_interval_stats(lumo_tx_interval_stats *stats) {
    *stats = {};
    stats->min = TX_STATS_MIN_NONE;
}

bool tx_layout_fits(uint32_t type, const uint8_t *data, uint64_t len, uint32_t ip_offset,
                    uint32_t bfd_offset, const lumo_tx_auth &auth) {
    if (data == nullptr || bfd_offset < UDP_HDR_LEN ||
        uint64_t{bfd_offset} + LUMO_BFD_HDR_LEN > len) {
        return false;
    }
    if (!ip_header_fits(data, len, ip_offset)) {
        return false;
    }
    if (type == LUMO_TX_SOCK_IP && !ip_header_fits(data, len, 0)) {
        return false;
    }
    // What authentication writes (Sequence Number, digest) and what the digest covers.
    if (lumo_auth_has_seq_num(auth.auth_type)) {
        const int section = lumo_auth_header_len_hdr(auth.auth_type, &auth.section);
        const uint64_t length = data[bfd_offset + LUMO_BFD_OFF_LENGTH];
        if (uint64_t{bfd_offset} + LUMO_BFD_HDR_LEN + static_cast<uint64_t>(section) > len ||
            uint64_t{bfd_offset} + length > len) {
            return false;
        }
    }
    return true;
}

tx_packet *find_packet_locked(uint32_t discriminator) {
    for (hlist_node *n = lumo_packet_ht[lumo_discr_bucket(discriminator)].first; n != nullptr;
         n = n->next) {
        auto *packet = lumo_list_entry(n, tx_packet, hnode);
        if (packet->discriminator == discriminator) {
            return packet;
        }
    }
    return nullptr;
}

int tx_install(lumo_vrf *vrf, const lumo_tx_set_packet_msg &msg, const uint8_t *data) {
    const uint32_t d = msg.discriminator;
    if (!tx_layout_fits(msg.sock_type, data, msg.data_len, msg.ip_offset, msg.bfd_offset,
                        msg.auth)) {
        LUMO_TRACE(2, d, "lumo Tx (%u): Headers outside the packet data (ip %u bfd %u len %u)", d,
                   msg.ip_offset, msg.bfd_offset, msg.data_len);
        return -EINVAL;
    }
    if (num_tx_wheels == 0) {
        LUMO_TRACE(1, d, "lumo Tx (%u): No transmit wheel", d);
        return -ENXIO;
    }
    if (vrf->tx_socks[msg.sock_type] == nullptr) {
        LUMO_TRACE(2, d, "lumo Tx (%u): Returning %d", d, -ESHUTDOWN);
        return -ESHUTDOWN;
    }
    // The new data is made before anything changes, so that a shortage of memory leaves the
    // packet as it was.
    auto *copy = static_cast<uint8_t *>(
        plat::kzalloc(msg.data_len == 0 ? 1 : msg.data_len, plat::GFP_KERNEL));
    if (copy == nullptr) {
        LUMO_TRACE(2, d, "lumo Tx (%u): Failed to allocate packet data", d);
        return -ENOMEM;
    }
    std::memcpy(copy, data, msg.data_len);

    int result = 0;
    {
        plat::spin_guard_bh tx_guard(tx_lock);
        LUMO_TRACE(2, d, "lumo Tx (%u): Got packets lock", d);
        tx_packet *packet = find_packet_locked(d);
        if (packet != nullptr && packet->vrf != vrf) {
            // Discriminators are global, sockets are per VRF: a packet is only ever sent
            // through the sockets of the VRF whose list holds it.
            LUMO_TRACE(2, d, "lumo Tx (%u): Discriminator in use by another vrf", d);
            result = -EEXIST;
        } else if (packet == nullptr && vrf->unlisted.load(std::memory_order_relaxed)) {
            // The VRF is being emptied for release: its sockets are about to go.
            result = -ENODEV;
        } else if (packet == nullptr) {
            LUMO_TRACE(2, d, "lumo Tx (%u): Allocating new packet", d);
            packet = create_packet_locked(vrf, d);
            if (packet == nullptr) {
                result = -ENOMEM;
            }
        }
        if (result == 0) {
            tx_wheel *wheel = wheels[packet->wheel];
            plat::spin_guard_bh wheel_guard(wheel->lock);
            plat::spin_guard_bh packet_guard(packet->lock);
            LUMO_TRACE(2, d, "lumo Tx (%u): Got packet lock", d);
            configure_packet_locked(packet, vrf, msg);
            LUMO_TRACE(2, d, "lumo Tx (%u): Copying packet data of %d byte", d,
                       static_cast<int>(msg.data_len));
            plat::kfree(packet->data);
            packet->data = copy;
            packet->len = msg.data_len;
            copy = nullptr;
            update_udp_checksum(packet, 0);
            if (lumo_tx_path_ready.load(std::memory_order_acquire) != 0) {
                schedule_packet(packet, 0);
            }
        }
    }
    plat::kfree(copy);
    if (toggle_BfdShmemStats_enabled) {
        write_nacre_md_stats(vrf);
    }
    LUMO_TRACE(2, d, "lumo Tx (%u): Returning %d", d, result);
    return result;
}

int tx_remove(lumo_vrf *vrf, uint32_t d) {
    lumo_vrf *packet_vrf = nullptr;
    {
        plat::spin_guard_bh tx_guard(tx_lock);
        tx_packet *packet = find_packet_locked(d);
        if (packet == nullptr) {
            return -ENOENT;
        }
        {
            plat::spin_guard_bh packet_guard(packet->lock);
            packet->dead = 1;
        }
        LUMO_TRACE(3, d, "lumo Tx (%u): Unlinking tx %u on delete", d, packet->discriminator);
        list_del_init(&packet->list);
        hlist_del_init(&packet->hnode);
        packet->vrf->tx_cursor = {};
        {
            plat::spin_guard_bh wheel_guard(wheels[packet->wheel]->lock);
            list_del_init(&packet->wheel_node);
        }
        // The dump of the VRF whose list changed restarts its walk.
        packet->vrf->tx_gen.fetch_add(1, std::memory_order_relaxed);
        packet_vrf = packet->vrf;
        put_packet_locked(packet, 0);
    }
    // The unlinking changed the VRF's packet count. Exported here, with no lock held, rather
    // than at the last reference: that one may come under tx_lock without rx_lock, and the
    // session count takes rx_lock, which comes first. Only the request's VRF is known to be
    // alive here; discriminators are bound to their VRF, so that is the packet's.
    if (toggle_BfdShmemStats_enabled && packet_vrf == vrf) {
        write_nacre_md_stats(vrf);
    }
    return 0;
}

tx_packet *lumo_tx_get_packet(lumo_vrf *vrf, uint32_t discriminator) {
    (void)vrf;  // discriminators are global
    plat::spin_guard_bh vrf_guard(lumo_vrf_lock);
    plat::spin_guard_bh tx_guard(tx_lock);
    tx_packet *packet = find_packet_locked(discriminator);
    if (packet == nullptr) {
        LUMO_TRACE(3, discriminator, "lumo Tx (%u): not in vrf, walking others", discriminator);
        return nullptr;
    }
    const int refs = packet->refcount.fetch_add(1, std::memory_order_relaxed) + 1;
    LUMO_TRACE(3, discriminator, "lumo Tx (%u): disc found: refcount: %d", discriminator, refs);
    return packet;
}

void lumo_tx_put_packet(tx_packet *packet) {
    plat::spin_guard_bh tx_guard(tx_lock);
    const uint32_t d = packet->discriminator;
    LUMO_TRACE(3, d, "lumo Tx (%u): Releasing tx packet %u", d, d);
    put_packet_locked(packet, 0);
}

void put_packet_locked(tx_packet *packet, uint8_t dead) {
    // The module entry is exported by the unlinking (tx_remove), which is what changes the
    // VRF's packet count, not here.
    const uint32_t d = packet->discriminator;
    {
        plat::spin_guard_bh packet_guard(packet->lock);
        if (dead != 0) {
            packet->dead = 1;
        }
        if (packet->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return;
        }
        LUMO_TRACE(3, d, "lumo Tx (%u): Unlinking tx %u on last ref", d, d);
        plat::kfree(packet->data);
        packet->data = nullptr;
        packet->sock = nullptr;
        if (LUMO_WARN(!list_empty(&packet->list),
                      "Packet structure with 0 refcount still in hash table. packet: %u, dead: %d",
                      packet->discriminator, packet->dead)) {
            list_del_init(&packet->list);
            if (packet->vrf != nullptr) {
                packet->vrf->tx_cursor = {};
            }
        }
        hlist_del_init(&packet->hnode);
        LUMO_TRACE(2, d, "lumo Tx (%u): Free tx_packet", d);
    }
    if (toggle_BfdShmemStats_enabled) {
        plat::spin_guard_bh guard(lumo_nacre_lock);
        nwp_delete_tx_entry(&nwp, d);
    }
    plat::kdelete(packet);
}

uint32_t lumo_tx_get_discr(const tx_packet *packet) {
    return packet->discriminator;
}

}  // namespace lumo
