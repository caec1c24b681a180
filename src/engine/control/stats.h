// Statistics requests and dumps (LUMO_MSG_GET_STATS) and the walk over all VRFs that the dumps
// and the periodic statistics share; the module record itself is in shm/module_stats.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/shm/module_stats.h"
#include "lumo/protocol.h"
#include "lumo/stats.h"
#include "platform/netlink.h"
#include "platform/skbuff.h"

namespace lumo {

struct lumo_vrf;

// Handler of LUMO_MSG_GET_STATS (the dispatcher has checked the 8-byte payload). With shared
// memory on, only clearing requests are taken (0, -EINVAL otherwise). Otherwise a single read
// (non-zero discriminator, flags 0: the reply is unicast; -ENOENT when nothing has the
// discriminator) or a dump, whose start's result is returned.
[[nodiscard]] int handle_get_stats(lumo_vrf *vrf, plat::sk_buff *skb, const lumo_nlmsghdr *nlh);

// Dump function of the statistics dump.
[[nodiscard]] int do_get_stats(plat::sk_buff *skb, plat::netlink_callback *cb);

// Fills one buffer of a statistics dump of the context's VRF, or of every VRF from the newest
// to the oldest with GET_STATS_ALL_VRFS: per VRF its session records, its packet records and
// its module record. The buffer's length when there is more, 0 when done, negative on failure.
// `periodic` is 1 in the periodic broadcast.
[[nodiscard]] int send_stats(plat::sk_buff *skb, plat::netlink_callback *cb, uint8_t periodic);

// Extra phase of the statistics dump: the VRF's module record (with GET_STATS_MODULE), then
// the clearing of its counters (with GET_STATS_CLEAR). -1 when the record does not fit.
[[nodiscard]] int module_get_stats(lumo_vrf *vrf, plat::sk_buff *skb, long *first, long *position,
                                   long *gen, uint32_t portid, uint32_t seq, uint32_t discriminator,
                                   uint32_t flags, uint8_t periodic);

}  // namespace lumo
