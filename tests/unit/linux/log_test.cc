/*
 * Checks the text the log calls put on stderr by pointing that descriptor at a pipe while a
 * callback runs, then draining the pipe. Timestamps are checked and cut off line by line, so the
 * tests can compare the rest exactly. A test that turns detail on turns it off again, since the
 * setting outlasts the call.
 */
#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "fixture.h"
#include "platform/log.h"

namespace lumo::plat::test {
namespace {

// Captures what the calls write to stderr.
std::string stderr_of(const std::function<void()> &fn) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // Nothing reads the pipe until fn returns, so its output has to fit in the pipe's buffer; a
    // larger write would block for good.
    fn();
    dup2(saved, STDERR_FILENO);
    close(saved);
    // With stderr restored, this is the last write end; left open, the read loop would never see
    // end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    return out;
}

// Every line starts with an RFC 3339 UTC timestamp; the lines without it.
std::string unstamped(const std::string &out) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    std::string rest;
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t end = out.find('\n', pos);
        // The newline stays in the line: for "ab\ncd\n" at pos 0, end is 2 and the length is 3.
        const std::string line = out.substr(pos, end == std::string::npos ? end : end - pos + 1);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
        rest += line.substr(m.empty() ? 0 : m.length(0));
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return rest;
}

TEST(log, EveryMessageIsOneStampedLineHoweverLong) {
    const std::string long_part(3000, 'x');
    set_log_detail(true);
    std::string out = stderr_of([&] {
        log_info("lumo Rx: first\nsecond %s", long_part.c_str());
        log_debug("lumo: %s: allocating wheel for cpu %d", "allocate_wheel", 3);
    });
    set_log_detail(false);
    EXPECT_EQ(unstamped(out), "lumo Rx: first second " + long_part +
                                  "\nlumo: allocate_wheel: allocating wheel for cpu 3\n");
}

TEST(log, DebugLinesAndBacktracesOnlyWithDetail) {
    const std::string warning = "WARNING: Found Vrf (nil) (net: (nil))\n";
    std::string out = stderr_of([] {
        log_debug("lumo: %s: allocating wheel for cpu %d", "allocate_wheel", 3);
        log_warn("Found Vrf %p (net: %p)", nullptr, nullptr);
    });
    EXPECT_EQ(unstamped(out), warning);

    set_log_detail(true);
    out = stderr_of([] { log_warn("Found Vrf %p (net: %p)", nullptr, nullptr); });
    set_log_detail(false);
    // Only the warning goes through unstamped(): the trace heading after it has no stamp and is
    // compared from its first character.
    const size_t first = out.find('\n') + 1;
    EXPECT_EQ(unstamped(out.substr(0, first)), warning);
    EXPECT_EQ(out.compare(first, 12, "Call Trace:\n"), 0) << out;
    EXPECT_GT(out.size(), first + 12);
}

}  // namespace
}  // namespace lumo::plat::test
