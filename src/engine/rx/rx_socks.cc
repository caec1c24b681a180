// Creation and release of a VRF's receive sockets.
#include "engine/rx/rx_socks.h"

#include <cerrno>

#include "engine/core/trace.h"
#include "engine/rx/rx_input.h"
#include "engine/rx/rx_session.h"

namespace lumo {

namespace {

void release_rx_socks(lumo_vrf *vrf) {
    for (auto &sock : vrf->rx_socks) {
        if (sock != nullptr) {
            plat::sock_release(sock);
            sock = nullptr;
        }
    }
}

}  // namespace

int lumo_rx_init(lumo_vrf *vrf) {
    for (int i = 0; i < LUMO_NUM_RX_SOCKS; ++i) {
        plat::socket *sock = nullptr;
        int err =
            plat::sock_create_kern(vrf->net, plat::LUMO_AF_INET6, plat::LUMO_SOCK_DGRAM, 0, &sock);
        if (err != 0) {
            LUMO_LOG(1, "lumo Rx: Failed creating Rx socket of type %d %d", i, err);
        } else {
            err = plat::kernel_bind_in6_any(sock, type_to_port[i]);
            if (err != 0) {
                LUMO_LOG(1, "lumo Rx: Failed to bind Rx socket type %d %d", i, err);
                plat::sock_release(sock);
            }
        }
        if (err != 0) {
            LUMO_LOG(1, "lumo Rx: Failed to initialize rx socket type %d", i);
            release_rx_socks(vrf);
            return err;
        }
        // From here datagrams on this port reach the receive path.
        plat::sock_set_data_ready(sock, rx_data_ready, vrf);
        plat::sock_set_rx_prefetch(sock, rx_prefetch);  // after the VRF it reads
        vrf->rx_socks[i] = sock;
    }
    return 0;
}

void lumo_rx_clear(lumo_vrf *vrf) {
    list_head doomed;
    {
        plat::spin_guard_bh guard(rx_lock);
        if (!list_empty(&vrf->rx_sessions)) {
            // Sessions installed after the clearing must not take the places of those a
            // paused dump has already passed: its walk restarts.
            vrf->rx_gen.fetch_add(1, std::memory_order_relaxed);
        }
        while (!list_empty(&vrf->rx_sessions)) {
            auto *s = lumo_list_entry(vrf->rx_sessions.next, lumo_session, list);
            list_move(&s->list, &doomed);
            hlist_del_init(&s->hnode);
        }
        vrf->rx_cursor = {};
    }
    // free_session waits for the detection timer and takes other locks: outside rx_lock.
    while (!list_empty(&doomed)) {
        auto *s = lumo_list_entry(doomed.next, lumo_session, list);
        list_del_init(&s->list);
        free_session(s);
    }
}

void lumo_rx_free(lumo_vrf *vrf) {
    lumo_rx_clear(vrf);
    release_rx_socks(vrf);
}

void lumo_rx_release_all() {
    list_head doomed;
    {
        plat::spin_guard_bh guard(rx_lock);
        for (hlist_head &bucket : lumo_session_ht) {
            while (bucket.first != nullptr) {
                auto *s = lumo_list_entry(bucket.first, lumo_session, hnode);
                hlist_del_init(&s->hnode);
                list_move(&s->list, &doomed);
                s->vrf->rx_cursor = {};
            }
        }
    }
    while (!list_empty(&doomed)) {
        auto *s = lumo_list_entry(doomed.next, lumo_session, list);
        list_del_init(&s->list);
        free_session(s);
    }
}

}  // namespace lumo
