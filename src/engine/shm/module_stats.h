// The module record of a VRF: its eleven counters, its session and packet counts and the time,
// as the statistics dumps, the periodic statistics and the "bfdStats-module" table carry it.
#pragma once

#include <atomic>
#include <cstdint>

#include "lumo/stats.h"

namespace lumo {

struct lumo_vrf;

// Sequence number of the module records: raised by one after each record built for the
// periodic broadcast. 1 at start. Read without a lock.
extern std::atomic<int> module_stats_seq;

// The VRF's module record with key 0, the current wall-clock time and module_stats_seq. Takes
// rx_lock and tx_lock for the counts: the caller holds neither.
void fill_module_stats(lumo_vrf *vrf, lumo_module_stats *out, uint8_t periodic);

// Zeroes the VRF's eleven counters.
void clear_module_counters(lumo_vrf *vrf);

// Writes the VRF's entry of "bfdStats-module": its module record keyed by the namespace's
// identifier, periodic 0. Only with toggle_BfdShmemStats_enabled. Takes rx_lock, tx_lock and
// lumo_nacre_lock, so the caller holds none of them; a failed write is logged and otherwise
// ignored (the next export writes the entry again).
void write_nacre_md_stats(lumo_vrf *vrf);

}  // namespace lumo
