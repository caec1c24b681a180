// Transmit-path readiness and the diagnostic latch: the two ways other subsystems act on the
// transmit engine.
//
// Packets installed before the path is ready are stored, not sent. The path becomes ready once
// for the process's life, when the agent says so (LUMO_MSG_TX_PATH_READY) or when the receive
// path sees its first datagram; every installed packet is then sent once and rescheduled with
// a random delay of up to one period, so that they spread out instead of going in lockstep.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/tx/tx_packet.h"

namespace lumo {

// 0 at start, 1 once the transmit path is ready; never cleared.
extern std::atomic<uint8_t> lumo_tx_path_ready;

// Marks the path ready and, on the first call only, sends every installed packet of every VRF.
// Process or softirq context; takes lumo_vrf_lock, tx_lock and each wheel's lock.
void lumo_set_tx_path_ready();

// Makes the packet send `diag` (with its latch state and interval) from its next transmission
// on. Called by a detection timeout under the session's lock, which holds a reference on the
// packet.
void lumo_tx_latch(tx_packet *packet, uint8_t diag);

}  // namespace lumo
