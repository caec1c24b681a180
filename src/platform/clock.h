// Time as the engine sees it: jiffies at a rate fixed at start, conversions that round up,
// the raw monotonic clock (sequence numbers, intervals, timestamps) and the wall clock.
#pragma once

#include <cstdint>

namespace lumo::plat {

// The jiffies counter; wraps like an unsigned long. Compare with time_after()/time_before().
[[nodiscard]] unsigned long jiffies();
// Ticks per second, fixed for the process's life (1000 or 250).
[[nodiscard]] unsigned hz();

[[nodiscard]] unsigned long usecs_to_jiffies(uint64_t us);  // rounds up
[[nodiscard]] unsigned long msecs_to_jiffies(uint64_t ms);  // rounds up
[[nodiscard]] uint64_t jiffies_to_usecs(unsigned long j);
[[nodiscard]] uint64_t jiffies_to_msecs(unsigned long j);

[[nodiscard]] uint64_t ktime_get_raw_ns();   // CLOCK_MONOTONIC_RAW
[[nodiscard]] uint64_t ktime_get_real_ns();  // CLOCK_REALTIME

[[nodiscard]] constexpr bool time_after(unsigned long a, unsigned long b) {
    return static_cast<long>(b - a) < 0;
}
[[nodiscard]] constexpr bool time_before(unsigned long a, unsigned long b) {
    return time_after(b, a);
}
[[nodiscard]] constexpr bool time_after_eq(unsigned long a, unsigned long b) {
    return static_cast<long>(a - b) >= 0;
}
[[nodiscard]] constexpr bool time_before_eq(unsigned long a, unsigned long b) {
    return time_after_eq(b, a);
}

}  // namespace lumo::plat
