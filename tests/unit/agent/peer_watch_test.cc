// The watch for a peer that resends the packet lumod absorbs: when lumod's time of the
// session's last packet counts as after the start (its seconds arrive in their low 32 bits),
// and how often lumod is asked meanwhile.
#include "agent/peer_watch.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace lumo::agent {
namespace {

constexpr uint64_t NS = 1000000000u;

TEST(PeerWatch, APacketCountsOnlyWhenReceivedAfterTheStart) {
    struct Case {
        const char *what;
        uint64_t start_ns;
        bool found;
        uint32_t sec, nsec;
        bool sends_again;
    };
    const uint64_t wrap = uint64_t{1} << 32;
    const Case cases[] = {
        {"no statistics record", 5 * NS + 500, false, 6, 0, false},
        {"nothing received since the statistics were cleared", 5 * NS + 500, true, 0, 0, false},
        {"the last packet came before", 5 * NS + 500, true, 5, 499, false},
        {"at the start itself", 5 * NS + 500, true, 5, 500, false},
        {"a nanosecond later", 5 * NS + 500, true, 5, 501, true},
        {"a second later", 5 * NS + 500, true, 6, 0, true},
        {"after 2^32 s, later", (wrap + 3) * NS, true, 4, 0, true},
        {"after 2^32 s, earlier", (wrap + 3) * NS, true, 2, 999999999, false},
        {"the low 32 bits wrapped since the start", (wrap - 1) * NS, true, 0, 1, true},
        {"long before a wrap", (wrap + 1) * NS, true, 0xFFFFFF00u, 0, false},
    };
    for (const Case &c : cases) {
        peer_watch w;
        w.start(1000, c.start_ns);
        EXPECT_EQ(w.reading(1250, c.found, c.sec, c.nsec), c.sends_again) << c.what;
        EXPECT_EQ(w.running(), !c.sends_again) << c.what;
    }
}

TEST(PeerWatch, ASilentPeerIsAskedAboutLessAndLessOften) {
    peer_watch w;
    EXPECT_FALSE(w.running());
    EXPECT_FALSE(w.reading(0, true, 9, 0)) << "no watch, no replay";
    w.start(1000, 5 * NS);
    EXPECT_EQ(w.due_ms(), 1000 + peer_watch::FIRST_MS);
    int64_t now = w.due_ms();
    const int64_t expected[] = {500, 1000, 2000, 4000, 4000, 4000};
    for (int64_t gap : expected) {
        EXPECT_FALSE(w.reading(now, true, 4, 0));
        EXPECT_EQ(w.due_ms() - now, gap);
        now = w.due_ms();
    }
    // Started again (the session changed state): from the first interval, and only packets
    // after the new start count.
    w.start(now, 20 * NS);
    EXPECT_EQ(w.due_ms(), now + peer_watch::FIRST_MS);
    EXPECT_FALSE(w.reading(w.due_ms(), true, 19, 0));
    EXPECT_TRUE(w.reading(w.due_ms(), true, 20, 1));
    EXPECT_FALSE(w.running());
    w.start(now, 20 * NS);
    w.stop();
    EXPECT_FALSE(w.running());
    EXPECT_FALSE(w.reading(now, true, 30, 0));
}

}  // namespace
}  // namespace lumo::agent
