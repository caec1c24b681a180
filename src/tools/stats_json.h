// lumod's statistics records as JSON, the one schema of lumoctl (stats, shm, watch --stats)
// and lumo-agent (status): a quantity has one name everywhere, a value not recorded yet is
// null (never a sentinel), and a time names its clock: `_utc` an RFC 3339 UTC string,
// `_monotonic_raw_s` seconds of CLOCK_MONOTONIC_RAW (low 32 bits of the seconds, as lumod
// keeps them). docs/operations.md describes the schema.
#pragma once

#include <nlohmann/json.hpp>

#include "lumo/stats.h"

namespace lumo::tools {

[[nodiscard]] nlohmann::json rx_json(const lumo_rx_stats &r);
[[nodiscard]] nlohmann::json tx_json(const lumo_tx_stats &t);
// With the VRF's namespace id, null when the record carries none (an older lumod).
[[nodiscard]] nlohmann::json module_json(const lumo_module_stats &m);

// A CLOCK_REALTIME time as RFC 3339 UTC with milliseconds; null for 0.
[[nodiscard]] nlohmann::json utc_json(int64_t sec, int64_t nsec);

}  // namespace lumo::tools
