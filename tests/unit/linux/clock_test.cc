/*
 * Checks the conversions between microseconds, milliseconds and jiffies at tick rates of 1000 and
 * 250 Hz, and compares the running jiffies counter with the system's monotonic clock. The tick
 * rate is an option of the backend's start, so each case starts the backend with its own rate and
 * stops it again before the next one.
 */
#include "platform/clock.h"
#include "fixture.h"
#include "platform/cpu.h"

namespace lumo::plat::test {
namespace {

struct conversion {
    unsigned hz;
    uint64_t us;
    unsigned long jiffies;
};

class conversions : public ::testing::TestWithParam<conversion> {
  protected:
    void TearDown() override { linux_backend::stop(); }
};

// Rounding up keeps a timeout from being shorter than requested: at 250 Hz a jiffy is 4000 us, so
// 4000 us gives 1 and 4001 us gives 2.
TEST_P(conversions, MicrosecondsRoundUpToJiffies) {
    const conversion c = GetParam();
    linux_backend::options opts;
    opts.hz = c.hz;
    ASSERT_EQ(linux_backend::start(opts), 0);
    EXPECT_EQ(hz(), c.hz);
    EXPECT_EQ(usecs_to_jiffies(c.us), c.jiffies);
    EXPECT_GE(jiffies_to_usecs(c.jiffies), c.us);
    if (c.us % 1000 == 0) {
        EXPECT_EQ(msecs_to_jiffies(c.us / 1000), c.jiffies);
    }
    // This is exact because a jiffy is a whole number of milliseconds at both rates, 1 or 4.
    EXPECT_EQ(jiffies_to_msecs(c.jiffies) * 1000, jiffies_to_usecs(c.jiffies));
}

INSTANTIATE_TEST_SUITE_P(
    hz, conversions,
    ::testing::Values(conversion{1000, 0, 0}, conversion{1000, 1, 1}, conversion{1000, 1000, 1},
                      conversion{1000, 1001, 2}, conversion{1000, 50000, 50}, conversion{250, 1, 1},
                      conversion{250, 4000, 1}, conversion{250, 4001, 2},
                      conversion{250, 1000000, 250}, conversion{250, 999999, 250}),
    [](const auto &info) {
        // Test names must be unique and alphanumeric, for example `hz250_4001us`.
        return "hz" + std::to_string(info.param.hz) + "_" + std::to_string(info.param.us) + "us";
    });

TEST(platform, RefusesAnUnsupportedHz) {
    linux_backend::options opts;
    opts.hz = 100;
    EXPECT_EQ(linux_backend::start(opts), -EINVAL);
}

TEST(platform, JiffiesFollowTheMonotonicClock) {
    linux_backend::options opts;
    ASSERT_EQ(linux_backend::start(opts), 0);
    auto monotonic_ms = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<unsigned long>(ts.tv_sec) * 1000 +
               static_cast<unsigned long>(ts.tv_nsec) / 1000000;
    };
    // Reading the clock on both sides of `jiffies()` gives bounds that hold however long the
    // thread is preempted. Milliseconds compare directly with jiffies only at 1000 Hz.
    unsigned long before = monotonic_ms();
    unsigned long j = jiffies();
    unsigned long after = monotonic_ms();
    EXPECT_TRUE(time_after_eq(j, before));
    EXPECT_TRUE(time_before_eq(j, after));
    EXPECT_GT(ktime_get_raw_ns(), 0u);
    EXPECT_GT(ktime_get_real_ns(), 1600000000ULL * 1000000000ULL);
    EXPECT_GE(num_online_cpus(), 1);
    EXPECT_NE(saved_command_line(), nullptr);
    EXPECT_FALSE(in_softirq());
    linux_backend::stop();
}

}  // namespace
}  // namespace lumo::plat::test
