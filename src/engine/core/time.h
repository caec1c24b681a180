// The engine's one clock-reading record and the detection time of a session.
#pragma once

#include <cstdint>

namespace lumo {

inline constexpr uint64_t NSEC_PER_SEC = 1'000'000'000u;

// A clock reading split as the statistics records report it.
struct lumo_time {
    uint64_t sec;
    uint64_t nsec;
};

[[nodiscard]] constexpr lumo_time lumo_time_of_ns(uint64_t ns) {
    return {ns / NSEC_PER_SEC, ns % NSEC_PER_SEC};
}

// RFC 5880 section 6.8.4: the detection time is the Detect Mult times the agreed receive
// interval. In microseconds, 64 bits wide: 255 times a 32-bit interval does not fit 32 bits.
[[nodiscard]] constexpr uint64_t lumo_detection_time_us(uint8_t detect_mult,
                                                        uint32_t rx_interval_us) {
    return uint64_t{detect_mult} * rx_interval_us;
}

}  // namespace lumo
