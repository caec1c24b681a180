// Statistics requests and dumps (LUMO_MSG_GET_STATS), the walk over all VRFs that the dumps
// and the periodic statistics share, and the module record of a VRF with its shared-memory
// export.
#pragma once

#include <atomic>
#include <cstdint>

#include "lumo/protocol.h"
#include "lumo/stats.h"
#include "platform/netlink.h"
#include "platform/skbuff.h"

namespace lumo {

struct lumo_vrf;

// Sequence number of the module records: raised by one after each record built for the
// periodic broadcast. 1 at start. Read without a lock.
extern std::atomic<int> module_stats_seq;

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

// The VRF's module record with key 0, the current wall-clock time and module_stats_seq.
// tx_locked / rx_locked: the caller holds tx_lock / rx_lock, so the counts are taken without
// taking it again.
void fill_module_stats(lumo_vrf *vrf, lumo_module_stats *out, uint8_t periodic, bool tx_locked,
                       bool rx_locked);

// Zeroes the VRF's eleven counters.
void clear_module_counters(lumo_vrf *vrf);

// Write the VRF's entry of "bfdStats-module": its module record keyed by the namespace's
// identifier, periodic 0. Only with toggle_BfdShmemStats_enabled. tx_locked / rx_locked: the
// caller holds tx_lock / rx_lock, so the counts are taken without it. Takes lumo_nacre_lock; a
// failed write is logged and otherwise ignored (the next export writes the entry again).
void write_nacre_md_stats_lockless(lumo_vrf *vrf, uint8_t tx_locked, uint8_t rx_locked);
void write_nacre_md_stats(lumo_vrf *vrf);

}  // namespace lumo
