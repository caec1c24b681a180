// lumo-agent's log: one line per message, on stderr after an RFC 3339 UTC timestamp, or to
// syslog(3) (and so to journald) with the message's priority.
#pragma once

namespace lumo::agent {

enum class log_sink { STDERR, SYSLOG };

// Chooses where lines go (stderr until called); SYSLOG opens the log as "lumo-agent".
void set_log_sink(log_sink sink);

// One line at a syslog priority (LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO); on stderr it
// reads "TIME lumo-agent: MESSAGE".
void log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace lumo::agent
