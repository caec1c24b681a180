// A transmit packet: one complete BFD Control packet that the engine sends periodically on the
// agent's behalf, from a slot of its wheel.
//
// Lifetime: the packet table holds one reference and each rx session that latches the packet's
// diagnostic holds another. Deletion (or the clearing of its VRF) marks the packet dead and
// takes it off the table, its VRF's list and its wheel; the last reference frees it. A dead
// packet is never sent and never comes back: installing its discriminator again creates a new
// packet.
//
// Locking:
//  - `list`, `hnode`, the choice of `wheel` and `vrf`: tx_lock.
//  - `wheel_node` and `expires`: the lock of the packet's wheel (the walk reads `expires` with
//    only that lock held); scheduling holds the packet's lock as well.
//  - every other field that changes: the packet's `lock`, taken after the wheel's lock.
//  - `refcount` is atomic and lowered only under tx_lock, so a packet found in the table
//    cannot be freed between the lookup and the increment.
//  - `discriminator` and `wheel` never change.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/list.h"
#include "engine/core/locks.h"
#include "engine/core/time.h"
#include "lumo/bfd.h"
#include "lumo/protocol.h"
#include "lumo/tx.h"
#include "platform/lock.h"
#include "platform/skbuff.h"
#include "platform/socket.h"

namespace lumo {

struct lumo_vrf;

// Transmission intervals, in microseconds, since the group was last reset.
struct lumo_tx_interval_stats {
    uint64_t count;
    uint64_t sum;
    uint32_t min;  // 0xFFFFFFFF when nothing is recorded
    uint32_t max;
    uint64_t buckets[4];  // at most 1, 2, 3 periods, longer
};

inline constexpr uint32_t TX_STATS_MIN_NONE = 0xFFFFFFFFu;

// Empties a statistics group: count, sum, max and buckets 0, min 0xFFFFFFFF.
void reset_interval_stats(lumo_tx_interval_stats *stats);

// Socket type of a packet never configured (the types themselves are LUMO_TX_SOCK_*).
inline constexpr uint32_t TX_SOCK_NONE = 2;

// Field order follows use, not the order of the fields' descriptions: the first cache line
// holds what a wheel's walk reads for every packet of a slot (wheel_node, expires, wheel) and what
// a transmission checks first, the second the rest of what every transmission reads; the lists, the
// reference count and the VRF, used by installation and deletion, come last.
struct tx_packet {
    list_head wheel_node;   // in one slot of the packet's wheel; self-linked when on none
    unsigned long expires;  // when next due; the wheel's lock
    plat::spinlock_t lock{LOCK_RANK_PACKET, "&packet->lock"};
    uint32_t discriminator;  // My Discriminator; the key
    uint8_t wheel;           // index into wheels; fixed at creation
    uint8_t dead;            // deletion started: never sent again
    uint8_t oob;             // send once at once, out of band
    uint8_t stamp_header;    // transmit timestamp at offset 4 of the BFD header
    uint8_t stamp_tlv;       // transmit timestamp in the first element of type 0x81
    uint8_t latch_state;     // BFD State advertised once a diagnostic is latched
    uint32_t diag;           // latched diagnostic to write; 0 = none
    uint32_t bfd_offset;     // of the BFD header in data
    uint32_t ip_offset;      // of the IP header in data

    uint8_t *data;                  // the packet as sent; owned
    uint64_t len;                   // bytes in data
    plat::socket *sock;             // tx_socks[type] of `vrf`; none once the packet is dead
    uint32_t type;                  // transmit socket type 0 or 1; 2 until first configured
    uint32_t period;                // microseconds; 0 until first configured
    uint32_t ifindex;               // outgoing interface, 0 = none
    uint32_t jitter_mode;           // 0 none, 1 RFC 5880, 2 Detect Mult 1
    unsigned long last_tx_jiffies;  // 0 until first scheduled
    unsigned long inband_expires;   // regular due time kept during an out-of-band send
    uint32_t auth_seq;              // transmit sequence counter; never reset
    uint32_t latch_period;          // microseconds, advertised once a diagnostic is latched
    lumo_tx_auth auth;              // verbatim copy of the installation's
    lumo_time last_tx;              // raw monotonic time of the last regular transmission
    lumo_tx_interval_stats stats;
    lumo_tx_interval_stats periodic_stats;
    uint64_t tx_errors;
    uint64_t no_data;
    uint64_t too_short;
    uint64_t too_short_to_modify;
    uint64_t latched;

    list_head list;             // in the creating VRF's tx_packets (tail)
    hlist_node hnode;           // in the lumo_packet_ht bucket
    std::atomic<int> refcount;  // 1 at creation (the table's)
    lumo_vrf *vrf;              // the VRF that created the packet; no reference held;
                                // cleared when the VRF drops a packet that outlives it
};

// Packets ever created; the wheel of a new packet is chosen from it.
extern uint64_t tx_packet_alloc LUMO_GUARDED_BY(tx_lock);

// The transmit engine's state at start: no packet ever created, the path not ready.
void lumo_tx_start();

// Installs or replaces the packet of a TX_SET_PACKET request that the handler has read and
// checked: `data` holds msg.data_len bytes. The packet's layout, the wheels and the VRF's
// socket are checked here, then the data is copied and the packet created or reconfigured
// and, once the path is ready, scheduled. 0 or a negative errno; a failure changes nothing.
// Process context, no lock held.
[[nodiscard]] int tx_install(lumo_vrf *vrf, const lumo_tx_set_packet_msg &msg, const uint8_t *data);
// Deletes the packet with discriminator `d` (non-zero), whatever VRF the request came through:
// marks it dead and takes it off the table, its list and its wheel. 0 or -ENOENT. Process
// context, no lock held.
[[nodiscard]] int tx_remove(lumo_vrf *vrf, uint32_t d);

// The packet with that discriminator in any VRF (discriminators are global), with a reference
// for the caller, or nullptr. Takes lumo_vrf_lock and tx_lock: callers may hold rx_lock and a
// session's lock, never a lock after lumo_vrf_lock.
[[nodiscard]] tx_packet *lumo_tx_get_packet(lumo_vrf *vrf, uint32_t discriminator);
// Drops a reference taken by lumo_tx_get_packet(). Takes tx_lock: the caller may hold rx_lock
// and a session's lock. The last reference frees the packet without counting anything, so
// the caller's locks need not be known here.
void lumo_tx_put_packet(tx_packet *packet);
// Drops one reference; with `dead` the packet is first marked dead. The last reference frees
// the packet and its data; every caller has taken it off its wheel before.
void put_packet_locked(tx_packet *packet, uint8_t dead) LUMO_REQUIRES(tx_lock);
[[nodiscard]] uint32_t lumo_tx_get_discr(const tx_packet *packet);

// The packet with that discriminator in the table, or nullptr; no reference is taken.
[[nodiscard]] tx_packet *find_packet_locked(uint32_t discriminator) LUMO_REQUIRES(tx_lock);

// Whether everything a transmission reads and writes lies within the len bytes of data: the
// UDP header before the BFD header, the 24-byte BFD header, the IP header at ip_offset and, for
// socket type 0, at offset 0 (20 bytes for IPv4, 40 otherwise), and for the authentication
// types with a Sequence Number their section and the Length bytes their digest covers.
[[nodiscard]] bool tx_layout_fits(uint32_t type, const uint8_t *data, uint64_t len,
                                  uint32_t ip_offset, uint32_t bfd_offset,
                                  const lumo_tx_auth &auth);

}  // namespace lumo
