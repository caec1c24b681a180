// The module record of a VRF and its entry of "bfdStats-module".
#include "engine/shm/module_stats.h"

#include "engine/core/time.h"
#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "engine/shm/nwp.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace lumo {

// Gathers a VRF's atomic counters, session counts and the wall-clock time into one record and
// saves it in the shared-memory table. write_nacre_md_stats builds the record through
// fill_module_stats, adds the key and takes lumo_nacre_lock for the write alone. The counters are
// read one after another without a common lock, so a record is not a snapshot of a single instant.
std::atomic<int> module_stats_seq{1};

namespace {

// The cast to int32_t makes the widening sign-extend: 5 stays 5, while 0xFFFFFFFF becomes -1.
[[nodiscard]] int64_t counter(const std::atomic<uint32_t> &c) {
    return static_cast<int32_t>(c.load(std::memory_order_relaxed));
}

}  // namespace

void clear_module_counters(lumo_vrf *vrf) {
    for (std::atomic<uint32_t> *c :
         {&vrf->rx_invalid, &vrf->rx_missing, &vrf->rx_no_session, &vrf->rx_zero_discriminator,
          &vrf->packet_change_errors, &vrf->failure_errors, &vrf->stats_send_errors,
          &vrf->rx_expand_errors, &vrf->periodic_alloc_errors, &vrf->periodic_fill_errors,
          &vrf->periodic_send_errors}) {
        // Each counter is zeroed on its own; an increment racing with this is either wiped or kept
        // whole.
        c->store(0, std::memory_order_relaxed);
    }
}

void fill_module_stats(lumo_vrf *vrf, lumo_module_stats *out, uint8_t periodic) {
    *out = {};
    out->namespace_id = plat::net_id(vrf->net);
    out->rx_invalid = counter(vrf->rx_invalid);
    out->rx_missing = counter(vrf->rx_missing);
    out->rx_no_session = counter(vrf->rx_no_session);
    out->rx_zero_discriminator = counter(vrf->rx_zero_discriminator);
    out->packet_change_errors = counter(vrf->packet_change_errors);
    out->failure_errors = counter(vrf->failure_errors);
    out->rx_expand_errors = counter(vrf->rx_expand_errors);
    out->periodic_alloc_errors = counter(vrf->periodic_alloc_errors);
    out->periodic_fill_errors = counter(vrf->periodic_fill_errors);
    out->periodic_send_errors = counter(vrf->periodic_send_errors);
    out->rx_count = static_cast<uint32_t>(lumo_calculate_rx_count(vrf));
    out->tx_count = static_cast<uint32_t>(lumo_calculate_tx_count(vrf));
    const uint64_t now_ns = plat::ktime_get_real_ns();
    // For example, 1500000000 ns become 1 second and 500000000 nanoseconds.
    out->seconds = static_cast<int64_t>(now_ns / NSEC_PER_SEC);
    out->nanoseconds = static_cast<int64_t>(now_ns % NSEC_PER_SEC);
    out->sequence = module_stats_seq.load(std::memory_order_relaxed);
    out->periodic = periodic;
}

void write_nacre_md_stats(lumo_vrf *vrf) {
    lumo_module_stats entry;
    fill_module_stats(vrf, &entry, 0);
    // Set after the fill, which zeroes the whole record and would wipe an earlier key.
    entry.key = plat::net_id(vrf->net);
    int status;
    {
        plat::spin_guard_bh guard(lumo_nacre_lock);
        status = nwp_write_md_entry(&nwp, &entry);
    }
    if (status != 0) {
        LUMO_LOG(2, "lumo Netlink: Unable to save md stats for %u due to %d", entry.key, status);
    }
}

}  // namespace lumo
