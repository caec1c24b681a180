// A namespace that goes away takes its VRF's sessions and packets with it: once the cleanup
// thread unlists the VRF, nobody can reach them any more, so they are deleted as the delete
// handlers would, and the VRF itself is released.
#include <cerrno>
#include <cstring>
#include <optional>

#include "control/stats_fixture.h"
#include "engine/control/handlers.h"
#include "engine/control/module.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace lumo::test {
namespace {

constexpr uint32_t P1 = 0x51, P2 = 0x52;  // packets of the namespace that goes
constexpr uint32_t S1 = 0x61, S2 = 0x62;  // its sessions, latching P1 and P2
constexpr uint32_t S0 = 0x70;             // a session of the initial namespace latching P2
constexpr uint32_t PERIOD_US = 100000;

bool has_entry(const std::string &table, uint32_t key) {
    for (const std::vector<uint8_t> &e : sim::nacre_entries(table)) {
        uint32_t k = 0;
        std::memcpy(&k, e.data(), sizeof(k));
        if (k == key) {
            return true;
        }
    }
    return false;
}

// The engine with the shared-memory export on (so that its entries can be seen to go), the
// transmit path ready, and an agent of the initial namespace listening for failures.
class vrf_release_test : public stats_test {
  protected:
    void SetUp() override {
        start_world({}, true);
        ASSERT_EQ(agent_->join(LUMO_GROUP_FAILURES), 0);
        ASSERT_EQ(path_ready(), 0);
    }

    int add_latching_session(uint32_t disc, uint32_t latch, sim::agent *a, uint8_t flags) {
        session_params p;
        p.discriminator = disc;
        p.flags = flags;
        p.latch = {latch};
        return request(a, LUMO_MSG_RX_SET_SESSION, session_payload(p));
    }

    // Failure messages queued for the agent; drains its queue.
    size_t take_failures() {
        size_t n = 0;
        for (const record &r : take_records(agent_)) {
            n += r.type() == LUMO_MSG_SESSION_FAILURE ? 1 : 0;
        }
        return n;
    }

