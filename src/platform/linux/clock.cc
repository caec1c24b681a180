// Time: jiffies count CLOCK_MONOTONIC in ticks of 1/HZ second; jiffy j begins at the monotonic
// instant j * (10^9 / HZ) ns, which is what the softirq threads sleep until.
#include "platform/clock.h"

#include <ctime>

#include "platform/linux/clock_internal.h"
#include "platform/linux/runtime.h"

namespace lumo::plat {
namespace {

// The kernel's limit for converted time-outs.
constexpr unsigned long MAX_JIFFY_OFFSET = ((~0UL >> 1) >> 1) - 1;

uint64_t read_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Rounds `units` of 1/per_second seconds up to jiffies.
unsigned long to_jiffies_round_up(uint64_t units, uint64_t per_second) {
    const uint64_t rate = hz();
    // The transmit path converts twice per packet: 64-bit arithmetic whenever it cannot
    // overflow (every period the protocol carries), the 128-bit division otherwise.
    uint64_t scaled = 0;
    if (!__builtin_mul_overflow(units, rate, &scaled) && scaled <= UINT64_MAX - per_second) {
        const uint64_t j = (scaled + per_second - 1) / per_second;
        return j > MAX_JIFFY_OFFSET ? MAX_JIFFY_OFFSET : static_cast<unsigned long>(j);
    }
    unsigned __int128 j =
        (static_cast<unsigned __int128>(units) * rate + per_second - 1) / per_second;
    return j > MAX_JIFFY_OFFSET ? MAX_JIFFY_OFFSET : static_cast<unsigned long>(j);
}

}  // namespace

unsigned long jiffies() {
    return static_cast<unsigned long>(read_ns(CLOCK_MONOTONIC) / linux_backend::ns_per_jiffy());
}

unsigned hz() {
    return linux_backend::current_options().hz;
}

unsigned long usecs_to_jiffies(uint64_t us) {
    return to_jiffies_round_up(us, 1000000);
}

unsigned long msecs_to_jiffies(uint64_t ms) {
    return to_jiffies_round_up(ms, 1000);
}

uint64_t jiffies_to_usecs(unsigned long j) {
    return static_cast<uint64_t>(j) * (1000000 / hz());
}

uint64_t jiffies_to_msecs(unsigned long j) {
    return static_cast<uint64_t>(j) * 1000 / hz();
}

uint64_t ktime_get_raw_ns() {
    return read_ns(CLOCK_MONOTONIC_RAW);
}

uint64_t ktime_get_real_ns() {
    return read_ns(CLOCK_REALTIME);
}

}  // namespace lumo::plat

namespace lumo::plat::linux_backend {

uint64_t ns_per_jiffy() {
    return 1000000000ULL / hz();
}

timespec jiffy_start(unsigned long j) {
    unsigned __int128 ns = static_cast<unsigned __int128>(j) * ns_per_jiffy();
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000U);
    ts.tv_nsec = static_cast<long>(ns % 1000000000U);
    return ts;
}

}  // namespace lumo::plat::linux_backend
