// Periodic session statistics: at the period the agent sets, a round broadcasts the records of
// every session, packet and VRF (newest VRF first, as an all-VRF statistics dump) on group 1 of
// the default VRF's endpoint, so that listeners in the initial namespace get all namespaces.
//
// Each round re-arms the work before it sends, so the schedule does not drift with the time a
// round takes. Setting period 0 cancels the work; a round that still runs finds 0 on its next
// start and does not re-arm.
#pragma once

#include <atomic>
#include <cstdint>

#include "lumo/protocol.h"
#include "platform/skbuff.h"
#include "platform/work.h"

namespace lumo {

struct lumo_vrf;

// Buffers of a periodic round; each is broadcast by itself.
inline constexpr uint32_t LUMO_PERIODIC_BUFFER_BYTES = 2048;

// The period in seconds; 0 (off) at start.
extern std::atomic<uint16_t> session_stats_dwork_interval_seconds;
// Prepared at start, before control messages can arm it; cancelled at stop.
extern plat::delayed_work session_stats_dwork;

// Start-up state: period 0, module_stats_seq 1, the work prepared.
void lumo_periodic_stats_init();

// Handler of LUMO_MSG_SET_SESSION_STATS_INTERVAL (the dispatcher has checked the 6-byte
// payload). -EINVAL for a non-zero discriminator; otherwise stores the period, cancels the
// work for 0 or a changed period, runs one round now (for a non-zero period) and answers 0.
// Never called from the work itself (it waits for a running round).
[[nodiscard]] int set_session_stats_interval(lumo_vrf *vrf, plat::sk_buff *skb,
                                             const lumo_nlmsghdr *nlh);

// Work function of session_stats_dwork: one round.
void session_stats_timer_timeout(plat::work_struct *work);
// One round: re-arms the work, then walks every VRF and broadcasts the records. Process
// context, no lock held.
void handle_session_stats_timer();

}  // namespace lumo
