// Dispatch of control messages: type, direction, privilege and length checks, the VRF lookup,
// the sync mark, and several messages in one buffer.
#include <cerrno>

#include "engine_fixture.h"
#include "lumo/stats.h"

namespace lumo::test {
namespace {

// Inbound types and the fixed part of their payloads.
struct inbound_type {
    // Wire values of the message type, so the tests can send one without naming its payload
    // struct.
    uint16_t type;
    // False only means the type alone does not bar an unprivileged sender; LUMO_MSG_GET_STATS is
    // still refused to one when its flags ask for clearing.
    bool needs_net_admin;
    // Shortest payload the engine accepts for the type. Keep it at 1 or more: the short-payload
    // test sends min_len - 1 bytes, and 0 would wrap to 0xFFFFFFFF.
    uint32_t min_len;
};
constexpr inbound_type INBOUND[] = {
    {LUMO_MSG_TX_SET_PACKET, true, 72},
    {LUMO_MSG_TX_DELETE_PACKET, true, 4},
    {LUMO_MSG_RX_SET_SESSION, true, 104},
    {LUMO_MSG_RX_DELETE_SESSION, true, 4},
    {LUMO_MSG_GET_STATS, false, 8},
    {LUMO_MSG_SYNC, true, 8},
    {LUMO_MSG_SET_DEBUG_LEVEL, true, 10},
    {LUMO_MSG_TX_PATH_READY, false, 4},
    {LUMO_MSG_SET_SESSION_STATS_INTERVAL, true, 6},
};
// LUMO_MSG_MODULE_STATS, type 30, is absent although the engine sends it: it has no handler, so it
// is answered -ENOMSG and not -EPERM.
constexpr uint16_t OUTBOUND[] = {LUMO_MSG_TX_STATS, LUMO_MSG_TX_SYNC,
                                 LUMO_MSG_RX_STATS, LUMO_MSG_PACKET_CHANGE,
                                 LUMO_MSG_RX_SYNC,  LUMO_MSG_SESSION_FAILURE};

class dispatch_test : public engine_test {
  protected:
    void SetUp() override {
        boot_and_start();
        // The lookup takes a reference, which TearDown gives back.
        vrf_ = find_vrf(sim::init_net());
        ASSERT_NE(vrf_, nullptr);
        admin_ = sim::connect(sim::init_net(), true);
        user_ = sim::connect(sim::init_net(), false);
        ASSERT_NE(admin_, nullptr);
        ASSERT_NE(user_, nullptr);
        // During a mark phase every message that reaches the VRF stamps 1.
        vrf_mark.store(1);
    }
    // Agents and the VRF reference go first, because the base TearDown stops the engine and then
    // expects the allocation count to be back at its starting value.
    void TearDown() override {
        admin_->close();
        user_->close();
        lumo_netlink_put_vrf(vrf_);
        engine_test::TearDown();
    }
    // Tells two kinds of refusal apart: it stays 0 when a message is turned away before the VRF
    // lookup and becomes vrf_mark's value once the lookup has happened.
    [[nodiscard]] uint32_t mark() const { return vrf_->mark.load(); }

