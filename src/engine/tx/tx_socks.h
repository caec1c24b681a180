// The transmit sockets of a VRF: an IP-level raw socket (header included) and a link-level
// packet socket. Created as ordinary sockets, each holds a reference on the namespace; the
// cleanup thread counts them in ns_refs.
#pragma once

#include <cstdint>

#include "engine/core/vrf.h"

namespace lumo {

struct tx_sock_type {
    uint32_t family;
    uint32_t type;
    uint32_t protocol;
};

// Socket of each transmit socket type (tx_packet.type).
inline constexpr tx_sock_type typemap[LUMO_NUM_TX_SOCKS] = {
    {plat::LUMO_AF_INET6, plat::LUMO_SOCK_RAW,
     plat::LUMO_IPPROTO_RAW},                        // IP packet, header included
    {plat::LUMO_AF_PACKET, plat::LUMO_SOCK_RAW, 0},  // link-layer frame
};

inline constexpr int TX_SOCK_SNDBUF_BYTES = 16 << 20;
inline constexpr int TX_SOCK_PRIORITY = 6;  // TC_PRIO_INTERACTIVE

// Creates both sockets, each adding 1 to ns_refs. Process context, before the VRF is visible.
// 0, or the negative errno of the creation that failed; on failure neither socket is left.
[[nodiscard]] int lumo_tx_init(lumo_vrf *vrf);
// Removes every packet of the VRF: off the table, the list and its wheel, marked dead, the
// table's reference dropped. A packet that an rx session still holds survives, dead and
// unsent, until the session lets it go; it no longer names the VRF. tx_gen is raised when a
// packet was removed. Process context.
void lumo_tx_clear(lumo_vrf *vrf);
// lumo_tx_clear(), then releases the VRF's transmit sockets. ns_refs is left alone: the VRF
// is going.
void lumo_tx_free(lumo_vrf *vrf);

}  // namespace lumo
