// A transmit packet: one complete BFD Control packet that the engine sends periodically on the
// agent's behalf, from a slot of its wheel.
//
// Reference-counted: the packet table holds one reference, each rx session that latches the
// packet's diagnostic holds another. Locking: `list` and `hnode` belong to tx_lock,
// `wheel_node` to the lock of the packet's wheel, every other field to the packet's `lock`
// (taken after the wheel's lock).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/control/locks.h"
#include "engine/list.h"
#include "lumo/bfd.h"
#include "platform/lock.h"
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

struct lumo_timespec {
    uint64_t sec;
    uint64_t nsec;
};

struct tx_packet {
    list_head list;        // in the creating VRF's tx_packets (tail)
    list_head wheel_node;  // in one slot of the packet's wheel; self-linked when on none
    hlist_node hnode;      // in the lumo_packet_ht bucket
    plat::spinlock_t lock{LOCK_RANK_PACKET, "&packet->lock"};
    uint32_t discriminator;        // My Discriminator; the key
    std::atomic<int> refcount;     // 1 at creation (the table's)
    uint32_t diag;                 // latched diagnostic to write; 0 = none
    lumo_tx_auth auth;             // verbatim copy of the installation's
    uint32_t ip_offset;            // of the IP header in data
    lumo_vrf *vrf;                 // the VRF that created the packet; no reference held
    plat::socket *sock;            // transmit socket of `type` in the VRF that last installed it
    uint32_t type;                 // transmit socket type 0 or 1; 2 until first configured
    uint32_t jitter_mode;          // 0 none, 1 RFC 5880, 2 Detect Mult 1
    unsigned long inband_expires;  // regular due time kept during an out-of-band send
    uint8_t oob;                   // send once at once, out of band
    uint8_t stamp_header;          // transmit timestamp at offset 4 of the BFD header
    uint8_t stamp_tlv;             // transmit timestamp in the first element of type 0x81
    uint8_t dead;                  // deletion started: never sent again
    uint32_t auth_seq;             // transmit sequence counter; never reset
    uint32_t ifindex;              // outgoing interface, 0 = none
    uint32_t period;               // microseconds; 0 until first configured
    uint64_t len;                  // bytes in data
    uint8_t *data;                 // the packet as sent; owned
    lumo_tx_interval_stats stats;
    lumo_tx_interval_stats periodic_stats;
    uint64_t tx_errors;
    uint64_t no_data;
    uint64_t too_short;
    uint64_t too_short_to_modify;
    uint64_t latched;
    lumo_timespec last_tx;          // raw monotonic time of the last regular transmission
    unsigned long last_tx_jiffies;  // 0 until first scheduled
    unsigned long expires;          // when next due
    uint32_t bfd_offset;            // of the BFD header in data
    uint32_t latch_period;          // microseconds, advertised once a diagnostic is latched
    uint8_t latch_state;            // BFD State advertised once a diagnostic is latched
    uint8_t wheel;                  // index into wheels; fixed at creation
};

}  // namespace lumo
