// Statistics, sync and periodic-statistics records of the control protocol: the request
// payloads of LUMO_MSG_GET_STATS, LUMO_MSG_SYNC and LUMO_MSG_SET_SESSION_STATS_INTERVAL, and
// the records the engine answers with (types 18, 19, 22, 24, 30). The statistics records are
// also the entries of the shared-memory tables "bfdStats-tx", "bfdStats-rx" and
// "bfdStats-module". Host byte order throughout, reserved bytes 0; docs/protocol.md describes
// the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumo {

// ---- LUMO_MSG_GET_STATS (agent -> engine) ----

// Reading needs no privilege; a request with GET_STATS_CLEAR does.
inline constexpr uint32_t GET_STATS_CLEAR = 1u << 0;       // clear what is read, after reading
inline constexpr uint32_t GET_STATS_NO_RECORDS = 1u << 1;  // send no records (with CLEAR: clear)
inline constexpr uint32_t GET_STATS_MODULE = 1u << 2;      // also the VRF's module record
inline constexpr uint32_t GET_STATS_ALL_VRFS = 1u << 3;    // every VRF, newest first

//   0               4       8
//   +---------------+-------+
//   | discriminator | flags |
//   +---------------+-------+
// Discriminator 0 covers every session and packet; another value only those with it. A
// non-zero discriminator with flags 0 is a single read: one reply buffer with the
// LUMO_MSG_TX_STATS and then the LUMO_MSG_RX_STATS record of that discriminator, in any VRF.
// Everything else is a dump ending with NLMSG_DONE.
struct lumo_get_stats_msg {
    uint32_t discriminator;
    uint32_t flags;  // GET_STATS_*
};
static_assert(sizeof(lumo_get_stats_msg) == 8);

// ---- LUMO_MSG_SYNC (agent -> engine) ----

inline constexpr uint32_t SYNC_MARK = 1u << 0;   // start the mark phase
inline constexpr uint32_t SYNC_SWEEP = 1u << 1;  // clear every VRF not touched since the mark

//   0               4       8
//   +---------------+-------+
//   | discriminator | flags |
//   +---------------+-------+
// The header's nlmsg_pid names the agent's port: packet changes go there from now on (0:
// broadcast). Flags 0 start the sync dump of the VRF: per session a LUMO_MSG_PACKET_CHANGE
// record (when a packet is stored) and a LUMO_MSG_RX_SYNC record, then per packet a
// LUMO_MSG_TX_SYNC record, then NLMSG_DONE. The discriminator is not read.
struct lumo_sync_msg {
    uint32_t discriminator;
    uint32_t flags;  // SYNC_*
};
static_assert(sizeof(lumo_sync_msg) == 8);

// ---- LUMO_MSG_SET_SESSION_STATS_INTERVAL (agent -> engine) ----

//   0               4          6          8
//   +---------------+----------+----------+
//   | discriminator | interval | reserved |
//   +---------------+----------+----------+
// The engine reads the first 6 bytes.
struct lumo_session_stats_interval_msg {
    uint32_t discriminator;  // must be 0
    uint16_t interval;       // period of the statistics broadcast in seconds; 0: off
    uint16_t reserved;
};
static_assert(sizeof(lumo_session_stats_interval_msg) == 8);
static_assert(offsetof(lumo_session_stats_interval_msg, interval) == 4);

// ---- LUMO_MSG_MODULE_STATS (type 30) and the "bfdStats-module" entry ----

