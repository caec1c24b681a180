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

// Sends a complete LUMO_MSG_PACKET_CHANGE message. Consumes the buffer. 0, or the error of
// the broadcast, which is counted in the VRF.
//
// These two senders run under a session's lock, so they do not export the module entry
// themselves (its session count takes rx_lock, which comes first): with shared memory on, a
// caller given a non-zero result exports it (write_nacre_md_stats) once it holds no lock.
[[nodiscard]] int lumo_netlink_send_packet_change(lumo_vrf *vrf, plat::sk_buff *skb);
// Broadcasts a complete session-failure message on group 2. Consumes the reference passed in.
// 0, or the error of the broadcast, which is counted in the VRF.
[[nodiscard]] int lumo_netlink_send_failure(lumo_vrf *vrf, plat::sk_buff *skb);
// Unicasts a statistics reply to `portid`. Consumes the buffer. 0 or the send's errno; a
// failure is counted in the VRF (the caller exports it, as for the senders above).
[[nodiscard]] int lumo_netlink_send_stats(lumo_vrf *vrf, plat::sk_buff *skb, uint32_t portid);

}  // namespace lumo
