// A sim world with the engine started in it: the fixture resets the world, sets the
// parameters and starts the engine; TearDown stops it and expects no platform error and every
// allocation returned.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/control/dispatch.h"
#include "engine/control/module.h"
#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "lumo/protocol.h"
#include "platform/sim/sim.h"

namespace lumo::test {

class engine_test : public ::testing::Test {
  protected:
    // A fresh world; the engine is not started.
    void boot(const sim::config &cfg = {}, unsigned wheel_mask = 0x38) {
        sim::reset(cfg);
        toggle_BfdShmemStats_enabled = false;
        wheel_cpus = wheel_mask;
        vrf_mark.store(0);
        baseline_ = sim::live_allocations();
    }
    [[nodiscard]] int start() {
        const int err = lumo_init();
        started_ = err == 0;
        return err;
    }
    void boot_and_start(const sim::config &cfg = {}, unsigned wheel_mask = 0x38) {
        boot(cfg, wheel_mask);
        ASSERT_EQ(start(), 0);
    }
    void stop() {
        ASSERT_TRUE(started_);
        lumo_exit();
        started_ = false;
    }
    // Nothing of the engine is left: no platform error, every allocation returned.
    void expect_clean() {
        EXPECT_TRUE(sim::errors().empty()) << first_error();
        EXPECT_EQ(sim::live_allocations(), baseline_);
    }
    void TearDown() override {
        if (started_) {
            lumo_exit();
            started_ = false;
        }
        expect_clean();
        vrf_mark.store(0);
    }

    static std::string first_error() {
        return sim::errors().empty() ? std::string() : sim::errors().front();
    }
    static void set_global_level(uint8_t level) { lumo_debugs.global_level.store(level); }

    size_t baseline_ = 0;
    bool started_ = false;
};

// One control message: header and payload.
inline std::vector<uint8_t> message(uint16_t type, const std::vector<uint8_t> &payload,
                                    uint16_t flags = LUMO_NLM_F_REQUEST | LUMO_NLM_F_ACK,
                                    uint32_t seq = 1) {
    lumo_nlmsghdr h{};
    h.nlmsg_len = LUMO_NLMSG_HDRLEN + static_cast<uint32_t>(payload.size());
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = seq;
    std::vector<uint8_t> out(sizeof(h));
    std::memcpy(out.data(), &h, sizeof(h));
    out.insert(out.end(), payload.begin(), payload.end());
    out.resize(lumo_nlmsg_align(static_cast<uint32_t>(out.size())), 0);
    return out;
}

template <typename T>
std::vector<uint8_t> bytes_of(const T &value) {
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

inline std::vector<uint8_t> debug_level_payload(uint32_t disc, uint32_t flags, uint16_t level) {
    lumo_debug_level_msg m{};
    m.discriminator = disc;
    m.flags = flags;
    m.level = level;
    return bytes_of(m);
}

// The errnos of every NLMSG_ERROR the agent has received, in order; drains its queue.
inline std::vector<int> take_acks(sim::agent *a) {
    std::vector<int> acks;
    while (auto buf = a->recv()) {
        size_t off = 0;
        while (off + LUMO_NLMSG_HDRLEN <= buf->size()) {
            lumo_nlmsghdr h{};
            std::memcpy(&h, buf->data() + off, sizeof(h));
            if (h.nlmsg_len < LUMO_NLMSG_HDRLEN || off + h.nlmsg_len > buf->size()) {
                break;
            }
            if (h.nlmsg_type == LUMO_NLMSG_ERROR && h.nlmsg_len >= LUMO_NLMSG_HDRLEN + 4) {
                int32_t err = 0;
                std::memcpy(&err, buf->data() + off + LUMO_NLMSG_HDRLEN, sizeof(err));
                acks.push_back(err);
            }
            off += lumo_nlmsg_align(h.nlmsg_len);
        }
    }
    return acks;
}

// Sends one message and returns the errno of its single acknowledgement.
inline int request(sim::agent *a, uint16_t type, const std::vector<uint8_t> &payload) {
    a->send(message(type, payload));
    const std::vector<int> acks = take_acks(a);
    EXPECT_EQ(acks.size(), 1u) << "type " << type;
    return acks.empty() ? 1 : acks.front();
}

}  // namespace lumo::test
