/*
 * Formats each message into a fixed buffer, flattens it to one line and sends it to the sink held
 * in g_sink. That variable has no lock, so choose the sink before other threads log.
 */
#include "agent/log.h"

#include <syslog.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "tools/time_text.h"

namespace lumo::agent {

namespace {

log_sink g_sink = log_sink::STDERR;

}  // namespace

void set_log_sink(log_sink sink) {
    g_sink = sink;
    // syslog may keep the pointer to the name, which a string literal allows.
    if (sink == log_sink::SYSLOG)
        openlog("lumo-agent", LOG_PID, LOG_DAEMON);
}

void log(int priority, const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the untruncated length: for 1500 characters, 1023 are kept.
    const size_t len = std::min(static_cast<size_t>(n), sizeof(text) - 1);
    for (size_t i = 0; i < len; ++i)
        if (text[i] == '\n' || text[i] == '\r')
            text[i] = ' ';
    if (g_sink == log_sink::SYSLOG) {
        // Passed as an argument, so percent signs in the text are not read as a format.
        syslog(priority, "%s", text);
        return;
    }
    // One write per line, so that lines of a shared stderr never interleave.
    const std::string line = tools::rfc3339_now() + " lumo-agent: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace lumo::agent
