// Transmit statistics, sync records and dumps: the transmit phase functions of the engine's
// dumps over a restartable walk of a VRF's packets, the single-packet read, the clears and
// the packet counts of the module record.
//
// The walk's position counts the packets of the VRF's list already handled; its generation
// snapshot is the VRF's tx_gen when the positions were taken. A packet deleted since then
// shifts the positions, so a changed tx_gen restarts the walk from the first packet (records
// may repeat, none is skipped). A deletion raises the tx_gen of the packet's own VRF, whichever
// VRF it came through, and a clear raises it too (packets installed after it would take the
// places already passed); packets are appended at the tail, so nothing else moves them.
#pragma once

#include <cstdint>

#include "engine/tx/tx_packet.h"
#include "lumo/stats.h"
#include "platform/skbuff.h"

namespace lumo {

struct lumo_vrf;

// Phase functions of the sync dump and the statistics dump (see lumo_phase_fn): 0 when every
// record of the VRF has been put, -1 when the buffer is full. The first cursor is not used.
[[nodiscard]] int lumo_tx_sync(lumo_vrf *vrf, plat::sk_buff *skb, long *first, long *position,
                               long *gen, uint32_t portid, uint32_t seq, uint32_t discriminator,
                               uint32_t flags, uint8_t periodic);
[[nodiscard]] int lumo_tx_get_stats(lumo_vrf *vrf, plat::sk_buff *skb, long *first, long *position,
                                    long *gen, uint32_t portid, uint32_t seq,
                                    uint32_t discriminator, uint32_t flags, uint8_t periodic);
// A LUMO_MSG_TX_SYNC record (20 bytes of tail room).
[[nodiscard]] int fill_tx_sync(plat::sk_buff *skb, tx_packet *packet, uint32_t portid, uint32_t seq,
                               uint32_t flags, uint8_t periodic);
// A LUMO_MSG_TX_STATS record (200 bytes of tail room) unless GET_STATS_NO_RECORDS; then the
// clearing of GET_STATS_CLEAR, and with `periodic` the reset of the periodic group. Nothing
// changes when the record does not fit.
[[nodiscard]] int fill_tx_stats(plat::sk_buff *skb, tx_packet *packet, uint32_t portid,
                                uint32_t seq, uint32_t flags, uint8_t periodic);
// The packet's statistics record with the current wall-clock time. The packet's lock is held.
void make_tx_stats(const tx_packet *packet, lumo_tx_stats *out, uint8_t periodic);

// Puts the LUMO_MSG_TX_STATS record of the packet with `discriminator`, whatever its VRF, when
// there is one and it fits. Always 0; the VRF and `periodic` are not used.
int lumo_tx_get_stats_single(lumo_vrf *vrf, plat::sk_buff *skb, uint32_t seq, uint32_t portid,
                             uint32_t discriminator, uint32_t flags, uint8_t periodic);

// Reset the cumulative group, the five counters and last_tx of every packet of the VRF, or of
// the packet with `discriminator` in any VRF; the periodic group stays. Process context.
void clear_all_tx_stats(lumo_vrf *vrf);
void clear_tx_stats_by_disc(lumo_vrf *vrf, uint32_t discriminator);

// Writes the packet's entry of "bfdStats-tx" (its record, periodic 0). Only with
// toggle_BfdShmemStats_enabled; the caller holds the packet's lock. Takes lumo_nacre_lock; a
// failed write is logged and otherwise ignored.
void write_nacre_tx_stats(const tx_packet *packet);

}  // namespace lumo
