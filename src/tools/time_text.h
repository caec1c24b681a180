// Wall-clock times as the tools print them: RFC 3339 in UTC.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace lumo::tools {

// "2026-01-31T12:34:56Z"; with millis, "2026-01-31T12:34:56.789Z".
[[nodiscard]] inline std::string rfc3339(const timespec &ts, bool millis = false) {
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    char buf[40];
    size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &t);
    if (millis) {
        n += static_cast<size_t>(
            std::snprintf(buf + n, sizeof(buf) - n, ".%03ld", ts.tv_nsec / 1000000));
    }
    buf[n] = 'Z';
    return std::string(buf, n + 1);
}

// Now, with milliseconds.
[[nodiscard]] inline std::string rfc3339_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return rfc3339(ts, true);
}

}  // namespace lumo::tools
