// The receive path.
#include "engine/rx/rx_input.h"

#include "engine/control/debug.h"
#include "engine/control/vrf.h"

namespace lumo {

// Takes one datagram per wake-up. The receive engine completes this path; until then the
// datagram is dropped.
void rx_data_ready(plat::socket *sock) {
    auto *vrf = static_cast<lumo_vrf *>(plat::sock_user_data(sock));
    LUMO_LOG(3, "lumo Rx: Received packet");
    int err = 0;
    plat::sk_buff *skb = plat::skb_recv_udp(sock, 0, &err);
    if (skb == nullptr) {
        LUMO_LOG(2, "lumo Rx: Packet missing!");
        vrf->rx_missing.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    plat::kfree_skb(skb);
}

}  // namespace lumo
