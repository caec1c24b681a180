// Notifications to the agent: packet changes (unicast to the agent, else broadcast on group 1),
// session failures (broadcast on group 2) and statistics replies (unicast to the requester).
// Every failed send is counted in the VRF. The senders never sleep: packet changes and failures
// come from softirq context.
#pragma once

#include <atomic>
#include <cstdint>

#include "lumo/protocol.h"
#include "platform/skbuff.h"

namespace lumo {

struct lumo_vrf;

// Port id of the agent, set by every sync; 0 = none known. Cleared when a unicast finds no
// socket with that port id, so that later packet changes go straight to broadcast.
extern std::atomic<uint32_t> bfd_agent_pid;

// Sends a complete LUMO_MSG_PACKET_CHANGE message. Consumes the buffer.
void lumo_netlink_send_packet_change(lumo_vrf *vrf, plat::sk_buff *skb);
// Broadcasts a complete session-failure message on group 2. Consumes the reference passed in.
void lumo_netlink_send_failure(lumo_vrf *vrf, plat::sk_buff *skb);
// Unicasts a statistics reply to `portid`. Consumes the buffer. 0 or the send's errno.
[[nodiscard]] int lumo_netlink_send_stats(lumo_vrf *vrf, plat::sk_buff *skb, uint32_t portid);

}  // namespace lumo
