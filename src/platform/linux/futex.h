// Futex wait and wake on a 32-bit atomic word, process-private.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace lumo::plat::linux_backend {

// Sleeps while *word == expected, until woken or, when abs_monotonic is given, until that
// CLOCK_MONOTONIC instant. Returns at once when the word already differs; spurious returns are
// possible, so callers re-check their condition.
inline void futex_wait(std::atomic<uint32_t> *word, uint32_t expected,
                       const timespec *abs_monotonic = nullptr) {
    if (abs_monotonic == nullptr) {
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, expected,
                nullptr, nullptr, 0);
        return;
    }
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time-out.
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_BITSET_PRIVATE, expected,
            abs_monotonic, nullptr, FUTEX_BITSET_MATCH_ANY);
}

inline void futex_wake(std::atomic<uint32_t> *word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

inline void futex_wake_all(std::atomic<uint32_t> *word) {
    futex_wake(word, INT32_MAX);
}

}  // namespace lumo::plat::linux_backend
