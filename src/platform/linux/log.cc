// Log lines: stderr (one write per line, after an RFC 3339 UTC timestamp) or syslog (which
// stamps its own), as chosen at start. Embedded line breaks are turned into spaces so that every
// message stays one line. Debug lines and the backtraces of warnings only with detail on.
#include "platform/log.h"

#include <execinfo.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/linux/runtime.h"

namespace lumo::plat {
namespace {

using linux_backend::log_target;

// Formats each message into one complete line and hands it to the output chosen in the current
// options. The three public functions pass their arguments to emit, which adds the prefix,
// flattens line breaks and writes; log_warn then has emit_backtrace add the call stack. This flag
// is the only state kept here: it gates debug lines and backtraces, and relaxed access suffices
// because it guards no other data.
std::atomic<bool> detail{false};

// "2026-01-31T12:34:56.789Z ", the prefix of a line on stderr.
size_t timestamp(char *buf, size_t size) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    const size_t n = std::strftime(buf, size, "%Y-%m-%dT%H:%M:%S", &t);
    // Whole milliseconds, rounded down: 789,999,999 ns prints as .789.
    const int m = std::snprintf(buf + n, size - n, ".%03ldZ ", ts.tv_nsec / 1000000);
    return m > 0 ? n + static_cast<size_t>(m) : n;
}

// Continues after a short write; on an error or a zero return the rest of the text is dropped.
void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) {
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void emit(int priority, const char *level_prefix, const char *fmt, va_list ap) {
    char stack[1024];
    char *line = stack;
    char prefix[64];
    size_t prefix_len = 0;
    if (linux_backend::current_options().log != log_target::syslog) {
        prefix_len = timestamp(prefix, sizeof(prefix));
    }
    prefix_len += static_cast<size_t>(
        std::snprintf(prefix + prefix_len, sizeof(prefix) - prefix_len, "%s", level_prefix));
    std::memcpy(stack, prefix, prefix_len);
    va_list copy;
    // vsnprintf consumes the list it is given, so each formatting pass works on its own copy of
    // ap.
    va_copy(copy, ap);
    int n = std::vsnprintf(stack + prefix_len, sizeof(stack) - prefix_len - 1, fmt, copy);
    va_end(copy);
    if (n < 0) {
        return;
    }
    size_t total = prefix_len + static_cast<size_t>(n);
    // n is the full length even when the text was cut. One byte is kept for the newline, so a
    // total of 1022 still fits the stack buffer and 1023 goes to the heap.
    if (total + 1 >= sizeof(stack)) {
        line = static_cast<char *>(std::malloc(total + 2));
        if (line == nullptr) {
            line = stack;
            // Without memory the line goes out cut to the 1022 characters the first pass stored.
            total = sizeof(stack) - 2;
        } else {
            std::snprintf(line, prefix_len + 1, "%s", prefix);
            va_list again;
            va_copy(again, ap);
            std::vsnprintf(line + prefix_len, static_cast<size_t>(n) + 1, fmt, again);
            va_end(again);
        }
    }
    // Runs before the closing newline is added, which would otherwise become a space too.
    for (size_t i = 0; i < total; ++i) {
        if (line[i] == '\n' || line[i] == '\r') {
            line[i] = ' ';
        }
    }
    if (linux_backend::current_options().log == log_target::syslog) {
        line[total] = '\0';
        syslog(priority, "%s", line);
    } else {
        line[total] = '\n';
        write_all(STDERR_FILENO, line, total + 1);
    }
    if (line != stack) {
        std::free(line);
    }
}

void emit_backtrace() {
    if (!detail.load(std::memory_order_relaxed)) {
        return;
    }
    void *frames[32];
    int n = backtrace(frames, 32);
    if (n <= 2) {
        return;
    }
    // Frames 0 and 1 are this function and log_warn.
    if (linux_backend::current_options().log == log_target::syslog) {
        // The array and its strings are one allocation, so a single free releases them. If it
        // fails, only the header is logged.
        char **symbols = backtrace_symbols(frames + 2, n - 2);
        syslog(LOG_WARNING, "Call Trace:");
        for (int i = 0; symbols != nullptr && i < n - 2; ++i) {
            syslog(LOG_WARNING, " %s", symbols[i]);
        }
        std::free(symbols);
    } else {
        static constexpr char header[] = "Call Trace:\n";
        write_all(STDERR_FILENO, header, sizeof(header) - 1);
        // Writes straight to the descriptor without allocating, unlike backtrace_symbols.
        backtrace_symbols_fd(frames + 2, n - 2, STDERR_FILENO);
    }
}

}  // namespace

void log_info(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(LOG_INFO, "", fmt, ap);
    va_end(ap);
}

void log_debug(const char *fmt, ...) {
    // Tested before formatting, so a suppressed debug line costs little more than evaluating its
    // arguments.
    if (!detail.load(std::memory_order_relaxed)) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    emit(LOG_DEBUG, "", fmt, ap);
    va_end(ap);
}

void log_warn(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(LOG_WARNING, "WARNING: ", fmt, ap);
    va_end(ap);
    // The trace goes out in separate writes after the message, so lines of other threads may fall
    // in between.
    emit_backtrace();
}

void set_log_detail(bool on) {
    detail.store(on, std::memory_order_relaxed);
}

}  // namespace lumo::plat
