/*
 * Turns one statistics record at a time into a JSON object for printing or sending on. The three
 * record converters copy plain counters straight across and hand intervals, delays, buckets and
 * times to small helpers, which decide between a value and null. Lifetime figures sit at the top
 * level and those of the current period under "period", with the same key names, so both go
 * through the same helpers. Nothing is kept between calls, so the order of calls does not matter.
 */
#include "tools/stats_json.h"

#include <ctime>

#include "tools/time_text.h"

namespace lumo::tools {

namespace {

using nlohmann::json;

// min/avg/max of intervals, null while none is recorded (lumod's maximum is then 0).
json intervals(uint32_t min, uint32_t avg, uint32_t max) {
    // Only the maximum decides: a minimum of 0 beside a maximum of 40 is a recorded value and is
    // printed as 0.
    if (max == 0) {
        return {{"min", nullptr}, {"avg", nullptr}, {"max", nullptr}};
    }
    return {{"min", min}, {"avg", avg}, {"max", max}};
}

// Delays, null while none is recorded (lumod's minimum is then LUMO_RX_DELAY_MIN_NONE_US).
json delays(uint32_t min, uint32_t avg, uint32_t max) {
    // The test is on the minimum because 0 is a valid delay here: 0/0/0 is printed as zeros, not
    // as null.
    if (min == LUMO_RX_DELAY_MIN_NONE_US) {
        return {{"min", nullptr}, {"avg", nullptr}, {"max", nullptr}};
    }
    return {{"min", min}, {"avg", avg}, {"max", max}};
}

// A CLOCK_MONOTONIC_RAW time in seconds, null for 0 (never).
json monotonic_raw_json(uint32_t sec, uint32_t nsec) {
    if (sec == 0 && nsec == 0) {
        return nullptr;
    }
    // 12 s and 500000000 ns give 12.5. Near the top of the 32-bit range of seconds a double still
    // resolves about half a microsecond, but no longer single nanoseconds.
    return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

// The reference parameter accepts only arrays of exactly LUMO_TX_STATS_BUCKETS elements, while the
// four indexes are written out, so a change of that constant needs a change here too.
json buckets_json(const uint64_t (&b)[LUMO_TX_STATS_BUCKETS]) {
    return json::array({b[0], b[1], b[2], b[3]});
}

}  // namespace

// Both parts must be 0 to give null, so 0 s with 1 ns is still a time. Milliseconds are cut, not
// rounded: 1 s and 999999999 ns end in "01.999Z".
json utc_json(int64_t sec, int64_t nsec) {
    if (sec == 0 && nsec == 0) {
        return nullptr;
    }
    const timespec ts{static_cast<time_t>(sec), static_cast<long>(nsec)};
    return rfc3339(ts, true);
}

json rx_json(const lumo_rx_stats &r) {
    json delay = delays(r.delay_min, r.delay_avg, r.delay_max);
    // The last delay has no marker of its own, so the minimum tells whether it was recorded. It is
    // added here and not in delays() because the period's delays have no last value.
    delay["last"] = r.delay_min == LUMO_RX_DELAY_MIN_NONE_US ? json(nullptr) : json(r.delay_last);
    // The JSON library makes an object of a braced list only if every element is a pair starting
    // with a string; any other element would turn the whole list into an array.
    return {
        {"discriminator", r.discriminator},
        {"packets", r.packets},
        {"interval_us", intervals(r.interval_min, r.interval_avg, r.interval_max)},
        {"delay_us", delay},
        {"period",
         {{"packets", r.period_packets},
          {"interval_us",
           intervals(r.period_interval_min, r.period_interval_avg, r.period_interval_max)},
          {"delay_us", delays(r.period_delay_min, r.period_delay_avg, r.period_delay_max)}}},
        {"auth_failures", r.auth_failures},
        {"auth_type_mismatches", r.auth_type_mismatches},
        {"passed_up", r.passed_up},
        {"copy_failures", r.copy_failures},
        {"expand_failures", r.expand_failures},
        {"timeouts", r.timeouts},
        {"last_rx_monotonic_raw_s", monotonic_raw_json(r.last_rx_sec, r.last_rx_nsec)},
        {"last_change_utc", utc_json(r.last_change_sec, r.last_change_nsec)},
        {"time_utc", utc_json(r.seconds, r.nanoseconds)},
        {"periodic", r.periodic != 0},
    };
}

json tx_json(const lumo_tx_stats &t) {
    return {
        {"discriminator", t.discriminator},
        {"sent", t.count},
        {"interval_us", intervals(t.interval_min, t.interval_mean, t.interval_max)},
        {"buckets", buckets_json(t.buckets)},
        {"period",
         {{"sent", t.periodic_count},
          {"interval_us",
           intervals(t.periodic_interval_min, t.periodic_interval_mean, t.periodic_interval_max)},
          {"buckets", buckets_json(t.periodic_buckets)}}},
        {"tx_errors", t.tx_errors},
        {"no_data", t.no_data},
        {"too_short", t.too_short},
        {"too_short_to_modify", t.too_short_to_modify},
        {"latched", t.latched},
        {"last_tx_monotonic_raw_s", monotonic_raw_json(t.last_tx_sec, t.last_tx_nsec)},
        {"time_utc",
         utc_json(static_cast<int64_t>(t.seconds), static_cast<int64_t>(t.nanoseconds))},
        {"periodic", t.periodic != 0},
    };
}

json module_json(const lumo_module_stats &m) {
    // The id comes from namespace_id, else from key, else it is null: 0 and 7 give 7, 0 and 0 give
    // null.
    return {
        {"namespace_id",
         m.namespace_id != 0 ? json(m.namespace_id) : json(m.key != 0 ? json(m.key) : json())},
        {"rx_invalid", m.rx_invalid},
        {"rx_missing", m.rx_missing},
        {"rx_no_session", m.rx_no_session},
        {"rx_zero_discriminator", m.rx_zero_discriminator},
        {"packet_change_errors", m.packet_change_errors},
        {"failure_errors", m.failure_errors},
        {"rx_expand_errors", m.rx_expand_errors},
        {"periodic_alloc_errors", m.periodic_alloc_errors},
        {"periodic_fill_errors", m.periodic_fill_errors},
        {"periodic_send_errors", m.periodic_send_errors},
        {"rx_sessions", m.rx_count},
        {"tx_packets", m.tx_count},
        {"time_utc", utc_json(m.seconds, m.nanoseconds)},
        {"sequence", m.sequence},
        {"periodic", m.periodic != 0},
    };
}

}  // namespace lumo::tools
