// Creation and release of a VRF's receive sockets.
#include "engine/rx/rx_socks.h"

#include <cerrno>

#include "engine/control/debug.h"
#include "engine/rx/rx_input.h"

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
            return -ENOMEM;
        }
        // From here datagrams on this port reach the receive path.
        plat::sock_set_data_ready(sock, rx_data_ready, vrf);
        vrf->rx_socks[i] = sock;
    }
    return 0;
}

void lumo_rx_free(lumo_vrf *vrf) {
    release_rx_socks(vrf);
}

}  // namespace lumo
