// Notifications to the agent.
#include "engine/core/notify.h"

#include <cerrno>

#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "platform/netlink.h"

namespace lumo {

// Hands complete message buffers to a VRF's netlink socket. Packet changes first try the single
// port id held here and fall back to a broadcast; failures go straight to broadcast, and
// statistics replies go to the port the caller names. A send that finally fails is logged, counted
// in the VRF and returned to the caller.
std::atomic<uint32_t> bfd_agent_pid{0};

int lumo_netlink_send_packet_change(lumo_vrf *vrf, plat::sk_buff *skb) {
    const uint32_t pid = bfd_agent_pid.load(std::memory_order_relaxed);
    if (pid != 0) {
        // On failure the buffer is still ours, for the broadcast: no copy either way.
        const int err = plat::netlink_try_unicast(vrf->nl_sock, skb, pid);
        if (err == 0) {
            return 0;
        }
        LUMO_LOG(2, "lumo Netlink: Error sending unicast packet change %d, retrying with broadcast",
                 err);
        // Only a refused connection forgets the port id; after another error the next packet
        // change tries the unicast again.
        if (err == -ECONNREFUSED) {
            bfd_agent_pid.store(0, std::memory_order_relaxed);
        }
    }
    const int err =
        plat::netlink_broadcast(vrf->nl_sock, skb, 0, LUMO_GROUP_PACKETS, plat::GFP_ATOMIC);
    // A failed unicast followed by a successful broadcast returns 0 and leaves the error counter
    // alone.
    if (err != 0) {
        LUMO_LOG(2, "lumo Netlink: Error sending broadcast packet change %d", err);
        vrf->packet_change_errors.fetch_add(1, std::memory_order_relaxed);
    }
    return err;
}

int lumo_netlink_send_failure(lumo_vrf *vrf, plat::sk_buff *skb) {
    const int err =
        plat::netlink_broadcast(vrf->nl_sock, skb, 0, LUMO_GROUP_FAILURES, plat::GFP_ATOMIC);
    if (err != 0) {
        LUMO_LOG(2, "lumo Netlink: Error sending session failure %d", err);
        vrf->failure_errors.fetch_add(1, std::memory_order_relaxed);
    }
    return err;
}

int lumo_netlink_send_stats(lumo_vrf *vrf, plat::sk_buff *skb, uint32_t portid) {
    const int err = plat::netlink_unicast(vrf->nl_sock, skb, portid, true);
    // Zero and positive results both count as success and return 0.
    if (err < 0) {
        LUMO_LOG(2, "lumo Netlink: Error sending stats %d", err);
        vrf->stats_send_errors.fetch_add(1, std::memory_order_relaxed);
        return err;
    }
    return 0;
}

}  // namespace lumo
