// The VRF record: one lumo_vrf per network namespace, found by namespace, reference-counted.
//
// Lifecycle: created when the namespace's "lo" registers (refcnt 1, the registry's reference)
// -> registered (in lumo_vrf_list and lumo_vrf_ht, found by find_vrf) -> unlisted by the cleanup
// thread once nothing but the VRF's own transmit sockets uses the namespace -> emptied: nobody
// can reach its sessions and packets any more, so the thread deletes them (each session holds a
// reference, which would otherwise keep the VRF forever), and `unlisted` stops a request still
// under way from adding new ones -> released on the last reference (a request under way may
// still hold one).
//
// Release closes sockets and may sleep, so it never runs where the last reference happens to
// be dropped: lumo_netlink_put_vrf() hands a VRF whose count reached 0 to the cleanup thread,
// which releases it in process context, outside every lock and every control message. A
// holder in softirq context (the detection timeout) can therefore drop any reference, the last
// one included. At stop, lumo_vrf_release_all() releases what is left after the thread ended.
//
// This file holds the record, its lookups and references; the creation, the cleanup thread and
// the release are the control plane's (control/vrf_registry.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/hash.h"
#include "engine/core/list.h"
#include "engine/core/locks.h"
#include "platform/lock.h"
#include "platform/net.h"
#include "platform/netlink.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace lumo {

inline constexpr int LUMO_NUM_RX_SOCKS = 5;  // one per BFD port type
inline constexpr int LUMO_NUM_TX_SOCKS = 2;  // IP-level, link-level

// One per namespace, allocated zeroed. The links belong to the registry (lumo_vrf_lock); the
// session and packet lists to the receive and transmit engines (rx_lock, tx_lock). The sockets
// are set before the VRF is listed and released only by its release. Counters are raised with
// atomic increments from any CPU and cleared with plain stores.
struct lumo_vrf {
    list_head list;                             // in lumo_vrf_list, or the deferred-release list
    hlist_node hnode;                           // in the lumo_vrf_ht bucket of net
    list_head rx_sessions;                      // lumo_session.list; rx_lock
    list_head tx_packets;                       // tx_packet.list, oldest first; tx_lock
    plat::nl_sock *nl_sock;                     // control endpoint of the namespace
    plat::socket *rx_socks[LUMO_NUM_RX_SOCKS];  // by receive socket type
    plat::socket *tx_socks[LUMO_NUM_TX_SOCKS];  // by transmit socket type
    plat::net *net;                             // the key
    std::atomic<uint32_t> rx_invalid;
    std::atomic<uint32_t> rx_missing;
    std::atomic<uint32_t> rx_no_session;
    std::atomic<uint32_t> rx_zero_discriminator;
    // The Your Discriminator of the datagram the prefetch hook was last given (rx_prefetch),
    // whose session it fetches on its next call. Relaxed loads and stores: a stale value only
    // wastes a prefetch.
    std::atomic<uint32_t> rx_prefetch_disc;
    // Packets the receive path handled in jiffy rx_rate_jiffy and in the jiffy before it, for
    // the choice of restart (restart_rx_timer). Written by the one receive thread of the
    // namespace; relaxed: a stale count only changes how a timer is restarted.
    std::atomic<unsigned long> rx_rate_jiffy;
    std::atomic<uint32_t> rx_rate_count;
    std::atomic<uint32_t> rx_rate_before;
    std::atomic<uint32_t> packet_change_errors;
    std::atomic<uint32_t> failure_errors;
    std::atomic<uint32_t> stats_send_errors;
    std::atomic<uint32_t> rx_expand_errors;
    std::atomic<uint32_t> periodic_alloc_errors;
    std::atomic<uint32_t> periodic_fill_errors;
    std::atomic<uint32_t> periodic_send_errors;
    std::atomic<uint32_t> rx_gen;  // raised by each session deletion
    std::atomic<uint32_t> tx_gen;  // raised by each packet deletion
    // Where the last dump buffer's walk of rx_sessions / tx_packets stopped (rx_lock, tx_lock);
    // every removal from the list resets it.
    list_cursor rx_cursor;
    list_cursor tx_cursor;
    std::atomic<uint32_t> mark;  // sync mark, stamped with vrf_mark by every control message
    // Set under lumo_vrf_lock when the VRF leaves the list, before its sessions and packets
    // are deleted; read under rx_lock / tx_lock by whatever adds one, which then refuses.
    std::atomic<bool> unlisted;
    std::atomic<uint32_t> refcnt;
    uint32_t ns_refs;  // namespace references held by the transmit sockets
};

// All VRFs, newest first; the tail is the default VRF.
extern list_head lumo_vrf_list LUMO_GUARDED_BY(lumo_vrf_lock);
extern hlist_head lumo_vrf_ht[LUMO_VRF_HASH_SIZE] LUMO_GUARDED_BY(lumo_vrf_lock);
// The cleanup thread, or nullptr when it is not running.
extern plat::task_struct *lumo_vrf_cleanup_task LUMO_GUARDED_BY(lumo_vrf_lock);
// Whether the cleanup thread polls the namespaces' use counts every period; false when the
// platform wakes it whenever one may have dropped. Set before the thread starts.
extern bool lumo_vrf_cleanup_polls;

inline constexpr unsigned long LUMO_VRF_CLEANUP_PERIOD_JIFFIES = 25;

// Empties the registry's tables at start.
void lumo_vrf_registry_init();

// The VRF of namespace `ns` with a reference for the caller, or nullptr.
[[nodiscard]] lumo_vrf *find_vrf(const plat::net *ns);
void lumo_netlink_get_vrf(lumo_vrf *vrf);
// Drops a reference; any context. The last one hands the VRF to the cleanup thread.
void lumo_netlink_put_vrf(lumo_vrf *vrf);
// The default VRF (the oldest listed) with a reference, or nullptr.
[[nodiscard]] lumo_vrf *lumo_get_default_vrf();
// Number of listed VRFs.
[[nodiscard]] unsigned lumo_vrf_count();

// Lists a complete VRF (newest first) and hashes it by its namespace.
void lumo_vrf_list_add(lumo_vrf *vrf);
// Takes a VRF off the list and the hash onto the private list `to`, and marks it unlisted.
void lumo_vrf_unlist_locked(lumo_vrf *vrf, list_head *to) LUMO_REQUIRES(lumo_vrf_lock);
// The oldest VRF handed over by lumo_netlink_put_vrf(), taken off that list; nullptr when none.
[[nodiscard]] lumo_vrf *lumo_vrf_take_released();

// The VRF's rx sessions and tx packets (the module record's counts).
[[nodiscard]] int lumo_calculate_rx_count(lumo_vrf *vrf);
[[nodiscard]] int lumo_calculate_rx_count_locked(lumo_vrf *vrf) LUMO_REQUIRES(rx_lock);
[[nodiscard]] int lumo_calculate_tx_count(lumo_vrf *vrf);
[[nodiscard]] int lumo_calculate_tx_count_locked(lumo_vrf *vrf) LUMO_REQUIRES(tx_lock);

}  // namespace lumo
