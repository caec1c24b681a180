// The transmit path becoming ready, its request, and the release of a VRF's packets.
#include <cerrno>

#include "engine/core/vrf.h"
#include "engine/tx/tx_socks.h"
#include "tx/tx_fixture.h"

namespace lumo::test {
namespace {

class tx_path_test : public tx_test {};

TEST_F(tx_path_test, RequestNeedsDiscriminatorZeroAndTheWalkRunsOnce) {
    set_global_level(2);
    ASSERT_EQ(install({.disc = 5, .period_us = 40000}), 0);
    EXPECT_EQ(path_ready(5), -ENODATA);
    sim::advance(100);
    EXPECT_TRUE(sim::sent().empty());
    EXPECT_EQ(lumo_tx_path_ready.load(), 0);

    EXPECT_EQ(path_ready(), 0);
    EXPECT_TRUE(sim::has_log("lumo Netlink: Tx path ready from agent"));
    EXPECT_EQ(sent_by(5).size(), 1u);
    // Again, by the agent or as the receive path's first datagram: only the log line.
    EXPECT_EQ(path_ready(), 0);
    lumo_set_tx_path_ready();
    EXPECT_EQ(sent_by(5).size(), 1u);
    EXPECT_EQ(sim::count_logs("lumo Tx: Setting lumo_tx_path_ready"), 3u);
}

TEST_F(tx_path_test, UnprivilegedAgentMayDeclareThePathReady) {
    sim::agent *user = sim::connect(sim::init_net(), false);
    ASSERT_NE(user, nullptr);
    lumo_tx_path_ready_msg m{0};
    EXPECT_EQ(request(user, LUMO_MSG_TX_PATH_READY, bytes_of(m)), 0);
    EXPECT_EQ(lumo_tx_path_ready.load(), 1);
    // Installing stays privileged.
    EXPECT_EQ(request(user, LUMO_MSG_TX_SET_PACKET, tx_set_payload({.disc = 5})), -EPERM);
}

TEST_F(tx_path_test, ClearingAVrfFreesItsPacketsAndSparesAHeldOne) {
    ASSERT_EQ(path_ready(), 0);
    for (uint32_t d = 1; d <= 3; d++) {
        ASSERT_EQ(install({.disc = d, .period_us = 40000}), 0);
    }
    tx_packet *held = lumo_tx_get_packet(nullptr, 2);  // as an rx session latching it
    ASSERT_NE(held, nullptr);
    lumo_vrf *vrf = find_vrf(sim::init_net());
    const uint32_t gen = vrf->tx_gen.load();
    plat::socket *socks[2] = {vrf->tx_socks[0], vrf->tx_socks[1]};

    lumo_tx_clear(vrf);
    EXPECT_EQ(vrf->tx_gen.load(), gen + 1);  // a dump under way restarts its walk
    for (uint32_t d = 1; d <= 3; d++) {
        EXPECT_FALSE(view(d).has_value()) << d;
    }
    const packet_view dead = view_of(held);
    EXPECT_EQ(dead.dead, 1);
    EXPECT_FALSE(dead.on_slot);
    sim::clear_sent();
    lumo_tx_latch(held, 1);
    sim::advance(300);
    EXPECT_TRUE(sim::sent().empty());
    lumo_tx_put_packet(held);

    // The VRF keeps its sockets and sends new packets through them.
    EXPECT_EQ(vrf->tx_socks[0], socks[0]);
    EXPECT_EQ(vrf->tx_socks[1], socks[1]);
    ASSERT_EQ(install({.disc = 2, .period_us = 40000}), 0);
    sim::advance(15);
    ASSERT_EQ(sent_by(2).size(), 1u);
    EXPECT_EQ(sent_by(2)[0].ns, sim::init_net());
    lumo_netlink_put_vrf(vrf);
}

TEST_F(tx_path_test, PacketHeldPastItsVrfIsReleasedWithoutIt) {
    ASSERT_EQ(path_ready(), 0);
    plat::net *ns = sim::create_net();
    sim::agent *a = sim::connect(ns);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(install({.disc = 9, .period_us = 40000}, a), 0);
    sim::advance(15);
    ASSERT_EQ(sent_by(9).size(), 1u);
    tx_packet *held = lumo_tx_get_packet(nullptr, 9);  // a session of another VRF
    ASSERT_NE(held, nullptr);

    a->close();
    sim::release_net(ns);
    sim::advance(3 * LUMO_VRF_CLEANUP_PERIOD_JIFFIES);
    ASSERT_FALSE(sim::net_alive(ns));  // the VRF, its sockets and its namespace are gone

    const size_t sends = sim::sent().size();
    lumo_tx_latch(held, 1);
    sim::advance(300);
    EXPECT_EQ(sim::sent().size(), sends);
    EXPECT_EQ(view_of(held).dead, 1);
    lumo_tx_put_packet(held);
}

TEST_F(tx_path_test, BackupCpuSendsWhileTheMainCpuIsHeldOff) {
    stop();
    start_engine({}, 0x08);  // one wheel: main timer on CPU 3, backup on CPU 4
    ASSERT_EQ(path_ready(), 0);
    ASSERT_EQ(install({.disc = 5, .period_us = 40000}), 0);  // every 10 jiffies
    sim::advance(11);
    ASSERT_EQ(sent_by(5).size(), 1u);
    const unsigned long first = sent_by(5)[0].at;
    sim::stall_cpu(3, first + 40);
    sim::advance(60);
    const auto sent = sent_by(5);
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent[0].cpu, 3);
    // Due at first + 10; the backup walks 7 jiffies after the main timer's missed expiry.
    EXPECT_EQ(sent[1].at, first + 17);
    EXPECT_EQ(sent[1].cpu, 4);
    EXPECT_EQ(sent[2].at, first + 27);
    EXPECT_EQ(sent[2].cpu, 4);
    EXPECT_EQ(sent.back().cpu, 3);
}

TEST_F(tx_path_test, AnOverloadedWheelKeepsItsSendsOnItsCpu) {
    // Walks that take longer than the packets' period: the main timer runs back to back, late
    // but never held off, and the backup CPU leaves it alone. Walking the wheel from there
    // would load the backup CPU with this wheel's work, and that CPU's wheel or receive thread
    // with it.
    stop();
    // The last CPU's wheel, whose backup wraps round to CPU 0 (the CPU without a wheel, where
    // a receive thread runs), and whose timers the sim fires after the backup's in a jiffy.
    start_engine({}, 0x80);  // one wheel: main timer on CPU 7, backup on CPU 0
    ASSERT_EQ(path_ready(), 0);
    constexpr uint32_t k_packets = 8;
    for (uint32_t d = 1; d <= k_packets; ++d) {
        ASSERT_EQ(install({.disc = d, .period_us = 40000}), 0);  // every 10 jiffies
    }
    sim::advance(11);
    sim::set_send_jiffies(2);  // a round of the 8 packets takes 16 jiffies
    const size_t before = sim::sent().size();
    sim::advance(300);
    sim::set_send_jiffies(0);
    const auto &sent = sim::sent();
    ASSERT_GT(sent.size(), before + 5 * k_packets);
    for (size_t i = before; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].cpu, 7) << "send " << i << " at " << sent[i].at;
    }
}

TEST_F(tx_path_test, SendsFollowAMainTimerThatMoved) {
    stop();
    start_engine({}, 0x08);
    tx_wheel *w = wheels[3];
    sim::set_current_cpu(5);
    plat::mod_timer(&w->timer, sim::now() + 1);  // as if CPU 3 had gone offline
    sim::set_current_cpu(0);
    sim::advance(2);
    ASSERT_EQ(path_ready(), 0);
    ASSERT_EQ(install({.disc = 5, .period_us = 40000}), 0);
    sim::advance(35);
    const auto sent = sent_by(5);
    ASSERT_GE(sent.size(), 3u);
    for (size_t i = 1; i < sent.size(); i++) {
        EXPECT_EQ(sent[i].cpu, 5) << i;
    }
    EXPECT_EQ(sim::count_logs("lumo Tx: lumo timer changed CPU: previous=3, current=5"), 1u);
}

}  // namespace
}  // namespace lumo::test