    lumo_vrf *vrf_ = nullptr;
    sim::agent *admin_ = nullptr;
    sim::agent *user_ = nullptr;
};

// Longer than the largest min_len, 104, so a refusal in these tests cannot come from the length
// check.
const std::vector<uint8_t> LARGE_PAYLOAD(256, 0);

TEST_F(dispatch_test, TypesWithoutHandlerAreUnknown) {
    // The list ends with 0xFFFF, the largest value the 16-bit type field can hold.
    for (uint16_t type : {30, 32, 33, 1000, 0xFFFF}) {
        EXPECT_EQ(request(admin_, type, LARGE_PAYLOAD), -ENOMSG) << type;
    }
    EXPECT_EQ(mark(), 0u);
}

TEST_F(dispatch_test, TypesBelow16NeverReachTheDispatcher) {
    // At level 3 the dispatcher logs the type of a message it receives, so the missing log line
    // below proves that this one never got there.
    set_global_level(3);
    // Acknowledged with 0 only when asked.
    EXPECT_EQ(request(admin_, 15, LARGE_PAYLOAD), 0);
    admin_->send(message(15, LARGE_PAYLOAD, LUMO_NLM_F_REQUEST));
    EXPECT_TRUE(take_acks(admin_).empty());
    EXPECT_FALSE(sim::has_log("lumo Netlink: Message has type 15"));
    EXPECT_EQ(mark(), 0u);
}

TEST_F(dispatch_test, OutboundTypesAreRefusedWhateverThePrivilege) {
    for (uint16_t type : OUTBOUND) {
        EXPECT_EQ(request(admin_, type, LARGE_PAYLOAD), -EPERM) << type;
        EXPECT_EQ(request(user_, type, LARGE_PAYLOAD), -EPERM) << type;
    }
    // They are refused by their handler, after the lookup: the VRF is stamped.
    EXPECT_EQ(mark(), 1u);
}

TEST_F(dispatch_test, PrivilegedTypesAreRefusedToUnprivilegedSendersBeforeTheLookup) {
    for (const inbound_type &t : INBOUND) {
        if (t.needs_net_admin) {
            EXPECT_EQ(request(user_, t.type, LARGE_PAYLOAD), -EPERM) << t.type;
        }
    }
    EXPECT_EQ(mark(), 0u);
}

// Reading statistics is open to everyone; any form that clears them is not.
TEST_F(dispatch_test, ClearingStatisticsNeedsNetAdmin) {
    struct form {
        uint32_t disc;
        uint32_t flags;
        bool clears;
    };
    // The clears column is true exactly where GET_STATS_CLEAR is set, whatever the discriminator
    // and the other flags.
    constexpr form FORMS[] = {
        {0, 0, false},
        {0, GET_STATS_NO_RECORDS, false},
        {0, GET_STATS_MODULE | GET_STATS_ALL_VRFS, false},
        {7, GET_STATS_CLEAR, true},
        {0, GET_STATS_CLEAR | GET_STATS_NO_RECORDS, true},
        {0, GET_STATS_CLEAR | GET_STATS_MODULE, true},
        {0, GET_STATS_CLEAR | GET_STATS_MODULE | GET_STATS_ALL_VRFS | 0x100, true},
    };
    for (const form &f : FORMS) {
        // A non-zero counter makes clearing visible: it must still be 5 after each request from
        // the unprivileged sender. The mark is reset too, since an earlier form may have left it
        // at 1.
        vrf_->rx_invalid.store(5);
        vrf_mark.store(1);
        vrf_->mark.store(0);
        user_->send(message(LUMO_MSG_GET_STATS, bytes_of(lumo_get_stats_msg{f.disc, f.flags})));
        // request() does not fit here, because it expects exactly one acknowledgement and a
        // successful dump gives none.
        const std::vector<int> acks = take_acks(user_);
        if (f.clears) {
            EXPECT_EQ(acks, std::vector<int>{-EPERM}) << f.flags;
            EXPECT_EQ(mark(), 0u) << "refused before the lookup, flags " << f.flags;
        } else {
            // A dump: records and NLMSG_DONE, no acknowledgement.
            EXPECT_TRUE(acks.empty()) << f.flags;
            EXPECT_EQ(mark(), 1u) << f.flags;
        }
        EXPECT_EQ(vrf_->rx_invalid.load(), 5u) << f.flags;
    }
    // The same clearing form from a privileged sender clears.
    admin_->send(message(LUMO_MSG_GET_STATS,
                         bytes_of(lumo_get_stats_msg{0, GET_STATS_CLEAR | GET_STATS_MODULE})));
    EXPECT_TRUE(take_acks(admin_).empty());
    EXPECT_EQ(vrf_->rx_invalid.load(), 0u);
}

TEST_F(dispatch_test, ShortPayloadsAreRefusedBeforeAnyFieldIsRead) {
    set_global_level(1);
    for (const inbound_type &t : INBOUND) {
        // Tries an empty payload and one that is a single byte short, for example 0 and 103 bytes
        // for a minimum of 104.
        for (uint32_t len : {0u, t.min_len - 1}) {
            // The debug-level message, read whole, would set the global level to 0xFF.
            std::vector<uint8_t> payload = t.type == LUMO_MSG_SET_DEBUG_LEVEL
                                               ? debug_level_payload(0, 0, 0xFF)
                                               : std::vector<uint8_t>(t.min_len, 0xFF);
            payload.resize(len);
            EXPECT_EQ(request(admin_, t.type, payload), -EINVAL)
                << "type " << t.type << " len " << len;
        }
    }
    EXPECT_EQ(lumo_debugs.global_level.load(), 1);
    EXPECT_EQ(mark(), 0u);
}

TEST_F(dispatch_test, MessageReachingTheVrfStampsTheMark) {
    // Discriminator 9 belongs to no session or packet in this test and the message still succeeds,
    // so the mark can be checked without installing anything.
    EXPECT_EQ(request(admin_, LUMO_MSG_SET_DEBUG_LEVEL, debug_level_payload(9, 0, 1)), 0);
    EXPECT_EQ(mark(), 1u);
    // The mark must follow vrf_mark back down from 1 to 0, which shows that the current value is
    // stored each time, not just a flag that stays set.
    vrf_mark.store(0);
    EXPECT_EQ(request(admin_, LUMO_MSG_SET_DEBUG_LEVEL, debug_level_payload(9, 0, 0)), 0);
    EXPECT_EQ(mark(), 0u);
}

TEST_F(dispatch_test, NamespaceWithoutVrfIsAnsweredNoDevice) {
    // The VRF leaves the registry while a reference keeps its endpoint open.
    plat::net *ns = sim::create_net();
    lumo_vrf *held = find_vrf(ns);
    ASSERT_NE(held, nullptr);
    sim::release_net(ns);
    // Releasing the namespace is not enough by itself; a whole cleanup period has to pass before
    // the lookup stops finding the VRF.
    sim::advance(LUMO_VRF_CLEANUP_PERIOD_JIFFIES);
    ASSERT_EQ(find_vrf(ns), nullptr);
    sim::agent *a = sim::connect(ns, true);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(request(a, LUMO_MSG_SET_DEBUG_LEVEL, debug_level_payload(0, 0, 3)), -ENODEV);
    // The refused message asked for level 3, so 1, the level expected after start, must still
    // stand.
    EXPECT_EQ(lumo_debugs.global_level.load(), 1);
    a->close();
    lumo_netlink_put_vrf(held);
    sim::advance(1);
}

TEST_F(dispatch_test, SecondMessageOfABufferIsHandledAfterTheFirstFails) {
    set_global_level(3);
    // message() pads its result to the netlink alignment, so the second message can be appended
    // directly and still begin where the parser looks for it.
    std::vector<uint8_t> buf = message(LUMO_MSG_MODULE_STATS, LARGE_PAYLOAD, LUMO_NLM_F_REQUEST, 1);
    const std::vector<uint8_t> second =
        message(LUMO_MSG_SET_DEBUG_LEVEL, debug_level_payload(0, 0, 2), LUMO_NLM_F_REQUEST, 2);
    buf.insert(buf.end(), second.begin(), second.end());
    admin_->send(buf);
    // The failure is acknowledged without NLM_F_ACK; the success is not.
    EXPECT_EQ(take_acks(admin_), std::vector<int>{-ENOMSG});
    EXPECT_EQ(lumo_debugs.global_level.load(), 2);
    // The logged length is that of the whole buffer, both messages together, and the two type
    // lines show that each was dispatched.
    EXPECT_TRUE(sim::has_log("lumo Netlink: Received netlink message (len " +
                             std::to_string(buf.size()) + ")"));
    EXPECT_TRUE(sim::has_log("lumo Netlink: Message has type 30"));
    EXPECT_TRUE(sim::has_log("lumo Netlink: Message has type 28"));
}

}  // namespace
}  // namespace lumo::test
