// Jiffies as CLOCK_MONOTONIC instants, for the backend's sleeping threads.
#pragma once

#include <cstdint>
#include <ctime>

namespace lumo::plat::linux_backend {

[[nodiscard]] uint64_t ns_per_jiffy();
// The CLOCK_MONOTONIC instant at which jiffy j begins.
[[nodiscard]] timespec jiffy_start(unsigned long j);

}  // namespace lumo::plat::linux_backend
