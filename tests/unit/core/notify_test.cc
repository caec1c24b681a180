// Notifications to the agent: packet changes by unicast with the broadcast fallback, session
// failures and statistics replies, and the VRF counter of each failed send.
#include <cerrno>

#include "control/engine_fixture.h"
#include "engine/core/notify.h"
#include "engine/core/vrf.h"
#include "platform/netlink.h"

namespace lumo::test {
namespace {

// The two sockets tell the delivery paths apart: `listener_` is in the packet group and `agent_`
// in no group, so a message in `agent_`'s queue came by unicast and one in `listener_`'s by
// broadcast.
class notify_test : public engine_test {
  protected:
    void SetUp() override {
        boot_and_start();
        // The agent's port id is a global. Zero means that no agent is known, so a test starts on
        // the broadcast path until it stores a port id itself.
        bfd_agent_pid.store(0);
        vrf_ = find_vrf(sim::init_net());
        ASSERT_NE(vrf_, nullptr);
        // Dropping the reference that `find_vrf` took leaves `vrf_` borrowed: it stays valid only
        // while the namespace's VRF is listed, which holds for the initial namespace during a
        // test.
        lumo_netlink_put_vrf(vrf_);  // the registry keeps it
        agent_ = sim::connect(sim::init_net());
        listener_ = sim::connect(sim::init_net());
        ASSERT_EQ(listener_->join(LUMO_GROUP_PACKETS), 0);
        set_global_level(2);
    }
    // A message of `type` with a 4-byte payload, as the engine would build it.
    static plat::sk_buff *message_skb(uint16_t type, uint32_t value) {
        plat::sk_buff *skb = plat::nlmsg_new(sizeof(value), plat::GFP_KERNEL);
        lumo_nlmsghdr *nlh = plat::nlmsg_put(skb, 0, 0, type, sizeof(value), 0);
        std::memcpy(plat::nlmsg_data(nlh), &value, sizeof(value));
        return skb;
    }
    // The result is discarded because these tests judge a send by the queues, the log and the
    // counter.
    void send_change(uint32_t value) {
        (void)lumo_netlink_send_packet_change(vrf_, message_skb(LUMO_MSG_PACKET_CHANGE, value));
    }
    // The payload values of the messages `a` has been sent; drains its queue.
    static std::vector<uint32_t> received(sim::agent *a) {
        std::vector<uint32_t> out;
        // The loop ends at the first empty receive, so a second call on the same socket returns
        // only what arrived after the first.
        while (auto buf = a->recv()) {
            uint32_t v = 0;
            // The payload follows the netlink header. Copying it out avoids assuming that the
            // buffer is aligned for a `uint32_t`.
            std::memcpy(&v, buf->data() + LUMO_NLMSG_HDRLEN, sizeof(v));
            out.push_back(v);
        }
        return out;
    }

