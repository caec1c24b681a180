// A fresh sim world per test, and netlink message building and parsing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "lumo/protocol.h"
#include "platform/sim/sim.h"

namespace lumo::test {

// The allocation baseline is taken after the reset, so expect_no_leaks compares against the fresh
// world. A derived fixture calls this SetUp before creating anything and checks for leaks after
// releasing its own objects.
class sim_test : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        base_allocations_ = sim::live_allocations();
    }
    void TearDown() override { EXPECT_TRUE(sim::errors().empty()); }
    // Nothing the test allocated through the platform is left.
    void expect_no_leaks() const { EXPECT_EQ(sim::live_allocations(), base_allocations_); }

  private:
    size_t base_allocations_ = 0;
};

// nlmsg_len counts header and payload without padding, while the buffer is sized to the aligned
// length and zero-filled. That padding lets concat place another message directly behind this one.
inline std::vector<uint8_t> message(uint16_t type, uint16_t flags, uint32_t seq,
                                    const std::vector<uint8_t> &payload = {}) {
    lumo_nlmsghdr h{lumo_nlmsg_length(static_cast<uint32_t>(payload.size())), type, flags, seq, 0};
    std::vector<uint8_t> out(lumo_nlmsg_space(static_cast<uint32_t>(payload.size())), 0);
    std::memcpy(out.data(), &h, sizeof(h));
    // An empty vector may hand out a null data pointer, which memcpy must not be given.
    if (!payload.empty()) {
        std::memcpy(out.data() + sizeof(h), payload.data(), payload.size());
    }
    return out;
}

template <typename T>
std::vector<uint8_t> bytes_of(const T &v) {
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &v, sizeof(T));
    return out;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct parsed {
    lumo_nlmsghdr hdr;
    std::vector<uint8_t> payload;
    // Copies at most four bytes, so an empty payload reads as 0, the same as success; check the
    // message type or payload size first where that matters.
    int32_t error() const {  // NLMSG_ERROR's errno, NLMSG_DONE's result
        int32_t e = 0;
        std::memcpy(&e, payload.data(), std::min<size_t>(payload.size(), sizeof(e)));
        return e;
    }
};

// The messages of one delivered buffer.
inline std::vector<parsed> parse(const std::vector<uint8_t> &buf) {
    std::vector<parsed> out;
    size_t off = 0;
    while (buf.size() - off >= LUMO_NLMSG_HDRLEN) {
        parsed p;
        std::memcpy(&p.hdr, buf.data() + off, sizeof(p.hdr));
        // A length must cover its own header and fit in what is left. Otherwise the test fails,
        // but the messages parsed so far are still returned.
        if (p.hdr.nlmsg_len < LUMO_NLMSG_HDRLEN || p.hdr.nlmsg_len > buf.size() - off) {
            ADD_FAILURE() << "malformed message at offset " << off;
            break;
        }
        p.payload.assign(buf.begin() + static_cast<long>(off + LUMO_NLMSG_HDRLEN),
                         buf.begin() + static_cast<long>(off + p.hdr.nlmsg_len));
        off += lumo_nlmsg_align(p.hdr.nlmsg_len);
        out.push_back(std::move(p));
    }
    return out;
}

// Every message the agent has queued, in order.
inline std::vector<parsed> drain(sim::agent *a) {
    std::vector<parsed> out;
    // Receiving can make room for a running dump to queue its next buffer, so this loop also
    // collects dumps larger than the queue limit.
    while (auto buf = a->recv()) {
        for (parsed &p : parse(*buf)) {
            out.push_back(std::move(p));
        }
    }
    return out;
}

}  // namespace lumo::test
