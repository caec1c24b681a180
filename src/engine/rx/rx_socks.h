// The receive sockets of a VRF: five UDP sockets bound on [::], one per BFD port type. The
// type index of a socket is the session type of the receive engine.
#pragma once

#include <cstdint>

#include "engine/core/vrf.h"

namespace lumo {

// UDP port of each receive socket type.
inline constexpr uint16_t type_to_port[LUMO_NUM_RX_SOCKS] = {
    3784,   // BFD control, single hop (RFC 5881)
    3785,   // BFD echo (RFC 5881)
    6784,   // BFD on LAG member links (RFC 7130)
    4784,   // BFD control, multihop (RFC 5883)
    51081,  // unassigned port of the dynamic range
};

// Creates and binds the five sockets and installs the receive path as their data-ready
// callback. Process context, may sleep. 0, or the negative errno of the socket call that
// failed (the VRF's creator tells a shortage from a final failure by it); on failure every
// socket made is released again.
[[nodiscard]] int lumo_rx_init(lumo_vrf *vrf);
// Removes and frees every session of the VRF, raising rx_gen when there was one; the sockets
// stay. Process context, rx_lock not held.
void lumo_rx_clear(lumo_vrf *vrf);
// lumo_rx_clear, then releases the VRF's receive sockets. Once it returns no receive callback
// uses the VRF.
void lumo_rx_free(lumo_vrf *vrf);
// At stop: removes and frees the sessions of every VRF, listed or not, so that the VRFs they
// hold can be released. Process context.
void lumo_rx_release_all();

}  // namespace lumo
