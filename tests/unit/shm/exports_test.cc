// The shared-memory exports of the running engine on the sim backend: with the parameter clear
// no table exists; with it set every session, packet and VRF has its entry from creation on,
// rewritten at each counted event, and removed when the object goes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/stats_fixture.h"
#include "engine/control/module.h"
#include "engine/shm/nwp.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace lumo::test {
namespace {

const char *const TABLES[] = {"bfdStats-tx", "bfdStats-rx", "bfdStats-module"};

// The entry of `name` whose leading u32 key is `key`, decoded as T.
template <typename T>
std::optional<T> entry(const std::string &name, uint32_t key) {
    for (const std::vector<uint8_t> &e : sim::nacre_entries(name)) {
        EXPECT_EQ(e.size(), sizeof(T));
        uint32_t k = 0;
        std::memcpy(&k, e.data(), sizeof(k));
        if (k == key && e.size() == sizeof(T)) {
            T out;
            std::memcpy(&out, e.data(), sizeof(out));
            return out;
        }
    }
    return std::nullopt;
}

std::optional<lumo_rx_stats> rx_entry(uint32_t disc) {
    return entry<lumo_rx_stats>("bfdStats-rx", disc);
}
std::optional<lumo_tx_stats> tx_entry(uint32_t disc) {
    return entry<lumo_tx_stats>("bfdStats-tx", disc);
}
std::optional<lumo_module_stats> md_entry(plat::net *ns) {
    return entry<lumo_module_stats>("bfdStats-module", plat::net_id(ns));
}

unsigned long jiffies_of_us(uint32_t us) {
    return plat::usecs_to_jiffies(us);
}

// The engine started with the export on.
class exports_test : public stats_test {
  protected:
    void SetUp() override {
        start_world({}, true);
        set_global_level(2);
    }
};

TEST_F(stats_test, ExportOffCreatesAndWritesNoTable) {
    ASSERT_EQ(add_session(7), 0);
    ASSERT_EQ(add_packet(7), 0);
    ASSERT_EQ(path_ready(), 0);
    receive_for(7);
    receive_for(99);
    sim::advance(jiffies_of_us(2000000));
    ASSERT_EQ(delete_session(7), 0);
    ASSERT_EQ(delete_packet(7), 0);
    for (const char *name : TABLES) {
        EXPECT_FALSE(sim::nacre_table_exists(name)) << name;
    }
}

TEST_F(exports_test, EntriesExistFromCreationAndTheModuleEntryIsKeyedByNamespace) {
    const lumo_module_stats md0 = md_entry(sim::init_net()).value();
    EXPECT_EQ(md0.rx_count, 0u);
    EXPECT_EQ(md0.tx_count, 0u);

    ASSERT_EQ(add_session(7), 0);
    const lumo_rx_stats r = rx_entry(7).value();
    EXPECT_EQ(r.packets, 0u);
    EXPECT_NE(r.last_change_sec, 0u);  // written again at the end of the configuration
    EXPECT_EQ(r.periodic, 0);
    EXPECT_EQ(md_entry(sim::init_net())->rx_count, 1u);

    ASSERT_EQ(add_packet(9), 0);
    EXPECT_EQ(tx_entry(9)->count, 0u);
    EXPECT_EQ(md_entry(sim::init_net())->tx_count, 1u);

    // A second namespace: its own entry, under its own identifier.
    vrf_world b = add_vrf();
    ASSERT_NE(plat::net_id(b.ns), plat::net_id(sim::init_net()));
    ASSERT_TRUE(md_entry(b.ns).has_value());
    ASSERT_EQ(add_session(30, b.agent), 0);
    EXPECT_EQ(md_entry(b.ns)->rx_count, 1u);
    EXPECT_EQ(md_entry(sim::init_net())->rx_count, 1u);

    // The VRF's release removes its entry; the other stays.
    ASSERT_EQ(delete_session(30, b.agent), 0);
    b.agent->close();
    sim::release_net(b.ns);
    const uint32_t b_key = plat::net_id(b.ns);
    sim::advance(2 * LUMO_VRF_CLEANUP_PERIOD_JIFFIES);
    ASSERT_FALSE(sim::net_alive(b.ns));
    EXPECT_FALSE((entry<lumo_module_stats>("bfdStats-module", b_key).has_value()));
    EXPECT_TRUE(md_entry(sim::init_net()).has_value());

    // Stop destroys the three tables.
    stop();
    for (const char *name : TABLES) {
        EXPECT_FALSE(sim::nacre_table_exists(name)) << name;
    }
}

// An authentic-looking packet with Your Discriminator `disc` in the initial namespace.
void receive(uint32_t disc) {
    bfd_fields f;
    f.your_disc = disc;
    if (disc == 0) {
        f.state = LUMO_BFD_STATE_DOWN;  // RFC 5880 section 6.8.6: only Down may omit it
    }
    ASSERT_TRUE(sim::inject(sim::init_net(), LUMO_RX_PORT_SINGLE_HOP,
                            udp4_frame(bfd_bytes(f), LUMO_RX_PORT_SINGLE_HOP), ETH_LEN, IPV4_LEN));
}

// Each counted event of the receive path rewrites the entry that counts it.
struct rx_event_case {
    const char *name;
    std::function<void()> event;
    std::function<int64_t(const lumo_module_stats &)> field;
    std::function<uint32_t(const lumo_vrf &)> counter;
};

const rx_event_case RX_EVENTS[] = {
    {"missing", [] { ASSERT_TRUE(sim::wake_empty(sim::init_net(), LUMO_RX_PORT_SINGLE_HOP)); },
     [](const lumo_module_stats &m) { return m.rx_missing; },
     [](const lumo_vrf &v) { return v.rx_missing.load(); }},
    {"invalid",
     [] {
         bfd_fields f;
         f.your_disc = 7;
         f.detect_mult = 0;  // fails the RFC checks
         ASSERT_TRUE(sim::inject(sim::init_net(), LUMO_RX_PORT_SINGLE_HOP,
                                 udp4_frame(bfd_bytes(f), LUMO_RX_PORT_SINGLE_HOP), ETH_LEN,
                                 IPV4_LEN));
     },
     [](const lumo_module_stats &m) { return m.rx_invalid; },
     [](const lumo_vrf &v) { return v.rx_invalid.load(); }},
    {"zero_discriminator", [] { receive(0); },
     [](const lumo_module_stats &m) { return m.rx_zero_discriminator; },
     [](const lumo_vrf &v) { return v.rx_zero_discriminator.load(); }},
    {"no_session", [] { receive(99); }, [](const lumo_module_stats &m) { return m.rx_no_session; },
     [](const lumo_vrf &v) { return v.rx_no_session.load(); }},
    // Nobody listens on the packet-change group: the broadcast fails and is counted.
    {"packet_change_error", [] { receive(99); },
     [](const lumo_module_stats &m) { return m.packet_change_errors; },
     [](const lumo_vrf &v) { return v.packet_change_errors.load(); }},
};

TEST_F(exports_test, VrfCountersOfTheReceivePathAreExported) {
    for (const rx_event_case &c : RX_EVENTS) {
        SCOPED_TRACE(c.name);
        const uint32_t before = c.counter(*vrf_);
        c.event();
        ASSERT_EQ(c.counter(*vrf_), before + 1);
        EXPECT_EQ(c.field(md_entry(sim::init_net()).value()), int64_t{before} + 1);
    }
}

TEST_F(exports_test, EveryAuthenticPacketAndEveryPassUpRewritesTheSessionEntry) {
    ASSERT_EQ(add_session(7), 0);
    // With an agent listening the pass-up is sent, so the module entry is not touched.
    ASSERT_EQ(agent_->join(LUMO_GROUP_PACKETS), 0);
    for (uint64_t n = 1; n <= 3; ++n) {
        receive_for(7);
        const lumo_rx_stats r = rx_entry(7).value();
        EXPECT_EQ(r.packets, n);
        EXPECT_EQ(r.passed_up, 1u);  // only the first differs from the stored frame
        EXPECT_NE(r.last_rx_sec + r.last_rx_nsec, 0u);
    }
    EXPECT_EQ(vrf_->packet_change_errors.load(), 0u);
}

TEST_F(exports_test, RefusedAuthenticationIsExported) {
    session_params p;
    p.discriminator = 7;
    p.auth.auth_type = LUMO_AUTH_KEYED_SHA1;
    p.auth.keys[0] = auth_key(1, {'k', 'e', 'y'});
    ASSERT_EQ(request(agent_, LUMO_MSG_RX_SET_SESSION, session_payload(p)), 0);
    receive(7);  // without authentication
    const lumo_rx_stats r = rx_entry(7).value();
    EXPECT_GE(r.auth_failures, 1u);
    EXPECT_EQ(r.packets, 0u);
}

TEST_F(exports_test, DetectionTimeoutAndItsFailedBroadcastAreExported) {
    ASSERT_EQ(add_session(7), 0);  // 3 x 100 ms, nobody listens on the failure group
    sim::advance(jiffies_of_us(400000));
    EXPECT_EQ(rx_entry(7)->timeouts, 1u);
    ASSERT_EQ(vrf_->failure_errors.load(), 1u);
    EXPECT_EQ(md_entry(sim::init_net())->failure_errors, 1);
}

TEST_F(exports_test, RegularTransmissionsAndTransmitErrorsAreExported) {
    ASSERT_EQ(add_packet(9, nullptr, 0, 100000), 0);
    ASSERT_EQ(path_ready(), 0);
    sim::advance(jiffies_of_us(1000000));
    const lumo_tx_stats t = tx_entry(9).value();
    EXPECT_GE(t.count, 5u);
    EXPECT_NE(t.last_tx_sec + t.last_tx_nsec, 0u);
    EXPECT_EQ(t.tx_errors, 0u);

    sim::set_send_result(-ENOBUFS);
    sim::advance(jiffies_of_us(300000));
    sim::set_send_result(0);
    EXPECT_GE(tx_entry(9)->tx_errors, 1u);
}

TEST_F(exports_test, EntriesGoAtTheLastReference) {
    // Session 7 latches packet 9, so the packet outlives its deletion until the session goes.
    ASSERT_EQ(add_packet(9), 0);
    session_params p;
    p.discriminator = 7;
    p.latch = {9};
    ASSERT_EQ(request(agent_, LUMO_MSG_RX_SET_SESSION, session_payload(p)), 0);
    ASSERT_EQ(add_session(8), 0);

    ASSERT_EQ(delete_packet(9), 0);
    EXPECT_TRUE(tx_entry(9).has_value());
    EXPECT_EQ(md_entry(sim::init_net())->tx_count, 0u);  // unlisted at once

    ASSERT_EQ(delete_session(7), 0);
    EXPECT_FALSE(rx_entry(7).has_value());
    EXPECT_FALSE(tx_entry(9).has_value());
    EXPECT_TRUE(rx_entry(8).has_value());
    EXPECT_EQ(md_entry(sim::init_net())->rx_count, 1u);

    ASSERT_EQ(delete_session(8), 0);
    EXPECT_TRUE(sim::nacre_entries("bfdStats-rx").empty());
}

TEST_F(exports_test, SweptVrfLosesItsEntriesAndItsModuleEntryCountsNothing) {
    vrf_world b = add_vrf();
    ASSERT_EQ(add_session(30, b.agent), 0);
    ASSERT_EQ(add_packet(31, b.agent), 0);
    ASSERT_EQ(md_entry(b.ns)->tx_count, 1u);
    // The sweeping request marks only its own VRF: b is cleared.
    ASSERT_EQ(request(agent_, LUMO_MSG_SYNC, sync_payload(SYNC_SWEEP)), 0);
    EXPECT_FALSE(rx_entry(30).has_value());
    EXPECT_FALSE(tx_entry(31).has_value());
    const lumo_module_stats m = md_entry(b.ns).value();
    EXPECT_EQ(m.rx_count, 0u);
    EXPECT_EQ(m.tx_count, 0u);
}

TEST_F(exports_test, FailedWriteIsLoggedAndTheNextExportWritesAgain) {
    ASSERT_EQ(add_session(7), 0);
    ASSERT_EQ(agent_->join(LUMO_GROUP_PACKETS), 0);
    receive_for(7);
    sim::clear_logs();
    sim::fail_nacre_write(1, -28);
    receive_for(7);
    EXPECT_TRUE(sim::has_log("lumo Rx (7): Unable to save rx stats due to -28"));
    EXPECT_EQ(rx_entry(7)->packets, 1u);  // the table kept the previous entry
    receive_for(7);
    EXPECT_EQ(rx_entry(7)->packets, 3u);

    const uint32_t key = plat::net_id(sim::init_net());
    sim::fail_nacre_write(1, -12);
    receive_for(99);
    EXPECT_TRUE(sim::has_log("lumo Netlink: Unable to save md stats for " + std::to_string(key) +
                             " due to -12"));
    receive_for(99);
    EXPECT_EQ(md_entry(sim::init_net())->rx_no_session, 2);
}

}  // namespace
}  // namespace lumo::test
