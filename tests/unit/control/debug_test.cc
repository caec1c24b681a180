// Debug levels: their privilege, the global level, per-discriminator levels, the trace rule
// and the logging macros.
#include <cerrno>

#include "engine_fixture.h"

namespace lumo::test {
namespace {

// Each test sends level requests through one of two simulated agents, one privileged and one not,
// and then reads the effect from three sides: the global lumo_debugs state, lumo_trace_enabled and
// the captured log. The engine must be started before the agents connect, and they are closed
// before the base class tears it down. A level is either global or tied to a discriminator, and a
// line is traced when either one allows it. Log checks need clear_logs() first, since earlier
// lines would otherwise match.
class debug_test : public engine_test {
  protected:
    void SetUp() override {
        boot_and_start();
        admin_ = sim::connect(sim::init_net(), true);
        user_ = sim::connect(sim::init_net(), false);
        ASSERT_NE(admin_, nullptr);
        ASSERT_NE(user_, nullptr);
    }
    void TearDown() override {
        admin_->close();
        user_->close();
        engine_test::TearDown();
    }
    int set(sim::agent *a, uint32_t disc, uint32_t flags, uint16_t level) {
        return request(a, LUMO_MSG_SET_DEBUG_LEVEL, debug_level_payload(disc, flags, level));
    }
    [[nodiscard]] static int count() { return lumo_debugs.session_debug_count.load(); }
    [[nodiscard]] static unsigned global() { return lumo_debugs.global_level.load(); }

