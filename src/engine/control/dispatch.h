// Dispatch of control messages: the input function of every VRF's endpoint, the per-message
// checks and the table of handlers by message type.
//
// Per message, in order: type (-ENOMSG outside 16..31 and for inbound types without a
// handler), privilege (-EPERM without CAP_NET_ADMIN where the type needs it), payload length
// (-EINVAL when shorter than the fixed part the handler reads), privilege of the request's
// flags (-EPERM without CAP_NET_ADMIN when the flags word at payload offset 4 has a bit that
// changes state for everyone, such as clearing statistics), VRF lookup by the endpoint's
// namespace (-ENODEV), sync mark, then the handler, or -EPERM for a type the engine only
// sends. No check reads a payload field the length check has not covered. The sync mark is
// stamped on every message that reaches its VRF, the refused outbound types included: such a
// message still shows that an agent is using the VRF.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "lumo/protocol.h"
#include "platform/skbuff.h"

namespace lumo {

struct lumo_vrf;

// A handler runs in the sender's process context and may sleep. It borrows the dispatcher's
// VRF reference. Its result is what the sender is answered: 0, a negative errno, or the result
// of starting a dump.
using lumo_handler_fn = int (*)(lumo_vrf *vrf, plat::sk_buff *skb, const lumo_nlmsghdr *nlh);

struct lumo_handler_entry {
    lumo_handler_fn handler;  // nullptr: no handler (-ENOMSG)
    bool needs_net_admin;
    bool outbound;              // a type the engine sends: refused with eperm()
    uint32_t min_len;           // fixed part of the payload that the handler reads
    uint32_t privileged_flags;  // bits of the flags word (offset 4) that need CAP_NET_ADMIN
};

inline constexpr int LUMO_NUM_HANDLERS = 32;
extern const std::array<lumo_handler_entry, LUMO_NUM_HANDLERS> handlers;

// 1 during the sync mark phase, else 0; stamped into every VRF that gets a message.
extern std::atomic<uint32_t> vrf_mark;

// Input function of every VRF's endpoint: runs the request loop over the buffer.
void receive_netlink(plat::sk_buff *skb);
// One message of a request buffer. 0 or a negative errno.
[[nodiscard]] int process_message(plat::sk_buff *skb, lumo_nlmsghdr *nlh, void *extack);
[[nodiscard]] int eperm();

}  // namespace lumo
