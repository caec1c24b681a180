// Shared pieces of the linux backend tests: a fixture that starts and stops the backend, and
// a bounded wait for conditions that other threads make true.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <functional>
#include <thread>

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

// The engine CPU the calling thread is running on.
inline int engine_cpu_now() {
    return linux_backend::engine_cpu(sched_getcpu());
}

}  // namespace lumo::plat::test