// One VRF's counters. Each counter is the VRF's 32-bit counter read as signed and widened.
//
//   0     4     8 ............................ 88       92       96    104   112   120  121
//   +-----+-----+------------------------------+--------+--------+-----+-----+-----+----+----
//   | key | ns  | ten s64 counters             | rx cnt | tx cnt | sec | ns  | seq |per.| res
//   +-----+-----+------------------------------+--------+--------+-----+-----+-----+----+----
struct lumo_module_stats {
    uint32_t key;           // 0 on the control channel; the namespace identifier in shared memory
    uint32_t namespace_id;  // the VRF's namespace identifier (its inode number), everywhere
    int64_t rx_invalid;     // received packets that failed the RFC checks
    int64_t rx_missing;     // receive wake-ups that found no datagram
    int64_t rx_no_session;  // packets passed up: no session has their Your Discr.
    int64_t rx_zero_discriminator;  // packets passed up: Your Discriminator 0
    int64_t packet_change_errors;   // packet-change broadcasts that failed
    int64_t failure_errors;         // session-failure broadcasts that failed
    int64_t rx_expand_errors;       // packets without session dropped: buffer did not grow
    int64_t periodic_alloc_errors;  // periodic rounds without a buffer
    int64_t periodic_fill_errors;   // periodic rounds whose filling failed
    int64_t periodic_send_errors;   // periodic buffers whose broadcast failed
    uint32_t rx_count;              // sessions of the VRF
    uint32_t tx_count;              // packets of the VRF
    int64_t seconds;                // wall clock when the record was built
    int64_t nanoseconds;
    int64_t sequence;  // module_stats_seq when the record was built
    uint8_t periodic;  // 1 in the periodic broadcast
    uint8_t reserved1[7];
};
static_assert(sizeof(lumo_module_stats) == 128);
static_assert(offsetof(lumo_module_stats, rx_invalid) == 8);
static_assert(offsetof(lumo_module_stats, rx_expand_errors) == 56);
static_assert(offsetof(lumo_module_stats, periodic_send_errors) == 80);
static_assert(offsetof(lumo_module_stats, rx_count) == 88);
static_assert(offsetof(lumo_module_stats, tx_count) == 92);
static_assert(offsetof(lumo_module_stats, seconds) == 96);
static_assert(offsetof(lumo_module_stats, sequence) == 112);
static_assert(offsetof(lumo_module_stats, periodic) == 120);

// ---- LUMO_MSG_RX_STATS (type 22) and the "bfdStats-rx" entry ----

// Delays are converted from 16 ns ticks to microseconds, truncated: (ticks * 16) / 1000.
inline constexpr uint32_t LUMO_DELAY_TICK_NS = 16;
// A delay minimum with nothing recorded (0xFFFFFFFF ticks) reads as this many microseconds.
inline constexpr uint32_t LUMO_RX_DELAY_MIN_NONE_US = 68719476;

// One session's statistics; intervals in microseconds.
//
//   0     4 ........ 16 ....... 24 ........ 32 ....................... 88 ........ 96 ...
//   +-----+----------+----------+-----------+--------------------------+-----------+-----
//   |disc | interval | last rx  | last chg  | packets, six counters    | period pk | period
//   |     | min avg max          (sec, ns)  | (u64 each)               |           | min avg max
//   ... 112 ............ 128 .......... 144 ........ 160 ..... 168
//   ----+----------------+--------------+------------+----------+
//   res | delay min avg  | period delay | sec, ns    | periodic |
//       | max last       | min avg max  | wall clock | reserved |
struct lumo_rx_stats {
    uint32_t discriminator;  // the key
    uint32_t interval_min;   // 0 while no interval is recorded
    uint32_t interval_avg;
    uint32_t interval_max;
    uint32_t last_rx_sec;  // raw monotonic clock of the last authentic packet, low 32 bits
    uint32_t last_rx_nsec;
    uint32_t last_change_sec;  // wall clock of the last configuration or failure, low 32 bits
    uint32_t last_change_nsec;
    uint64_t packets;  // authentic packets since the last clear
    uint64_t auth_failures;
    uint64_t passed_up;
    uint64_t auth_type_mismatches;
    uint64_t copy_failures;
    uint64_t expand_failures;
    uint64_t timeouts;
    uint64_t period_packets;  // since the last periodic report
    uint32_t period_interval_min;
    uint32_t period_interval_avg;
    uint32_t period_interval_max;
    uint32_t reserved0;
    uint32_t delay_min;  // microseconds
    uint32_t delay_avg;
    uint32_t delay_max;
    uint32_t delay_last;
    uint32_t period_delay_min;
    uint32_t period_delay_avg;
    uint32_t period_delay_max;
    uint32_t reserved1;
    int64_t seconds;  // wall clock when the record was built
    int64_t nanoseconds;
    uint8_t periodic;  // 1 in the periodic broadcast; 0 in replies and shared memory
    uint8_t reserved2[7];
};
static_assert(sizeof(lumo_rx_stats) == 168);
static_assert(offsetof(lumo_rx_stats, last_rx_sec) == 16);
static_assert(offsetof(lumo_rx_stats, last_change_sec) == 24);
static_assert(offsetof(lumo_rx_stats, packets) == 32);
static_assert(offsetof(lumo_rx_stats, timeouts) == 80);
static_assert(offsetof(lumo_rx_stats, period_packets) == 88);
static_assert(offsetof(lumo_rx_stats, period_interval_min) == 96);
static_assert(offsetof(lumo_rx_stats, reserved0) == 108);
static_assert(offsetof(lumo_rx_stats, delay_min) == 112);
static_assert(offsetof(lumo_rx_stats, delay_last) == 124);
static_assert(offsetof(lumo_rx_stats, period_delay_min) == 128);
static_assert(offsetof(lumo_rx_stats, period_delay_max) == 136);
static_assert(offsetof(lumo_rx_stats, seconds) == 144);
static_assert(offsetof(lumo_rx_stats, periodic) == 160);

