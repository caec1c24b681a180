#include <fcntl.h>
#include <unistd.h>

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
    fn();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    return out;
}

TEST(log, every_message_is_one_line_however_long) {
    const std::string long_part(3000, 'x');
    std::string out = stderr_of([&] {
        log_info("lumo Rx: first\nsecond %s", long_part.c_str());
        log_debug("lumo: %s: allocating wheel for cpu %d", "allocate_wheel", 3);
    });
    EXPECT_EQ(out, "lumo Rx: first second " + long_part +
                       "\nlumo: allocate_wheel: allocating wheel for cpu 3\n");
}

TEST(log, a_warning_carries_a_backtrace) {
    std::string out = stderr_of([] { log_warn("Found Vrf %p (net: %p)", nullptr, nullptr); });
    EXPECT_EQ(out.rfind("WARNING: Found Vrf (nil) (net: (nil))\nCall Trace:\n", 0), 0u);
    EXPECT_GT(out.size(),
              std::string("WARNING: Found Vrf (nil) (net: (nil))\nCall Trace:\n").size());
}

}  // namespace
}  // namespace lumo::plat::test
