// Creation and release of a VRF's transmit sockets.
#include "engine/tx/tx_socks.h"

#include <cerrno>

#include "engine/core/trace.h"
#include "engine/tx/tx_packet.h"
#include "engine/tx/tx_wheel.h"

namespace lumo {

namespace {

void release_tx_socks(lumo_vrf *vrf) {
    for (auto &sock : vrf->tx_socks) {
        if (sock != nullptr) {
            plat::sock_release(sock);
            sock = nullptr;
        }
    }
}

}  // namespace

int lumo_tx_init(lumo_vrf *vrf) {
    for (int i = 0; i < LUMO_NUM_TX_SOCKS; ++i) {
        const tx_sock_type &t = typemap[i];
        plat::socket *sock = nullptr;
        const int err =
            plat::sock_create(vrf->net, static_cast<int>(t.family), static_cast<int>(t.type),
                              static_cast<int>(t.protocol), &sock);
        if (err != 0) {
            LUMO_LOG(1, "lumo Tx: Failed to create Tx socket of type %d, err %d", i, err);
            LUMO_LOG(1, "lumo Tx: Failed to initialize tx socket type %d", i);
            release_tx_socks(vrf);
            return err;
        }
        // Sends happen in timer context and never block; a refused setting leaves the
        // platform's default in place.
        (void)plat::sock_set_sndbuf_force(sock, TX_SOCK_SNDBUF_BYTES);
        (void)plat::sock_set_priority(sock, TX_SOCK_PRIORITY);
        vrf->tx_socks[i] = sock;
        vrf->ns_refs += 1;
    }
    return 0;
}

void lumo_tx_clear(lumo_vrf *vrf) {
    plat::spin_guard_bh tx_guard(tx_lock);
    vrf->tx_cursor = {};
    if (!list_empty(&vrf->tx_packets)) {
        // Packets installed after the clearing must not take the places of those a paused
        // dump has already passed: its walk restarts.
        vrf->tx_gen.fetch_add(1, std::memory_order_relaxed);
    }
    for (list_head *pos = vrf->tx_packets.next, *next = pos->next; pos != &vrf->tx_packets;
         pos = next, next = pos->next) {
        auto *packet = lumo_list_entry(pos, tx_packet, list);
        list_del_init(&packet->list);
        hlist_del_init(&packet->hnode);
        {
            // A transmission under way finishes first: it runs under this lock.
            plat::spin_guard_bh wheel_guard(wheels[packet->wheel]->lock);
            list_del_init(&packet->wheel_node);
        }
        // Every reference is dropped under tx_lock, so this tells whether the packet
        // outlives the VRF's hold on it. Such a packet must not reach the VRF's sockets or the
        // VRF itself, which may be freed before it.
        const bool survives = packet->refcount.load(std::memory_order_relaxed) > 1;
        if (survives) {
            plat::spin_guard_bh packet_guard(packet->lock);
            packet->sock = nullptr;
        }
        put_packet_locked(packet, 1);
        if (survives) {
            packet->vrf = nullptr;
        }
    }
}

void lumo_tx_free(lumo_vrf *vrf) {
    lumo_tx_clear(vrf);
    release_tx_socks(vrf);
}

}  // namespace lumo
