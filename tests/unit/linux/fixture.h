// Shared pieces of the linux backend tests: a fixture that starts and stops the backend, and
// a bounded wait for conditions that other threads make true.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/linux/linux.h"
#include "platform/linux/runtime.h"

namespace lumo::plat::test {

// Waits until pred() holds; false after `limit` (a guard against hanging, not a measurement).
inline bool eventually(const std::function<bool()> &pred,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class backend_test : public ::testing::Test {
  protected:
    void SetUp() override {
        linux_backend::options opts = options();
        ASSERT_EQ(linux_backend::start(opts), 0);
    }
    void TearDown() override { linux_backend::stop(); }
    virtual linux_backend::options options() {
        linux_backend::options opts;
        opts.realtime = false;
        return opts;
    }
};

// While it lives, no descriptor can be opened: the soft limit sits at the lowest free one, and
// a slot below it that another thread of the process freed meanwhile is filled with a
// descriptor of /dev/null held until the end.
class descriptors_exhausted {
  public:
    descriptors_exhausted() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(lowest);
        rlimit none = saved_;
        none.rlim_cur = static_cast<rlim_t>(lowest);
        if (lowest < 0 || setrlimit(RLIMIT_NOFILE, &none) != 0) {
            return;
        }
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            held_.push_back(fd);
        }
        ok_ = errno == EMFILE;
    }
    ~descriptors_exhausted() {
        for (int fd : held_) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    descriptors_exhausted(const descriptors_exhausted &) = delete;
    descriptors_exhausted &operator=(const descriptors_exhausted &) = delete;
    bool ok() const { return ok_; }
    const rlimit &saved() const { return saved_; }

  private:
    rlimit saved_{};
    std::vector<int> held_;
    bool ok_ = false;
};

// The engine CPU the calling thread is running on.
inline int engine_cpu_now() {
    return linux_backend::engine_cpu(sched_getcpu());
}

}  // namespace lumo::plat::test
