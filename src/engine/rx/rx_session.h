// Rx sessions: the receive side of one BFD session as the agent installs it, found by its local
// discriminator in one table shared by every VRF.
#pragma once

#include <cstdint>

#include "engine/core/hash.h"
#include "engine/core/list.h"
#include "engine/core/locks.h"
#include "engine/core/time.h"
#include "lumo/bfd.h"
#include "lumo/rx.h"
#include "platform/lock.h"
#include "platform/skbuff.h"
#include "platform/timer.h"

namespace lumo {

struct lumo_vrf;
struct tx_packet;

// The bytes of a received BFD packet compared with the last one passed up: the mandatory
// section and, with the Authentication Present bit, the authentication type and length.
inline constexpr size_t RX_COMPARED_LEN = 24;
inline constexpr size_t RX_COMPARED_AUTH_LEN = 26;

// Receive intervals in microseconds. count counts packets; sum, min and max take an interval
// from the second packet on, so that sum covers count - 1 intervals.
struct lumo_interval_stats {
    uint64_t count;
    uint64_t sum;
    uint32_t min;
    uint32_t max;
};

// One-way delays in units of 16 ns.
struct lumo_delay_stats {
    uint64_t count;
    uint64_t sum;
    uint32_t last;
    uint32_t min;
    uint32_t max;
};

void clear_interval_stats(lumo_interval_stats *s);
void clear_delay_stats(lumo_delay_stats *s);

// One rx session, allocated zeroed.
//
// Locking: `list` and `hnode` are guarded by rx_lock; `discriminator` is set under rx_lock
// before the session can be found and never changes; every other field is guarded by `lock`.
// Order: rx_lock -> lock. The receive path finds a session under rx_lock and takes `lock` before
// releasing rx_lock; the detection timer takes only `lock`. A session is freed only after it
// has been unlinked under rx_lock, its lock taken and released once, and its timer stopped
// synchronously (free_session).
struct lumo_session {
    list_head list;    // in vrf->rx_sessions, tail insertion
    hlist_node hnode;  // in lumo_session_ht, head insertion
    plat::spinlock_t lock{LOCK_RANK_SESSION, "&session->lock"};
    uint32_t discriminator;
    uint32_t type LUMO_GUARDED_BY(lock);  // receive socket type; 5 until first configured
    plat::timer_list timer;               // detection timer, callback rx_timeout
    uint8_t timer_enabled LUMO_GUARDED_BY(lock);
    uint8_t disc_timestamp LUMO_GUARDED_BY(lock);
    uint8_t tlv_timestamp LUMO_GUARDED_BY(lock);
    uint8_t detect_mult LUMO_GUARDED_BY(lock);
    uint32_t rx_interval LUMO_GUARDED_BY(lock);   // microseconds
    unsigned long expires LUMO_GUARDED_BY(lock);  // jiffies, as last set by set_rx_timer
    lumo_vrf *vrf;                                // one reference, for the session's life
    // Filled from slot 0 without gaps; each filled slot holds one packet reference.
    tx_packet *latch_tx_packets[LUMO_RX_MAX_LATCH] LUMO_GUARDED_BY(lock);
    lumo_rx_auth auth LUMO_GUARDED_BY(lock);
    plat::sk_buff *fail_skb LUMO_GUARDED_BY(lock);  // null only while being created
    lumo_interval_stats interval_stats LUMO_GUARDED_BY(lock);
    lumo_delay_stats delay_stats LUMO_GUARDED_BY(lock);
    lumo_interval_stats period_interval_stats LUMO_GUARDED_BY(lock);
    lumo_delay_stats period_delay_stats LUMO_GUARDED_BY(lock);
    uint64_t auth_failures LUMO_GUARDED_BY(lock);
    uint64_t passed_up LUMO_GUARDED_BY(lock);
    uint64_t auth_type_mismatches LUMO_GUARDED_BY(lock);
    uint64_t copy_failures LUMO_GUARDED_BY(lock);
    uint64_t expand_failures LUMO_GUARDED_BY(lock);
    uint64_t timeouts LUMO_GUARDED_BY(lock);
    lumo_time last_rx LUMO_GUARDED_BY(lock);        // raw monotonic, last authentic packet
    lumo_time last_change LUMO_GUARDED_BY(lock);    // wall clock, last configuration or failure
    uint32_t ifindex LUMO_GUARDED_BY(lock);         // arrival interface of the stored frame
    uint32_t member_ifindex LUMO_GUARDED_BY(lock);  // member link of the stored frame
    size_t packet_len LUMO_GUARDED_BY(lock);        // 0: no frame stored
    unsigned char *packet LUMO_GUARDED_BY(lock);    // last frame passed up, from link layer on
    uint32_t l3_offset LUMO_GUARDED_BY(lock);
    uint32_t bfd_offset LUMO_GUARDED_BY(lock);
    // While a frame is stored: a copy of its first bytes from bfd_offset on (as many of the
    // RX_COMPARED_AUTH_LEN as it has), which every packet is compared with; kept in the record
    // so that the comparison does not fetch the stored frame.
    unsigned char packet_bfd[RX_COMPARED_AUTH_LEN] LUMO_GUARDED_BY(lock);
    // Receive sequence state, kept across configs; forgotten after twice the detection time
    // without an authentic packet.
    uint32_t auth_seq LUMO_GUARDED_BY(lock);
    // Raw monotonic ns of the last authentic packet; unlike last_rx, not cleared with the
    // statistics.
    uint64_t last_authentic_ns LUMO_GUARDED_BY(lock);
    uint32_t retry_jiffies LUMO_GUARDED_BY(lock);
    uint8_t diag LUMO_GUARDED_BY(lock);
    // The detection timer was last armed by restart_rx_timer(): it sits on the receive path's
    // timer base, at or before `expires`.
    uint8_t timer_restarted LUMO_GUARDED_BY(lock);
};

// The session with that discriminator, whatever its VRF, or nullptr.
[[nodiscard]] lumo_session *lumo_find_session_locked(uint32_t discriminator) LUMO_REQUIRES(rx_lock);
// Starts fetching into the cache the session table's bucket of `discriminator`.
void lumo_prefetch_bucket(uint32_t discriminator);
// Starts fetching into the cache the record of the session that lumo_find_session_locked()
// would find first for `discriminator`: fastest when its bucket was prefetched a while before.
// Any context, no lock: it reads one bucket's head with an atomic load (the table's writers
// store heads and links atomically, see list.h) and only prefetches what that names, which
// may be another session or freed memory by then: a prefetch never faults and changes nothing.
void lumo_prefetch_session(uint32_t discriminator);

// Installs or reconfigures the session of an RX_SET_SESSION request that the handler has
// checked: a non-zero discriminator, a known type, and msg->failure_len bytes of failure
// message after the record. 0 or a negative errno. Process context, no lock held.
[[nodiscard]] int rx_install(lumo_vrf *vrf, const lumo_rx_session_msg *msg);
// Deletes the session with discriminator `d` (non-zero), whatever its VRF. 0 or -ENOENT.
// Process context, no lock held.
[[nodiscard]] int rx_remove(uint32_t d);

// Releases a session that its caller has taken out of its list and the hash. Process context,
// rx_lock not held: waits for a running detection timeout.
void free_session(lumo_session *s);

}  // namespace lumo