    // Lets the cleanup thread see that the namespace has no user left.
    static void let_go(const vrf_world &v) {
        v.agent->close();
        sim::release_net(v.ns);
        sim::advance(LUMO_VRF_CLEANUP_PERIOD_JIFFIES);
    }
};

TEST_F(vrf_release_test, UnlistedVrfDeletesItsSessionsAndPacketsAndIsReleased) {
    const size_t before = sim::live_allocations();
    vrf_world b = add_vrf();
    const uint32_t b_id = plat::net_id(b.ns);
    ASSERT_EQ(add_packet(P1, b.agent, 0, PERIOD_US), 0);
    ASSERT_EQ(add_packet(P2, b.agent, 0, PERIOD_US), 0);
    ASSERT_EQ(add_latching_session(S1, P1, b.agent, RX_SESSION_TIMER), 0);
    ASSERT_EQ(add_latching_session(S2, P2, b.agent, RX_SESSION_TIMER), 0);
    receive_for(S1, b.ns);  // S1 stores a frame
    // Discriminators are global: a session elsewhere may latch b's packet (unarmed, so that it
    // never fails by itself).
    ASSERT_EQ(add_latching_session(S0, P2, agent_, 0), 0);
    sim::advance(plat::usecs_to_jiffies(PERIOD_US) + 1);
    ASSERT_TRUE(view_session(S1).timer_pending);
    ASSERT_FALSE(view_session(S1).packet.empty());
    ASSERT_FALSE(sent_bfd(P1).empty());
    for (uint32_t d : {S1, S2}) {
        ASSERT_TRUE(has_entry("bfdStats-rx", d)) << d;
    }
    ASSERT_TRUE(has_entry("bfdStats-tx", P1));
    ASSERT_TRUE(has_entry("bfdStats-module", b_id));
    take_records(agent_);

    let_go(b);
    EXPECT_EQ(lumo_vrf_count(), 1u);
    EXPECT_FALSE(sim::allocated(b.vrf)) << "the VRF record was not freed";
    EXPECT_FALSE(sim::net_alive(b.ns));
    EXPECT_EQ(sim::count_logs("Found Vrf"), 0u);  // its loopback went after the VRF
    for (uint32_t d : {S1, S2}) {
        EXPECT_FALSE(view_session(d).found) << d;
        EXPECT_FALSE(has_entry("bfdStats-rx", d)) << d;
    }
    EXPECT_EQ(tx_refcount(P1), -1);
    EXPECT_FALSE(has_entry("bfdStats-tx", P1));
    EXPECT_FALSE(has_entry("bfdStats-module", b_id));
    // P2 is off the table, dead, kept only by S0's latch, as after a delete.
    EXPECT_EQ(tx_refcount(P2), -1);
    EXPECT_EQ(view_session(S0).latch, std::vector<uint32_t>{P2});

    // Nothing of b's fails or goes out any more.
    sim::clear_sent();
    sim::advance(2 * plat::usecs_to_jiffies(3 * 100000));
    EXPECT_EQ(take_failures(), 0u);
    EXPECT_TRUE(sent_bfd(P1).empty());
    EXPECT_TRUE(sent_bfd(P2).empty());
    EXPECT_TRUE(sim::errors().empty()) << first_error();

    // The discriminators are free for another namespace.
    vrf_world c = add_vrf();
    EXPECT_EQ(add_packet(P1, c.agent, 0, PERIOD_US), 0);
    EXPECT_EQ(add_packet(P2, c.agent), 0);
    EXPECT_EQ(add_latching_session(S1, P1, c.agent, RX_SESSION_TIMER), 0);
    EXPECT_EQ(view_session(S1).vrf, c.vrf);
    sim::advance(plat::usecs_to_jiffies(PERIOD_US) + 1);
    EXPECT_FALSE(sent_bfd(P1).empty());

    // Once S0 lets the dead P2 go, and c goes as b did, everything is returned.
    EXPECT_EQ(delete_session(S0), 0);
    let_go(c);
    EXPECT_FALSE(view_session(S1).found);
    EXPECT_EQ(sim::live_allocations(), before);
}

// A request that found the VRF before it was unlisted may run while the VRF is emptied: what it
// would add is refused, so that nothing keeps the VRF once its holders are gone.
TEST_F(vrf_release_test, RequestUnderWayAddsNothingToAnUnlistedVrf) {
    vrf_world b = add_vrf();
    ASSERT_EQ(add_session(S1, b.agent), 0);
    lumo_vrf *held = find_vrf(b.ns);  // as dispatch holds it for a request
    ASSERT_NE(held, nullptr);
    let_go(b);
    ASSERT_TRUE(sim::allocated(held));
    EXPECT_EQ(find_vrf(b.ns), nullptr);
    EXPECT_EQ(held->refcnt.load(), 1u);  // the session's reference went with it
    EXPECT_FALSE(view_session(S1).found);

    session_params p;
    p.discriminator = S2;
    const std::vector<uint8_t> set_session = message(LUMO_MSG_RX_SET_SESSION, session_payload(p));
    tx_params t;
    t.disc = P1;
    const std::vector<uint8_t> set_packet = message(LUMO_MSG_TX_SET_PACKET, tx_payload(t));
    const auto hdr = [](const std::vector<uint8_t> &m) {
        return reinterpret_cast<const lumo_nlmsghdr *>(m.data());
    };
    EXPECT_EQ(lumo_rx_set_session(held, nullptr, hdr(set_session)), -ENODEV);
    EXPECT_EQ(lumo_tx_set_packet(held, nullptr, hdr(set_packet)), -ENODEV);
    EXPECT_FALSE(view_session(S2).found);
    EXPECT_EQ(tx_refcount(P1), -1);
    EXPECT_EQ(held->refcnt.load(), 1u);

    // The last holder's reference releases it.
    lumo_netlink_put_vrf(held);
    sim::advance(1);
    EXPECT_FALSE(sim::allocated(held));
    EXPECT_FALSE(sim::net_alive(b.ns));
}

}  // namespace
}  // namespace lumo::test
