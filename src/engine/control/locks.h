// The engine's lock order, as ranks for the platform's spinlock_t.
//
// A lock may be taken only while every lock already held has a lower rank:
//
//   rx_lock < session lock < lumo_vrf_lock < tx_lock < wheel lock < packet lock < lumo_nacre_lock
//
// and the debug lock is a leaf, taken under any of them, with nothing taken under it. The sim
// backend checks the order at run time. Work that must reach the receive engine for several
// VRFs holds a reference on each VRF and calls with lumo_vrf_lock released; the transmit engine
// is told when its caller holds rx_lock.
#pragma once

#include <cstdint>

namespace lumo {

enum lock_rank : uint16_t {
    LOCK_RANK_RX = 10,       // rx_lock: the session hash and every VRF's rx_sessions
    LOCK_RANK_SESSION = 20,  // one rx session's lock
    LOCK_RANK_VRF = 30,      // lumo_vrf_lock: the VRF list and hash, referenced lookups
    LOCK_RANK_TX = 40,       // tx_lock: the packet hash, every VRF's tx_packets, wheel choice
    LOCK_RANK_WHEEL = 50,    // one transmit wheel's lock: its slots and every walk
    LOCK_RANK_PACKET = 60,   // one tx packet's lock
    LOCK_RANK_NACRE = 70,    // lumo_nacre_lock: shared-memory writes and deletes
    LOCK_RANK_DEBUG = 80,    // lumo_debugs.lock: the per-discriminator levels (leaf)
};

}  // namespace lumo