    lumo_vrf *vrf_ = nullptr;
    sim::agent *agent_ = nullptr;
    sim::agent *listener_ = nullptr;
};

TEST_F(notify_test, WithoutAnAgentPortChangesAreBroadcastAndNothingIsCounted) {
    send_change(1);
    EXPECT_EQ(received(listener_), std::vector<uint32_t>{1});
    EXPECT_TRUE(received(agent_).empty());
    EXPECT_EQ(vrf_->packet_change_errors.load(), 0u);
    EXPECT_FALSE(sim::has_log("Error sending"));
}

TEST_F(notify_test, KnownAgentGetsChangesByUnicastOnly) {
    bfd_agent_pid.store(agent_->portid());
    send_change(2);
    EXPECT_EQ(received(agent_), std::vector<uint32_t>{2});
    // The listener would have received a broadcast, so its empty queue shows that the successful
    // unicast was not followed by one.
    EXPECT_TRUE(received(listener_).empty());
}

TEST_F(notify_test, GoneAgentIsForgottenAndChangesFallBackToBroadcast) {
    bfd_agent_pid.store(agent_->portid());
    agent_->close();
    send_change(3);
    // A refused connection (-111) means the port id has no socket any more, so it is reset to
    // zero.
    EXPECT_EQ(bfd_agent_pid.load(), 0u);
    EXPECT_EQ(sim::count_logs("lumo Netlink: Error sending unicast packet change -111, retrying "
                              "with broadcast"),
              1u);
    send_change(4);  // straight to broadcast
    // The count stays at one after the second send: with the port id cleared, no unicast was
    // tried.
    EXPECT_EQ(sim::count_logs("Error sending unicast packet change"), 1u);
    // Message 3 outlives its failed unicast and arrives ahead of message 4. Since both were
    // delivered in the end, the error counter stays at zero.
    EXPECT_EQ(received(listener_), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(vrf_->packet_change_errors.load(), 0u);
}

TEST_F(notify_test, FullAgentQueueFallsBackToBroadcastAndKeepsTheAgent) {
    bfd_agent_pid.store(agent_->portid());
    // A limit of zero makes the unicast fail with -11 (`EAGAIN`) although the socket still exists,
    // so the stored port id must survive.
    agent_->set_queue_limit(0);
    send_change(5);
    EXPECT_EQ(bfd_agent_pid.load(), agent_->portid());
    EXPECT_TRUE(sim::has_log("lumo Netlink: Error sending unicast packet change -11"));
    EXPECT_EQ(received(listener_), std::vector<uint32_t>{5});
}

TEST_F(notify_test, BroadcastWithoutListenerIsCounted) {
    ASSERT_EQ(listener_->leave(LUMO_GROUP_PACKETS), 0);
    send_change(6);
    EXPECT_EQ(vrf_->packet_change_errors.load(), 1u);
    // -3 is `ESRCH`, the result of a broadcast to a group without members.
    EXPECT_TRUE(sim::has_log("lumo Netlink: Error sending broadcast packet change -3"));

    bfd_agent_pid.store(agent_->portid());
    agent_->close();
    send_change(7);  // unicast refused, broadcast without listener
    // Both attempts for message 7 failed, yet the counter rises only from 1 to 2: it counts lost
    // changes, not attempts.
    EXPECT_EQ(vrf_->packet_change_errors.load(), 2u);
}

TEST_F(notify_test, SessionFailureGoesToGroupTwoAndAFailedBroadcastIsCounted) {
    ASSERT_EQ(agent_->join(LUMO_GROUP_FAILURES), 0);
    (void)lumo_netlink_send_failure(vrf_, message_skb(LUMO_MSG_SESSION_FAILURE, 8));
    EXPECT_EQ(received(agent_), std::vector<uint32_t>{8});
    // The listener is only in the packet group, so this also shows that failures don't leak into
    // it.
    EXPECT_TRUE(received(listener_).empty());
    EXPECT_EQ(vrf_->failure_errors.load(), 0u);

    ASSERT_EQ(agent_->leave(LUMO_GROUP_FAILURES), 0);
    (void)lumo_netlink_send_failure(vrf_, message_skb(LUMO_MSG_SESSION_FAILURE, 9));
    EXPECT_EQ(vrf_->failure_errors.load(), 1u);
    EXPECT_TRUE(sim::has_log("lumo Netlink: Error sending session failure -3"));
}

TEST_F(notify_test, StatisticsReplyIsUnicastAndAFailureReturnedAndCounted) {
    EXPECT_EQ(lumo_netlink_send_stats(vrf_, message_skb(LUMO_MSG_RX_STATS, 10), agent_->portid()),
              0);
    EXPECT_EQ(received(agent_), std::vector<uint32_t>{10});
    // The port id comes from the caller, not from `bfd_agent_pid`, which is still zero here. No
    // socket has port id 0x7777, so the send is refused and the caller gets the error.
    EXPECT_EQ(lumo_netlink_send_stats(vrf_, message_skb(LUMO_MSG_RX_STATS, 11), 0x7777),
              -ECONNREFUSED);
    EXPECT_EQ(vrf_->stats_send_errors.load(), 1u);
    EXPECT_TRUE(sim::has_log("lumo Netlink: Error sending stats -111"));
}

}  // namespace
}  // namespace lumo::test
