// Handlers of the transmit engine's messages: TX_SET_PACKET, TX_DELETE_PACKET and
// TX_PATH_READY. Each reads and checks its payload, then calls the transmit engine.
#include <cerrno>
#include <cstring>

#include "engine/control/handlers.h"
#include "engine/core/trace.h"
#include "engine/tx/tx_packet.h"
#include "engine/tx/tx_path.h"
#include "engine/tx/tx_trace.h"
#include "lumo/tx.h"
#include "platform/netlink.h"

namespace lumo {

int lumo_tx_set_packet(lumo_vrf *vrf, plat::sk_buff * /*skb*/, const lumo_nlmsghdr *nlh) {
    const uint32_t payload_len = plat::nlmsg_payload_len(nlh);
    const auto *payload = static_cast<const uint8_t *>(plat::nlmsg_data(nlh));
    lumo_tx_set_packet_msg msg;
    // Must come before the data check below: both operands there are unsigned, so a payload
    // shorter than the fixed part would wrap `payload_len - sizeof msg` to a huge limit.
    if (payload_len < sizeof msg) {
        return -EINVAL;
    }
    std::memcpy(&msg, payload, sizeof msg);
    const uint32_t d = msg.discriminator;
    LUMO_TRACE(2, d, "lumo Tx (%u): Processing TX_SET_PACKET for session %u vrf %p", d, d,
               static_cast<void *>(vrf));
    // The data must lie within the message.
    if (msg.data_len > payload_len - sizeof msg) {
        LUMO_TRACE(2, d, "lumo Tx (%u): Packet data of %u byte beyond message of %u byte", d,
                   msg.data_len, payload_len);
        return -EINVAL;
    }
    // Gets the message in place rather than the copy, so the data behind the fixed part is
    // reachable through the pointer; its length has been bounded by now.
    const int valid = lumo_tx_set_packet_valid(
        reinterpret_cast<const lumo_tx_set_packet_msg *>(payload), tx::r_trace);
    if (valid != 0) {
        return valid;
    }
    // The data starts right after the fixed part. With 10 bytes there, a data_len of 10 or 4 gets
    // this far and 11 does not, so trailing bytes are no error.
    return tx_install(vrf, msg, payload + sizeof msg);
}

int lumo_tx_delete_packet(lumo_vrf *vrf, plat::sk_buff * /*skb*/, const lumo_nlmsghdr *nlh) {
    if (plat::nlmsg_payload_len(nlh) < sizeof(uint32_t)) {
        return -EINVAL;
    }
    uint32_t d = 0;
    std::memcpy(&d, plat::nlmsg_data(nlh), sizeof d);
    LUMO_TRACE(2, d, "lumo Tx (%u): Processing TX_DELETE_PACKET for session %u vrf %p", d, d,
               static_cast<void *>(vrf));
    // 0 cannot name one packet; in dump requests it stands for all of them.
    if (d == 0) {
        return -EINVAL;
    }
    return tx_remove(vrf, d);
}

// Readiness is not kept per VRF here: the setter takes no argument, whichever VRF the message came
// through.
int lumo_send_tx_path_ready(lumo_vrf * /*vrf*/, plat::sk_buff * /*skb*/, const lumo_nlmsghdr *nlh) {
    if (plat::nlmsg_payload_len(nlh) < sizeof(lumo_tx_path_ready_msg)) {
        return -EINVAL;
    }
    lumo_tx_path_ready_msg msg;
    std::memcpy(&msg, plat::nlmsg_data(nlh), sizeof msg);
    // Only discriminator 0 is accepted; any other value leaves the ready state untouched.
    if (msg.discriminator != 0) {
        return -ENODATA;
    }
    LUMO_LOG(2, "lumo Netlink: Tx path ready from agent");
    lumo_set_tx_path_ready();
    return 0;
}

}  // namespace lumo
