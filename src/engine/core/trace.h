// Debug levels, the trace rule and the logging macros of the whole engine.
//
// Every levelled log line has a level of 1, 2 or 3. A line is printed (at info level) when the
// global level is at least its level; a line tied to a discriminator is also printed when that
// discriminator has a level of its own that is high enough (the trace rule). With no
// per-discriminator level set, deciding costs one byte compare and one integer read, without a
// lock, so the receive and transmit paths pay nothing for tracing.
//
//   LUMO_LOG(level, fmt, ...)          a line tied to no discriminator
//   LUMO_TRACE(level, disc, fmt, ...)  a line tied to discriminator `disc` ("lumo Rx (%u): ...";
//                                      the format and its arguments carry the number as well)
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/locks.h"
#include "platform/lock.h"
#include "platform/log.h"

namespace lumo {

// One per-discriminator level; an entry with discriminator 0 is free.
struct lumo_debug_level {
    uint32_t discriminator;
    uint8_t level;
};

inline constexpr int LUMO_MAX_DEBUG_SESSIONS = 100;

// The global debug state. The count and the global level are read without the lock by every
// log decision (a stale value only changes whether one line is printed); the lock guards
// lumo_levels and every change of the count. The lock is a leaf and is always taken with bottom
// halves disabled, since the rule runs in softirq context too.
struct lumo_debug_state {
    std::atomic<int> session_debug_count{0};  // entries of lumo_levels in use
    std::atomic<uint8_t> global_level{1};
    plat::spinlock_t lock LUMO_ACQUIRED_AFTER(lumo_nacre_lock){LOCK_RANK_DEBUG, "lumo_debugs.lock"};
};

extern lumo_debug_state lumo_debugs;
extern lumo_debug_level lumo_levels[LUMO_MAX_DEBUG_SESSIONS] LUMO_GUARDED_BY(lumo_debugs.lock);

// Start-up state: count 0, global level 1, every entry free.
void lumo_debug_init();

// Whether discriminator `disc` has its own level of at least `level` (step 2 of the rule).
[[nodiscard]] bool lumo_session_debug_enabled(unsigned level, uint32_t disc);

[[nodiscard]] inline bool lumo_log_enabled(unsigned level) {
    return lumo_debugs.global_level.load(std::memory_order_relaxed) >= level;
}

// The trace rule for a line of `level` tied to discriminator `disc` (0: none).
[[nodiscard]] inline bool lumo_trace_enabled(unsigned level, uint32_t disc) {
    if (lumo_log_enabled(level)) {
        return true;
    }
    if (lumo_debugs.session_debug_count.load(std::memory_order_relaxed) > 0 && disc != 0) {
        return lumo_session_debug_enabled(level, disc);
    }
    return false;
}

// The entry of `disc` in lumo_levels, or nullptr (disc 0: a free entry).
[[nodiscard]] lumo_debug_level *lumo_find_level_locked(uint32_t disc)
    LUMO_REQUIRES(lumo_debugs.lock);
// Frees every entry and sets the count to 0.
void lumo_clear_levels_locked() LUMO_REQUIRES(lumo_debugs.lock);

}  // namespace lumo

#define LUMO_LOG(level, ...)                     \
    do {                                         \
        if (::lumo::lumo_log_enabled(level)) {   \
            ::lumo::plat::log_info(__VA_ARGS__); \
        }                                        \
    } while (0)

#define LUMO_TRACE(level, disc, ...)                       \
    do {                                                   \
        if (::lumo::lumo_trace_enabled((level), (disc))) { \
            ::lumo::plat::log_info(__VA_ARGS__);           \
        }                                                  \
    } while (0)