    sim::agent *admin_ = nullptr;
    sim::agent *user_ = nullptr;
};

TEST_F(debug_test, EveryFormNeedsNetAdmin) {
    // Gives the clearing forms below something to destroy, so a refused request that still took
    // effect would be seen in the count.
    ASSERT_EQ(set(admin_, 42, 0, 3), 0);
    struct form {
        const char *name;
        uint32_t disc;
        uint32_t flags;
        uint16_t level;
    };
    for (const form &f :
         {form{"global", 0, 0, 2}, form{"discriminator", 7, 0, 3}, form{"clear one", 42, 0, 0},
          form{"clear all", 0, DEBUG_CLEAR_SESSIONS, 3},
          form{"clear all, set one", 8, DEBUG_CLEAR_SESSIONS, 3}}) {
        EXPECT_EQ(set(user_, f.disc, f.flags, f.level), -EPERM) << f.name;
    }
    // Nothing changed.
    EXPECT_EQ(global(), 1u);
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(lumo_trace_enabled(3, 42));
    EXPECT_FALSE(lumo_trace_enabled(2, 7));
    // The same form with privilege succeeds, which shows that the refusals came from the agent and
    // not from the request.
    EXPECT_EQ(set(admin_, 0, 0, 2), 0);
    EXPECT_EQ(global(), 2u);
    EXPECT_TRUE(sim::has_log("lumo Netlink: Set global debug level to 2"));
}

TEST_F(debug_test, GlobalChangeIsLoggedWhileTheLevelInForceAllowsIt) {
    struct change {
        uint8_t from;
        uint16_t to;
        bool logged;
    };
    // The line appears when the level before or after the change is at least 2: 3 -> 1 and 0 -> 3
    // are logged, while 0 -> 1 and 1 -> 0 are not.
    for (const change &c : {change{3, 1, true}, change{2, 0, true}, change{0, 1, false},
                            change{1, 0, false}, change{1, 2, true}, change{0, 3, true}}) {
        // Sets the starting level, then drops the log so that only the request under test can
        // supply the line.
        set_global_level(c.from);
        sim::clear_logs();
        EXPECT_EQ(set(admin_, 0, 0, c.to), 0);
        EXPECT_EQ(sim::has_log("lumo Netlink: Set global debug level to " + std::to_string(c.to)),
                  c.logged)
            << int{c.from} << " -> " << c.to;
    }
}

TEST_F(debug_test, DiscriminatorLevelRaisesOnlyThatSessionsLines) {
    EXPECT_EQ(set(admin_, 42, 0, 3), 0);
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(lumo_trace_enabled(2, 42));
    EXPECT_TRUE(lumo_trace_enabled(3, 42));
    EXPECT_FALSE(lumo_trace_enabled(2, 43));
    // Discriminator 0 stands for no session, so it follows the global level, which is still 1.
    EXPECT_FALSE(lumo_trace_enabled(2, 0));
    sim::clear_logs();
    // LUMO_TRACE weighs the session's level as well, whereas LUMO_LOG names no session and depends
    // on the global level alone.
    LUMO_TRACE(3, 42u, "lumo Rx (%u): traced line", 42u);
    LUMO_TRACE(2, 43u, "lumo Rx (%u): traced line", 43u);
    LUMO_LOG(2, "lumo Rx: untied line");
    EXPECT_TRUE(sim::has_log("lumo Rx (42): traced line"));
    EXPECT_FALSE(sim::has_log("lumo Rx (43): traced line"));
    EXPECT_FALSE(sim::has_log("lumo Rx: untied line"));

    // Set again: the entry is reused.
    EXPECT_EQ(set(admin_, 42, 0, 2), 0);
    EXPECT_EQ(count(), 1);
    EXPECT_FALSE(lumo_trace_enabled(3, 42));
    EXPECT_TRUE(lumo_trace_enabled(2, 42));

    // Level 0 frees it; a second time changes nothing.
    EXPECT_EQ(set(admin_, 42, 0, 0), 0);
    EXPECT_EQ(count(), 0);
    EXPECT_FALSE(lumo_trace_enabled(2, 42));
    EXPECT_EQ(set(admin_, 42, 0, 0), 0);
    EXPECT_EQ(count(), 0);
}

TEST_F(debug_test, HundredAndFirstDiscriminatorFindsNoEntry) {
    // At global level 2, the level 3 checks at the end can succeed only through a discriminator's
    // own entry.
    set_global_level(2);
    for (uint32_t disc = 1; disc <= 100; ++disc) {
        ASSERT_EQ(set(admin_, disc, 0, 3), 0) << disc;
    }
    EXPECT_EQ(count(), 100);
    EXPECT_EQ(set(admin_, 101, 0, 3), -ENOSR);
    EXPECT_TRUE(sim::has_log("lumo Netlink: Maximum number of sessions reached."));
    EXPECT_EQ(count(), 100);
    // Known discriminators still change; a freed entry is taken again.
    EXPECT_EQ(set(admin_, 100, 0, 1), 0);
    EXPECT_EQ(set(admin_, 50, 0, 0), 0);
    EXPECT_EQ(set(admin_, 101, 0, 3), 0);
    EXPECT_EQ(count(), 100);
    EXPECT_TRUE(lumo_trace_enabled(3, 101));
    EXPECT_FALSE(lumo_trace_enabled(3, 50));
}

TEST_F(debug_test, ClearingSessionsFreesEveryEntry) {
    for (uint32_t disc : {5u, 6u, 7u}) {
        ASSERT_EQ(set(admin_, disc, 0, 3), 0);
    }
    // Discriminator 0: only the clearing; the level is ignored, no privilege needed.
    EXPECT_EQ(set(admin_, 0, DEBUG_CLEAR_SESSIONS, 3), 0);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(global(), 1u);
    EXPECT_FALSE(lumo_trace_enabled(3, 5));

    for (uint32_t disc : {6u, 7u}) {
        ASSERT_EQ(set(admin_, disc, 0, 3), 0);
    }
    // Another discriminator: cleared first, then set.
    EXPECT_EQ(set(admin_, 5, DEBUG_CLEAR_SESSIONS | 0x80, 3), 0);
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(lumo_trace_enabled(3, 5));
    EXPECT_FALSE(lumo_trace_enabled(3, 6));
}

TEST_F(debug_test, OnlyTheLowEightBitsOfALevelAreStored) {
    // 0x0102 is cut to 2, so level 2 is enabled and level 3 is not.
    EXPECT_EQ(set(admin_, 7, 0, 0x0102), 0);
    EXPECT_TRUE(lumo_trace_enabled(2, 7));
    EXPECT_FALSE(lumo_trace_enabled(3, 7));

    // 256 has a zero low byte and therefore sets level 0, which silences even level 1 lines.
    EXPECT_EQ(set(admin_, 0, 0, 256), 0);
    EXPECT_EQ(global(), 0u);
    sim::clear_logs();
    LUMO_LOG(1, "lumo Netlink: level 1 line");
    EXPECT_FALSE(sim::has_log("level 1 line"));
}

}  // namespace
}  // namespace lumo::test
