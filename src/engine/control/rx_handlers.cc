// Handlers of the receive engine's messages: RX_SET_SESSION and RX_DELETE_SESSION. Each reads
// and checks its payload (the dispatcher has checked its fixed part), then calls the receive
// engine.
#include <cerrno>

#include "engine/control/handlers.h"
#include "engine/core/trace.h"
#include "engine/rx/rx_session.h"
#include "lumo/rx.h"
#include "platform/netlink.h"

namespace lumo {

int lumo_rx_set_session(lumo_vrf *vrf, plat::sk_buff * /*skb*/, const lumo_nlmsghdr *nlh) {
    const auto *msg = static_cast<const lumo_rx_session_msg *>(plat::nlmsg_data(nlh));
    const uint32_t d = msg->discriminator;
    LUMO_TRACE(2, d, "lumo Rx (%u): Processing RX_SET_SESSION for session %u vrf %p", d, d,
               static_cast<void *>(vrf));
    if (d == 0) {
        return -EINVAL;
    }
    if (msg->type >= LUMO_RX_SOCK_TYPES) {
        return -EAFNOSUPPORT;
    }
    // The failure message must lie within the request.
    const uint32_t payload_len = plat::nlmsg_payload_len(nlh);
    if (msg->failure_len > payload_len - sizeof(lumo_rx_session_msg)) {
        return -EINVAL;
    }
    return rx_install(vrf, msg);
}

int lumo_rx_delete_session(lumo_vrf *vrf, plat::sk_buff * /*skb*/, const lumo_nlmsghdr *nlh) {
    const auto *msg = static_cast<const lumo_rx_delete_session_msg *>(plat::nlmsg_data(nlh));
    const uint32_t d = msg->discriminator;
    LUMO_TRACE(2, d, "lumo Rx (%u): Processing RX_DELETE_SESSION for session %u vrf %p", d, d,
               static_cast<void *>(vrf));
    if (d == 0) {
        return -EINVAL;
    }
    return rx_remove(d);
}

}  // namespace lumo
