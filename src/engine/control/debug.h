// The handler of LUMO_MSG_SET_DEBUG_LEVEL; the levels themselves and the trace rule are in
// core/trace.h.
#pragma once

#include "lumo/protocol.h"
#include "platform/skbuff.h"

namespace lumo {

struct lumo_vrf;

// Handler of LUMO_MSG_SET_DEBUG_LEVEL. The dispatcher has checked that the payload holds
// LUMO_DEBUG_LEVEL_MIN_LEN bytes and that the sender is privileged (every form changes what
// is logged for everyone). 0 or -ENOSR (no free entry).
[[nodiscard]] int set_debug_level(lumo_vrf *vrf, plat::sk_buff *skb, const lumo_nlmsghdr *nlh);

}  // namespace lumo
