// The receive path: the data-ready callback of every receive socket.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/socket.h"

namespace lumo {

// 1 until the first wake-up of any receive socket, which declares the transmit path ready. Two
// CPUs may both see it set; lumo_set_tx_path_ready() copes with that.
extern std::atomic<uint8_t> first_packet;

// Softirq context, any CPU; the socket's user data is its VRF.
void rx_data_ready(plat::socket *sock);

// The receive sockets' prefetch hook (platform/socket.h): starts fetching the session-table
// bucket of the session that a datagram still to come, `payload` of `len` bytes, names in Your
// Discriminator, and the record of the session the datagram of the hook's call before named
// (kept in the socket's VRF), so that their lookups and handling find them in the cache. Takes
// no lock and reads nothing but the payload, the VRF's last hinted discriminator and one
// bucket of the session table; the datagram may be anything.
void rx_prefetch(plat::socket *sock, const uint8_t *payload, uint32_t len);

}  // namespace lumo
