// The VRF registry: creation and its failure paths, netdevice events and the cleanup thread.
#include <cerrno>
#include <functional>

#include "engine/rx/rx_socks.h"
#include "engine_fixture.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace lumo::test {
namespace {

// Drives VRF creation and removal through simulated namespaces and checks sockets, reference
// counts and log lines. Registration of a namespace's loopback leads to its VRF, and the cleanup
// thread takes the VRF down once the namespace has no other user. Tests arm a one-shot fault
// before the namespace or engine start that should hit it, then step simulated time with
// sim::advance to let retries and cleanup run. The index in PORTS is the receive socket type that
// the logs print, so the order matters: type 3 is port 4784.
constexpr uint16_t PORTS[] = {3784, 3785, 6784, 4784, 51081};

class vrf_test : public engine_test {
  protected:
    // The VRF of ns, or nullptr; no reference kept.
    static lumo_vrf *vrf_of(plat::net *ns) {
        // find_vrf hands out a reference, which is dropped at once. The pointer returned stays
        // usable only while something else, normally the registry, still holds the VRF.
        lumo_vrf *vrf = find_vrf(ns);
        if (vrf != nullptr) {
            lumo_netlink_put_vrf(vrf);
        }
        return vrf;
    }
};

TEST_F(vrf_test, CreatedVrfHoldsItsSocketsAndLogsNothingAtDefaultLevel) {
    boot_and_start();
    lumo_vrf *vrf = find_vrf(sim::init_net());
    ASSERT_NE(vrf, nullptr);
    EXPECT_NE(vrf->nl_sock, nullptr);
    for (plat::socket *s : vrf->rx_socks) {
        EXPECT_NE(s, nullptr);
    }
    for (plat::socket *s : vrf->tx_socks) {
        EXPECT_NE(s, nullptr);
    }
    // Two matches the two raw sockets checked below, which have kern false; the five kernel UDP
    // sockets are not counted. The simulator's own count for the namespace must agree.
    EXPECT_EQ(vrf->ns_refs, 2u);
    EXPECT_EQ(vrf->refcnt.load(), 2u);  // the registry's and ours
    EXPECT_EQ(vrf->mark.load(), 0u);
    lumo_netlink_put_vrf(vrf);
    EXPECT_EQ(sim::net_socket_refs(sim::init_net()), 2u);
    // Five kernel UDP sockets on [::], then the IP-level and link-level raw sockets.
    const std::vector<sim::socket_info> socks = sim::sockets(sim::init_net());
    ASSERT_EQ(socks.size(), 7u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(socks[i].family, plat::LUMO_AF_INET6);
        EXPECT_EQ(socks[i].type, plat::LUMO_SOCK_DGRAM);
        EXPECT_TRUE(socks[i].kern);
        EXPECT_EQ(socks[i].port, PORTS[i]);
        EXPECT_TRUE(sim::port_bound(sim::init_net(), PORTS[i])) << PORTS[i];
    }
    // Family and protocol of the raw sockets in creation order, so row i describes socks[5 + i].
    const int raw[2][2] = {{plat::LUMO_AF_INET6, plat::LUMO_IPPROTO_RAW},
                           {plat::LUMO_AF_PACKET, 0}};
    for (int i = 0; i < 2; ++i) {
        const sim::socket_info &s = socks[5 + i];
        EXPECT_EQ(s.family, raw[i][0]);
        EXPECT_EQ(s.type, plat::LUMO_SOCK_RAW);
        EXPECT_EQ(s.protocol, raw[i][1]);
        EXPECT_FALSE(s.kern);
        // 16 << 20 is 16777216 bytes, a 16 MiB send buffer.
        EXPECT_EQ(s.sndbuf, 16 << 20);
        EXPECT_EQ(s.priority, 6);
    }
    // The creation message does exist: the next test sees it after raising the level to 2.
    EXPECT_FALSE(sim::has_log("lumo Netlink: Created vrf"));
    EXPECT_FALSE(sim::has_log("Unable to create vrf"));
}

TEST_F(vrf_test, EachNamespaceGetsItsOwnVrfNewestFirst) {
    boot_and_start();
    // Raised after the initial namespace has its VRF, so the creation message matched below can
    // only come from the new one.
    set_global_level(2);
    plat::net *ns = sim::create_net();
    EXPECT_TRUE(sim::has_log("lumo Netlink: Received netdev type 5 for dev lo("));
    EXPECT_TRUE(sim::has_log("lumo Netlink: Created vrf"));
    lumo_vrf *mine = vrf_of(ns);
    ASSERT_NE(mine, nullptr);
    EXPECT_NE(mine, vrf_of(sim::init_net()));
    EXPECT_EQ(mine->net, ns);
    EXPECT_EQ(lumo_vrf_count(), 2u);
    lumo_vrf *def = lumo_get_default_vrf();
    EXPECT_EQ(def, vrf_of(sim::init_net()));
    // lumo_get_default_vrf returns a counted reference, which must be given back.
    lumo_netlink_put_vrf(def);
    EXPECT_NE(sim::connect(ns), nullptr);
}

TEST_F(vrf_test, OnlyRegisterAndUnregisterOfLoMatter) {
    boot_and_start();
    plat::net *ns = sim::create_net();
    // "lo1" begins like "lo", so the device name has to match in full, not by prefix.
    sim::netdev_event(ns, plat::NETDEV_REGISTER, "lo1", 7);
    sim::netdev_event(ns, plat::NETDEV_REGISTER, "eth0", 8);
    sim::netdev_event(ns, 1 /* NETDEV_UP */, "lo", 1);
    // Two are the initial namespace's VRF and the one made when ns was created; the three events
    // add none.
    EXPECT_EQ(lumo_vrf_count(), 2u);
    EXPECT_EQ(sim::count_logs("Found Vrf"), 0u);

    // A namespace torn down under its VRF: warned about, the VRF stays registered.
    lumo_vrf *vrf = vrf_of(ns);
    sim::netdev_event(ns, plat::NETDEV_UNREGISTER, "lo", 1);
    EXPECT_EQ(sim::count_logs("Found Vrf"), 1u);
    EXPECT_EQ(vrf_of(ns), vrf);
    // One is the registry's own reference: handling the unregister event neither dropped it nor
    // leaked one from its lookup.
    EXPECT_EQ(vrf->refcnt.load(), 1u);
}

// One way for VRF creation to fail. The fault is armed between boot and start, and the log lines
// are compared whole.
struct failure_case {
    // Names the generated test and also tells the RxBind cases apart, whose port stays occupied
    // afterwards.
    const char *name;
    std::function<void()> inject;
    std::vector<std::string> logs;  // in this order
};

// Fixed cases for the record, the netlink socket and both transmit sockets, then a create and a
// bind failure for each of the five receive types. In the expected lines -12 is ENOMEM, which the
// simulator gives when no error is named, and -98 is EADDRINUSE.
std::vector<failure_case> failure_cases() {
    std::vector<failure_case> cases = {
        {"Record", [] { sim::fail_alloc_nth(1); }, {"lumo Netlink: Unable to create vrf"}},
        {"NetlinkSocket",
         [] { sim::fail_netlink_create(1); },
         {"lumo Netlink: Failed to register netlink protocol",
          "lumo Netlink: Unable to create vrf"}},
        {"TxIpSocket",
         [] { sim::fail_socket_create(sim::sock_kind::tx_raw_ip, 1); },
         {"lumo Tx: Failed to create Tx socket of type 0, err -12",
          "lumo Tx: Failed to initialize tx socket type 0", "lumo Netlink: Unable to create vrf"}},
        {"TxPacketSocket",
         [] { sim::fail_socket_create(sim::sock_kind::tx_packet, 1); },
         {"lumo Tx: Failed to create Tx socket of type 1, err -12",
          "lumo Tx: Failed to initialize tx socket type 1", "lumo Netlink: Unable to create vrf"}},
    };
    // String literals, because failure_case keeps a bare pointer: a name put together from t in
    // the loop would be destroyed before the test reads it.
    static const char *const create_names[] = {"RxCreate0", "RxCreate1", "RxCreate2", "RxCreate3",
                                               "RxCreate4"};
    static const char *const bind_names[] = {"RxBind0", "RxBind1", "RxBind2", "RxBind3", "RxBind4"};
    for (int i = 0; i < 5; ++i) {
        const std::string t = std::to_string(i);
        // Failures are counted from 1 and the types are created in order, so type 2 is hit by
        // failing the third creation.
        cases.push_back({create_names[i],
                         [i] { sim::fail_socket_create(sim::sock_kind::rx_udp, i + 1); },
                         {"lumo Rx: Failed creating Rx socket of type " + t + " -12",
                          "lumo Rx: Failed to initialize rx socket type " + t,
                          "lumo Netlink: Unable to create vrf"}});
        cases.push_back({bind_names[i],
                         [i] { sim::occupy_port(sim::init_net(), PORTS[i]); },
                         {"lumo Rx: Failed to bind Rx socket type " + t + " -98",
                          "lumo Rx: Failed to initialize rx socket type " + t,
                          "lumo Netlink: Unable to create vrf"}});
    }
    return cases;
}

class vrf_failure_test : public vrf_test, public ::testing::WithParamInterface<failure_case> {};

// The initial namespace's VRF fails while the engine starts (without wheels, so that the
// record is the first allocation); start itself succeeds and nothing of the VRF is left.
TEST_P(vrf_failure_test, LeavesTheNamespaceWithoutVrfAndNothingLeaked) {
    const failure_case &c = GetParam();
    boot({}, 0);
    // Armed after boot, so that boot's own allocations do not use up the count.
    c.inject();
    ASSERT_EQ(start(), 0);

    // Kept across the expected lines, so each search resumes just past the previous match. A line
    // that was logged too early is therefore reported as out of order.
    size_t at = 0;
    for (const std::string &line : c.logs) {
        bool found = false;
        for (; at < sim::logs().size() && !found; ++at) {
            found = sim::logs()[at].text == line;
        }
        EXPECT_TRUE(found) << "missing or out of order: " << line;
    }
    EXPECT_EQ(sim::count_logs("Unable to create vrf"), 1u);
    EXPECT_EQ(find_vrf(sim::init_net()), nullptr);
    EXPECT_EQ(lumo_get_default_vrf(), nullptr);
    EXPECT_EQ(lumo_vrf_count(), 0u);
    EXPECT_EQ(sim::connect(sim::init_net()), nullptr);
    EXPECT_EQ(sim::net_socket_refs(sim::init_net()), 0u);
    for (int i = 0; i < 5; ++i) {
        // An occupied port stays bound by its other owner.
        if (c.name != std::string("RxBind") + std::to_string(i)) {
            EXPECT_FALSE(sim::port_bound(sim::init_net(), PORTS[i])) << PORTS[i];
        }
    }
    // Measured before the next namespace is created, since its VRF would add live allocations.
    EXPECT_EQ(sim::live_allocations(), baseline_);

    // The fault was one-shot: the next namespace gets its VRF.
    plat::net *ns = sim::create_net();
    // In the RxBind cases the port is taken in the initial namespace only, so it does not stand in
    // the way here.
    EXPECT_NE(vrf_of(ns), nullptr);
}

INSTANTIATE_TEST_SUITE_P(cases, vrf_failure_test, ::testing::ValuesIn(failure_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// One way for a later namespace's first attempt to fail, with the number of failures expected
// before a VRF exists.
struct shortage_case {
    const char *name;
    std::function<void()> inject;
    size_t failures;  // creations that fail before one succeeds; 0: a final failure
    // Handed to create_net, so the ports are already taken when the VRF tries to bind them.
    std::vector<uint16_t> occupied_ports;
};

// A namespace whose VRF cannot be made: for want of descriptors or memory, the platform
// announces it again until the VRF is made and serves; after another failure it stays without.
class vrf_shortage_test : public vrf_test, public ::testing::WithParamInterface<shortage_case> {};

TEST_P(vrf_shortage_test, VrfIsMadeOnceResourcesAreBack) {
    const shortage_case &c = GetParam();
    boot_and_start();
    // The initial VRF exists by now, so the fault's count begins with the new namespace's first
    // attempt.
    c.inject();
    plat::net *ns = sim::create_net({c.occupied_ports});
    EXPECT_EQ(vrf_of(ns), nullptr);
    EXPECT_EQ(sim::connect(ns), nullptr);
    // Steps one second at a time and stops once the VRF appears. A final failure runs through all
    // ten seconds, which shows that no later attempt succeeds.
    for (int second = 0; second < 10 && vrf_of(ns) == nullptr; ++second) {
        sim::advance(plat::hz());
    }
    // A final failure is still logged once, though its failures field is 0.
    EXPECT_EQ(sim::count_logs("Unable to create vrf"), c.failures == 0 ? 1u : c.failures);
    // The platform says so once per streak.
    EXPECT_EQ(sim::count_logs("refused"), 1u);
    if (c.failures == 0) {
        EXPECT_EQ(vrf_of(ns), nullptr);
        EXPECT_EQ(lumo_vrf_count(), 1u);
        sim::release_net(ns);
        // Without a VRF nothing else refers to the namespace, so it goes at once, with no cleanup
        // pass.
        EXPECT_FALSE(sim::net_alive(ns));
        EXPECT_EQ(sim::count_logs("Found Vrf"), 0u);
        return;
    }
    lumo_vrf *vrf = vrf_of(ns);
    ASSERT_NE(vrf, nullptr);
    EXPECT_EQ(vrf->ns_refs, 2u);
    EXPECT_EQ(lumo_vrf_count(), 2u);
    for (uint16_t port : PORTS) {
        EXPECT_TRUE(sim::port_bound(ns, port)) << port;
    }
    EXPECT_NE(sim::connect(ns), nullptr);
    // Only the refusal is announced again: the VRF made stays the one.
    sim::advance(3 * plat::hz());
    EXPECT_EQ(vrf_of(ns), vrf);
    EXPECT_EQ(sim::count_logs("Unable to create vrf"), c.failures);
}

INSTANTIATE_TEST_SUITE_P(
    cases, vrf_shortage_test,
    ::testing::Values(
        shortage_case{"RxSocketOutOfDescriptors",
                      [] { sim::fail_socket_create(sim::sock_kind::rx_udp, 3, -EMFILE); },
                      1,
                      {}},
        shortage_case{"TxSocketOutOfFileTable",
                      [] { sim::fail_socket_create(sim::sock_kind::tx_packet, 1, -ENFILE); },
                      1,
                      {}},
        shortage_case{"EndpointTwice",
                      [] {
                          // Both faults are armed up front: creation uses the first, the retry the
                          // second, and the third attempt succeeds, hence 2 failures.
                          sim::fail_netlink_create(1);
                          sim::fail_netlink_create(2);
                      },
                      2,
                      {}},
        shortage_case{"RecordNoMemory", [] { sim::fail_alloc_nth(1); }, 1, {}},
        shortage_case{"PortInUseIsFinal", [] {}, 0, {3785}}),
    [](const auto &info) { return std::string(info.param.name); });

// A namespace gone before its retry is not announced again, nor unregistered.
TEST_F(vrf_test, NamespaceGoneBeforeTheRetryGetsNoVrf) {
    boot_and_start();
    sim::fail_socket_create(sim::sock_kind::rx_udp, 1, -EMFILE);
    plat::net *ns = sim::create_net();
    // Released while the retry is still pending, as simulated time has not moved since the
    // refusal.
    sim::release_net(ns);
    EXPECT_FALSE(sim::net_alive(ns));
    sim::advance(3 * plat::hz());
    // The one failure is the first attempt's; three seconds later no other has been made.
    EXPECT_EQ(sim::count_logs("Unable to create vrf"), 1u);
    EXPECT_EQ(sim::count_logs("Found Vrf"), 0u);
    EXPECT_EQ(lumo_vrf_count(), 1u);
}

TEST_F(vrf_test, CleanupThreadReleasesUnusedNamespaceWithin25Jiffies) {
    boot_and_start();
    set_global_level(2);
    plat::net *ns = sim::create_net();
    sim::advance(10);
    ASSERT_NE(vrf_of(ns), nullptr);
    sim::release_net(ns);
    // A full period takes in the thread's next pass, wherever in its cycle the release fell.
    sim::advance(LUMO_VRF_CLEANUP_PERIOD_JIFFIES);
    EXPECT_TRUE(sim::has_log("lumo Netlink: Removing vrf"));
    EXPECT_TRUE(sim::has_log("lumo Netlink: Destroyed vrf"));
    EXPECT_EQ(vrf_of(ns), nullptr);
    // The references that the VRF itself holds on the namespace do not count as use; they go with
    // the VRF.
    EXPECT_FALSE(sim::net_alive(ns));
    // Its loopback went after the VRF: no warning.
    EXPECT_EQ(sim::count_logs("Found Vrf"), 0u);
    EXPECT_EQ(lumo_vrf_count(), 1u);
}

TEST_F(vrf_test, CleanupThreadKeepsNamespaceWithAnotherUser) {
    boot_and_start();
    plat::net *ns = sim::create_net();
    // A second user, so the release below gives up only the first.
    sim::add_net_user(ns);
    sim::release_net(ns);
    // Four periods of 25 jiffies, so the thread has had several chances to remove the VRF wrongly.
    sim::advance(100);
    EXPECT_NE(vrf_of(ns), nullptr);
    EXPECT_TRUE(sim::net_alive(ns));
    // The initial namespace always has its own user.
    EXPECT_NE(vrf_of(sim::init_net()), nullptr);
}

TEST_F(vrf_test, ReceiveWakeUpWithoutDatagramIsCounted) {
    boot_and_start();
    set_global_level(2);
    lumo_vrf *vrf = find_vrf(sim::init_net());
    ASSERT_NE(vrf, nullptr);
    // Wakes the receiver of type 0 with an empty queue, which must be counted and logged rather
    // than treated as a packet.
    ASSERT_TRUE(sim::wake_empty(sim::init_net(), 3784));
    EXPECT_EQ(vrf->rx_missing.load(), 1u);
    EXPECT_TRUE(sim::has_log("lumo Rx: Packet missing!"));

    // A datagram is taken (and, until the receive engine handles it, dropped).
    const std::vector<uint8_t> frame(14 + 20 + 8 + 24, 0);
    // The frame is 66 zero bytes: 14 of link header, 20 of IP, 8 of UDP and 24 of payload. The
    // last two arguments give the first two lengths.
    ASSERT_TRUE(sim::inject(sim::init_net(), 4784, frame, 14, 20));
    // Still 1 from the empty wake-up: a datagram that was really there does not count as missing.
    EXPECT_EQ(vrf->rx_missing.load(), 1u);
    lumo_netlink_put_vrf(vrf);
}

}  // namespace
}  // namespace lumo::test
