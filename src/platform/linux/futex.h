// Futex wait and wake on a 32-bit atomic word, process-private.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// Priority-inheritance lock word: 0 when free, else the owner's thread id, with FUTEX_WAITERS
// set by the kernel while others sleep on it. Blocks until the word is the caller's; 0 or a
// negative errno (EDEADLK when the caller already owns it).
inline int futex_lock_pi(std::atomic<uint32_t> *word) {
    for (;;) {
        if (syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_LOCK_PI_PRIVATE, 0,
                    nullptr, nullptr, 0) == 0) {
            return 0;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return -errno;
        }
    }
}

// Hands a priority-inheritance lock word the caller owns to its highest-priority sleeper, or
// frees it when nobody sleeps on it.
inline void futex_unlock_pi(std::atomic<uint32_t> *word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_UNLOCK_PI_PRIVATE, 0, nullptr,
            nullptr, 0);
}

}  // namespace lumo::plat::linux_backend