// ---- LUMO_MSG_RX_SYNC (type 24) ----

//   0               4               8
//   +---------------+---------------+
//   | discriminator | timer enabled |
//   +---------------+---------------+
struct lumo_rx_sync_record {
    uint32_t discriminator;
    uint32_t timer_enabled;  // 1 while detection is armed; 0 after a failure or when unarmed
};
static_assert(sizeof(lumo_rx_sync_record) == 8);

// ---- LUMO_MSG_TX_STATS (type 18) and the "bfdStats-tx" entry ----

inline constexpr uint32_t LUMO_TX_STATS_BUCKETS = 4;  // at most 1, 2, 3 periods, longer

// One packet's statistics; intervals in microseconds. Cumulative fields run from the last
// clear, periodic ones from the last periodic report.
//
//   0     4 ............ 16 ....... 24 ...... 32 ......................... 72 ......... 104
//   +-----+--------------+----------+---------+----------------------------+------------+
//   |disc | min mean max | last tx  | count   | five counters (u64 each)   | 4 buckets  |
//   ... 104 ..... 112 ............ 124 .. 128 ......... 160 ...... 176 ..... 177
//   ----+---------+----------------+------+------------+----------+----------+
//       | p.count | p.min mean max | res  | p.buckets  | sec, ns  | periodic | reserved
struct lumo_tx_stats {
    uint32_t discriminator;  // the key
    uint32_t interval_min;   // 0 while none is recorded
    uint32_t interval_mean;
    uint32_t interval_max;
    uint32_t last_tx_sec;  // raw monotonic clock of the last regular transmission, low 32 bits
    uint32_t last_tx_nsec;
    uint64_t count;  // transmissions since the last clear
    uint64_t tx_errors;
    uint64_t no_data;
    uint64_t too_short;
    uint64_t too_short_to_modify;
    uint64_t latched;
    uint64_t buckets[LUMO_TX_STATS_BUCKETS];
    uint64_t periodic_count;
    uint32_t periodic_interval_min;
    uint32_t periodic_interval_mean;
    uint32_t periodic_interval_max;
    uint32_t reserved0;
    uint64_t periodic_buckets[LUMO_TX_STATS_BUCKETS];
    uint64_t seconds;  // wall clock when the record was built
    uint64_t nanoseconds;
    uint8_t periodic;  // 1 in the periodic broadcast; 0 in replies and shared memory
    uint8_t reserved1[7];
};
static_assert(sizeof(lumo_tx_stats) == 184);
static_assert(offsetof(lumo_tx_stats, last_tx_sec) == 16);
static_assert(offsetof(lumo_tx_stats, count) == 24);
static_assert(offsetof(lumo_tx_stats, latched) == 64);
static_assert(offsetof(lumo_tx_stats, buckets) == 72);
static_assert(offsetof(lumo_tx_stats, periodic_count) == 104);
static_assert(offsetof(lumo_tx_stats, periodic_interval_min) == 112);
static_assert(offsetof(lumo_tx_stats, reserved0) == 124);
static_assert(offsetof(lumo_tx_stats, periodic_buckets) == 128);
static_assert(offsetof(lumo_tx_stats, seconds) == 160);
static_assert(offsetof(lumo_tx_stats, periodic) == 176);

// ---- LUMO_MSG_TX_SYNC (type 19) ----

//   0               4
//   +---------------+
//   | discriminator |
//   +---------------+
struct lumo_tx_sync_record {
    uint32_t discriminator;
};
static_assert(sizeof(lumo_tx_sync_record) == 4);

}  // namespace lumo
