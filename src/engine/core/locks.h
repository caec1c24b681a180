// The engine's global locks and their order, as ranks for the platform's spinlock_t and as
// clang's acquired-after relations.
//
// A lock may be taken only while every lock already held has a lower rank:
//
//   rx_lock < session lock < lumo_vrf_lock < tx_lock < wheel lock < packet lock < lumo_nacre_lock
//
// and the debug lock is a leaf, taken under any of them, with nothing taken under it. The sim
// backend checks the whole order at run time. Clang checks it at compile time (with
// -Wthread-safety-beta) for the global locks declared here and the debug lock: the per-record
// locks are members of many records, which the analysis cannot place in the order. Work that
// must reach the receive engine for several VRFs holds a reference on each VRF and calls with
// lumo_vrf_lock released; nothing in the transmit engine takes rx_lock or a session's lock.
#pragma once

#include <cstdint>

#include "platform/lock.h"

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

// Guards lumo_session_ht, every VRF's rx_sessions and the links of every session. Process
// context takes it with bottom halves disabled; the receive path (softirq) takes it plainly.
extern plat::spinlock_t rx_lock;
// Guards the VRF list and hash and the deferred-release list. Always taken with bottom halves
// disabled.
extern plat::spinlock_t lumo_vrf_lock LUMO_ACQUIRED_AFTER(rx_lock);
// Guards lumo_packet_ht, every VRF's tx_packets, tx_packet_alloc and the wheel choice. Always
// taken with bottom halves disabled.
extern plat::spinlock_t tx_lock LUMO_ACQUIRED_AFTER(lumo_vrf_lock);
// Guards every shared-memory write, create and delete; the last lock of the order.
extern plat::spinlock_t lumo_nacre_lock LUMO_ACQUIRED_AFTER(tx_lock);

}  // namespace lumo
