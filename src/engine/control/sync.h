// Sync and mark-and-sweep (LUMO_MSG_SYNC), and the three-phase dump driver that the sync dump,
// the statistics dumps and the periodic statistics share.
//
// A dump keeps its position in the callback's six cursor slots (all 0 at the start): the
// phase, a first cursor and a position cursor handed to the phase functions (both reset when a
// phase completes), the generation snapshots of the receive and transmit walks, and the
// started flag of the all-VRF walk. Between two calls the engine holds no lock.
#pragma once

#include <cstdint>

#include "lumo/protocol.h"
#include "platform/netlink.h"
#include "platform/skbuff.h"

namespace lumo {

struct lumo_vrf;

// Cursor slots of netlink_callback::args.
inline constexpr int DUMP_SLOT_PHASE = 0;     // 0 receive, 1 transmit, 2 extra records
inline constexpr int DUMP_SLOT_FIRST = 1;     // first cursor of the current phase
inline constexpr int DUMP_SLOT_POSITION = 2;  // position cursor of the current phase
inline constexpr int DUMP_SLOT_RX_GEN = 3;    // rx_gen the receive positions refer to
inline constexpr int DUMP_SLOT_TX_GEN = 4;    // tx_gen the transmit positions refer to
inline constexpr int DUMP_SLOT_ALL_VRFS = 5;  // 1 once the all-VRF walk holds its VRF
inline constexpr long DUMP_PHASE_RX = 0;
inline constexpr long DUMP_PHASE_TX = 1;
inline constexpr long DUMP_PHASE_EXTRA = 2;

// Dump buffers are at least this large.
inline constexpr uint32_t LUMO_DUMP_MIN_ALLOC = 2048;

// The context of every dump of the engine, allocated by the request handler (or on the stack
// of a periodic round) and freed by free_dump_data().
//
// A dump of one VRF holds `vrf` without a reference: the requesting connection lives in the
// VRF's namespace and keeps it alive while the dump can run. The all-VRF walk takes a reference
// on each VRF it moves to (cursor slot 5 says it has one) and drops it when it moves on or
// ends; free_dump_data() drops the one a dump still holds when it is abandoned.
struct lumo_dump_ctx {
    lumo_vrf *vrf;           // the VRF being dumped; nullptr once the all-VRF walk ended
    uint32_t discriminator;  // the request's (0: all)
    uint32_t flags;          // the request's GET_STATS_* flags (0 for the sync dump)
};

// A phase function puts records of `vrf` into `skb`: 0 when it has put all of them, non-zero
// when the buffer is full (the cursors then say where to resume). `gen` is the phase's
// generation snapshot, nullptr for the extra phase. Called without locks, in process context.
using lumo_phase_fn = int (*)(lumo_vrf *vrf, plat::sk_buff *skb, long *first, long *position,
                              long *gen, uint32_t portid, uint32_t seq, uint32_t discriminator,
                              uint32_t flags, uint8_t periodic);

// Handler of LUMO_MSG_SYNC (the dispatcher has checked the 8-byte payload). Sets the agent's
// port id; flags 0 start the sync dump (its start's result is returned); SYNC_MARK starts the
// mark phase; SYNC_SWEEP clears the sessions and packets of every VRF that no message reached
// since the mark. 0 otherwise.
[[nodiscard]] int handle_sync(lumo_vrf *vrf, plat::sk_buff *skb, const lumo_nlmsghdr *nlh);

// Dump function of the sync dump: the receive and transmit sync records of the context's VRF.
[[nodiscard]] int do_sync(plat::sk_buff *skb, plat::netlink_callback *cb);

// Fills one dump buffer: the receive phase, then the transmit phase, then the extra phase (if
// any), resuming where the last call stopped. The buffer's length when a phase found it full,
// 0 when the dump is complete, -EMSGSIZE when a record does not fit even an empty buffer.
[[nodiscard]] int dump_rxtx(plat::sk_buff *skb, plat::netlink_callback *cb, lumo_phase_fn rx_fn,
                            lumo_phase_fn tx_fn, lumo_phase_fn extra_fn, const char *name,
                            uint8_t periodic);

// Starts a dump of `vrf` for the request `nlh`: a context with the request's discriminator
// and flags, `dump` as the dump function, free_dump_data() as the done function. The start's
// result (-ENOMEM when the context cannot be had).
[[nodiscard]] int lumo_dump_start(lumo_vrf *vrf, plat::sk_buff *skb, const lumo_nlmsghdr *nlh,
                                  int (*dump)(plat::sk_buff *skb, plat::netlink_callback *cb),
                                  uint32_t discriminator, uint32_t flags);

// Done function of every dump of the engine: drops the all-VRF walk's reference if the dump
// still holds one and frees the context. Also runs when the requester closes mid-dump.
int free_dump_data(plat::netlink_callback *cb);

// Drops the all-VRF walk's reference on the context's VRF, if it holds one.
void lumo_dump_release_walk(plat::netlink_callback *cb);

}  // namespace lumo
