// Transmission of one packet.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/tx/tx_packet.h"

namespace lumo {

// Set once the transmit path is ready; packets are stored but not scheduled before.
extern std::atomic<uint8_t> lumo_tx_path_ready;

// Sends `packet` now. from_wheel is 1 from a wheel's walk, 0 from the path-ready walk. The
// caller holds the packet's wheel lock; the packet's lock is taken here.
void tx_trigger(tx_packet *packet, uint8_t from_wheel);

}  // namespace lumo
