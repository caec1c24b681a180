// Receive statistics, sync records and dumps: the receive phase functions of the engine's
// dumps over a restartable walk of a VRF's sessions, the single-session read, the clears and
// the session counts of the module record.
//
// The walk's position counts two steps per session (even: the session's first record is next;
// odd: its second), so that a buffer may end between a session's two sync records. Its
// generation snapshot is the VRF's rx_gen when the positions were taken: a session deleted
// since then (through whichever VRF), or a clear of the VRF, restarts the walk from the first
// session (records may repeat, none is skipped). Sessions are appended at the tail, and a
// session reconfigured through another VRF stays where it is, so nothing else moves them.
#pragma once

#include <cstdint>

#include "engine/rx/rx_session.h"
#include "lumo/stats.h"
#include "platform/skbuff.h"

namespace lumo {

struct lumo_vrf;

// Phase functions of the sync dump (per session its LUMO_MSG_PACKET_CHANGE and LUMO_MSG_RX_SYNC
// records) and of the statistics dump (per session its LUMO_MSG_RX_STATS record); see
// lumo_phase_fn. 0 when every record of the VRF has been put, -1 when the buffer is full.
[[nodiscard]] int lumo_rx_sync(lumo_vrf *vrf, plat::sk_buff *skb, long *first, long *position,
                               long *gen, uint32_t portid, uint32_t seq, uint32_t discriminator,
                               uint32_t flags, uint8_t periodic);
[[nodiscard]] int lumo_rx_get_stats(lumo_vrf *vrf, plat::sk_buff *skb, long *first, long *position,
                                    long *gen, uint32_t portid, uint32_t seq,
                                    uint32_t discriminator, uint32_t flags, uint8_t periodic);
// The session's stored frame as a LUMO_MSG_PACKET_CHANGE record; nothing without one.
[[nodiscard]] int fill_packet_change(plat::sk_buff *skb, lumo_session *session, uint32_t portid,
                                     uint32_t seq, uint32_t flags, uint8_t periodic)
    LUMO_REQUIRES(session->lock);
// A LUMO_MSG_RX_SYNC record; nothing (and a level-1 line) for a session without a failure
// message.
[[nodiscard]] int fill_rx_sync(plat::sk_buff *skb, lumo_session *session, uint32_t portid,
                               uint32_t seq, uint32_t flags, uint8_t periodic)
    LUMO_REQUIRES(session->lock);
// A LUMO_MSG_RX_STATS record unless GET_STATS_NO_RECORDS; then the clearing of
// GET_STATS_CLEAR, and with `periodic` the reset of the period groups. Nothing changes when
// the record does not fit.
[[nodiscard]] int fill_rx_stats(plat::sk_buff *skb, lumo_session *session, uint32_t portid,
                                uint32_t seq, uint32_t flags, uint8_t periodic)
    LUMO_REQUIRES(session->lock);
// The session's statistics record with the current wall-clock time.
void make_rx_stats(const lumo_session *session, lumo_rx_stats *out, uint8_t periodic)
    LUMO_REQUIRES(session->lock);

// Puts the LUMO_MSG_RX_STATS record of the session with `discriminator`, whatever its VRF,
// when there is one and it fits. Always 0; the VRF and `periodic` are not used.
int lumo_rx_get_stats_single(lumo_vrf *vrf, plat::sk_buff *skb, uint32_t seq, uint32_t portid,
                             uint32_t discriminator, uint32_t flags, uint8_t periodic);

// Clear the cumulative groups, the six counters and the two times of every session of the VRF,
// or of the session with `discriminator` in any VRF; the period groups stay. Process context.
void clear_all_rx_stats(lumo_vrf *vrf);
void clear_rx_stats_by_disc(lumo_vrf *vrf, uint32_t discriminator);

// Writes the session's entry of "bfdStats-rx" (its record, periodic 0). Only with
// toggle_BfdShmemStats_enabled; the caller holds the session's lock (or rx_lock, which keeps
// it from changing). Takes lumo_nacre_lock; a failed write is logged and otherwise ignored.
void write_nacre_rx_stats(const lumo_session *session);

}  // namespace lumo
