// Log output: one line per call, printf formats as the engine's messages are written.
// info and debug are the kernel's levels; the engine's own debug levels gate before calling.
#pragma once

namespace lumo::plat {

enum class log_level { info, debug, warning };

void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A state that must not occur: the line, and a backtrace of the caller when detail is on.
void log_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Whether debug detail is logged: log_debug lines and the backtraces of warnings. Off at start;
// the engine turns it on with its debug levels 2 and 3.
void set_log_detail(bool on);

}  // namespace lumo::plat

// Kernel-style warning: logs with a backtrace when cond holds and yields cond.
#define LUMO_WARN(cond, ...)                            \
    ({                                                  \
        bool lumo_warn_cond_ = static_cast<bool>(cond); \
        if (lumo_warn_cond_) {                          \
            ::lumo::plat::log_warn(__VA_ARGS__);        \
        }                                               \
        lumo_warn_cond_;                                \
    })
