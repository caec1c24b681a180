// Installation, replacement, deletion and references of transmit packets.
#include <algorithm>
#include <cerrno>

#include "engine/core/vrf.h"
#include "engine/tx/tx_socks.h"
#include "tx/tx_fixture.h"

namespace lumo::test {
namespace {

// Drives installation, replacement, refusal and deletion of transmit packets through a simulated
// agent, then checks the answer, the stored packet and what went out. install() and request() give
// the engine's answer as 0 or a negative errno, and view() takes a snapshot that is empty when the
// discriminator is not found. Simulated time moves in jiffies of 4000 microseconds when a test
// calls sim::advance(), and installed packets stay unsent until path_ready(). A packet from
// lumo_tx_get_packet() carries a reference, which the test must give back with
// lumo_tx_put_packet().
class tx_packet_test : public tx_test {};

TEST_F(tx_packet_test, NewPacketsGoToTheWheelsRoundRobinFromTheSecond) {
    // Wheels on CPUs 3, 4 and 5: the first packet ever created goes to the second wheel.
    const uint8_t expected[] = {4, 5, 3, 4, 5};
    for (uint32_t d = 1; d <= 5; d++) {
        ASSERT_EQ(install({.disc = d}), 0);
        EXPECT_EQ(view(d)->wheel, expected[d - 1]) << d;
    }
    // A replacement does not advance the choice.
    ASSERT_EQ(install({.disc = 1, .period_us = 50000}), 0);
    // Five new packets leave CPU 3 as the next choice. Had the replacement of packet 1 counted as
    // well, packet 6 would land on CPU 4.
    ASSERT_EQ(install({.disc = 6}), 0);
    EXPECT_EQ(view(6)->wheel, 3);
}

TEST_F(tx_packet_test, ASingleWheelTakesEveryPacket) {
    stop();
    // The mask 0x08 has bit 3 alone set, so the round robin has one wheel to choose from and must
    // come back to it each time.
    start_engine({}, 0x08);
    for (uint32_t d = 1; d <= 3; d++) {
        ASSERT_EQ(install({.disc = d}), 0);
        EXPECT_EQ(view(d)->wheel, 3);
    }
}

TEST_F(tx_packet_test, InstallingWithoutAnyWheelFailsAndChangesNothing) {
    stop();
    start_engine({.online_cpus = 3}, 0x38);  // CPUs 3..5 are not online: no wheel
    ASSERT_EQ(num_tx_wheels, 0);
    // Taken after the engine has started, so that the comparison below covers the refused
    // installation alone: neither a data copy nor a packet record may stay allocated.
    const size_t before = sim::live_allocations();
    EXPECT_EQ(install({.disc = 5}), -ENXIO);
    EXPECT_FALSE(view(5).has_value());
    EXPECT_EQ(sim::live_allocations(), before);
    // Declaring the path ready still succeeds when there is no wheel to schedule on.
    EXPECT_EQ(path_ready(), 0);
}

TEST_F(tx_packet_test, ReplacementKeepsStateAndANewPeriodResetsStatistics) {
    ASSERT_EQ(install({.disc = 5,
                       .period_us = 40000,
                       .auth_type = LUMO_AUTH_METICULOUS_KEYED_MD5,
                       .key = {1, 2, 3}}),
              0);
    ASSERT_EQ(path_ready(), 0);
    sim::advance(25);  // the first send at once, then a few every 10 jiffies
    const packet_view first = *view(5);
    // With two or more sends behind it, a kept counter can be told from one that was reset to 0 or
    // has just started again.
    ASSERT_GE(first.stats.count, 2u);
    ASSERT_GE(first.auth_seq, 2u);

    // Same period: one packet, statistics, counters and the sequence counter go on.
    ASSERT_EQ(install({.disc = 5,
                       .period_us = 40000,
                       .auth_type = LUMO_AUTH_METICULOUS_KEYED_MD5,
                       .key = {1, 2, 3}}),
              0);
    packet_view same = *view(5);
    EXPECT_EQ(same.stats.count, first.stats.count);
    EXPECT_EQ(same.auth_seq, first.auth_seq);
    EXPECT_EQ(same.wheel, first.wheel);
    // Ten jiffies are one period of 40000 us, so exactly one more packet goes out, whatever the
    // random phase of the first interval was.
    sim::advance(10);
    const auto sent = sent_by(5);
    ASSERT_FALSE(sent.empty());
    const uint8_t *bfd = bfd_of(sent.back());
    // The sequence number follows the 24 byte BFD header and 4 bytes of authentication section, at
    // offset 28. The stored auth_seq is the number the next packet will carry, so the packet sent
    // after the replacement must show the value read before it.
    EXPECT_EQ(uint32_t{bfd[28]} << 24 | bfd[29] << 16 | bfd[30] << 8 | bfd[31], first.auth_seq);

    // Another period: both statistics groups start afresh.
    ASSERT_EQ(install({.disc = 5,
                       .period_us = 80000,
                       .auth_type = LUMO_AUTH_METICULOUS_KEYED_MD5,
                       .key = {1, 2, 3}}),
              0);
    const packet_view changed = *view(5);
    EXPECT_EQ(changed.stats.count, 0u);
    EXPECT_EQ(changed.periodic_stats.count, 0u);
    EXPECT_EQ(changed.stats.min, TX_STATS_MIN_NONE);
    // The packet sent between the two replacements raised the sequence counter, and the new period
    // must not reset it: under meticulous authentication a receiver drops packets whose numbers go
    // back.
    EXPECT_GT(changed.auth_seq, first.auth_seq);
}

TEST_F(tx_packet_test, ASocketTypeChangeKeepsTheCadenceAndTheSequenceNumbers) {
    // An agent moves a packet from IP-level to link-level and back while it runs: every
    // interval stays one period (no gap, no extra packet) and the Sequence Numbers go on.
    auto params = [](uint16_t type) {
        // The three installations differ in the socket type alone, so a gap or a jump in the
        // numbers could come from nothing else.
        return tx_params{.disc = 5,
                         .sock_type = type,
                         .period_us = 40000,  // 10 jiffies
                         .ifindex = 7,
                         .auth_type = LUMO_AUTH_METICULOUS_KEYED_MD5,
                         .key = {1, 2, 3}};
    };
    ASSERT_EQ(install(params(LUMO_TX_SOCK_IP)), 0);
    ASSERT_EQ(path_ready(), 0);
    sim::advance(24);
    ASSERT_EQ(install(params(LUMO_TX_SOCK_LINK)), 0);  // between two transmissions
    // A window of 20 jiffies holds exactly two sends spaced 10 apart, wherever in the period it
    // starts. The count of link-level packets at the end relies on this.
    sim::advance(20);                                  // two periods
    ASSERT_EQ(install(params(LUMO_TX_SOCK_IP)), 0);
    sim::advance(30);
    const auto sent = sent_by(5);
    ASSERT_GE(sent.size(), 7u);
    std::vector<uint16_t> types;
    for (size_t i = 0; i < sent.size(); ++i) {
        types.push_back(sent[i].sock_type);
        const uint8_t *a = bfd_of(sent[i]) + 28;
        const uint32_t seq = uint32_t{a[0]} << 24 | a[1] << 16 | a[2] << 8 | a[3];
        if (i == 0)
            continue;
        const uint8_t *b = bfd_of(sent[i - 1]) + 28;
        // Each number is one above its predecessor, also across the two type changes. A repeated
        // or skipped number would mean that a replacement restarted the counter or sent an extra
        // packet.
        EXPECT_EQ(seq, (uint32_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3]) + 1) << i;
        if (i >= 2) {  // the first one goes out when the path is ready, at a random time
            EXPECT_EQ(sent[i].at - sent[i - 1].at, 10u) << i;
        }
    }
    // IP-level, then link-level for two periods, then IP-level again.
    std::vector<uint16_t> runs;
    // Collapses neighbours of equal type, for example IP, IP, IP, link, link, IP to IP, link, IP.
    // A single packet of the wrong type after a change would add further runs.
    for (uint16_t t : types)
        if (runs.empty() || runs.back() != t)
            runs.push_back(t);
    EXPECT_EQ(runs, (std::vector<uint16_t>{LUMO_TX_SOCK_IP, LUMO_TX_SOCK_LINK, LUMO_TX_SOCK_IP}));
    EXPECT_EQ(std::count(types.begin(), types.end(), LUMO_TX_SOCK_LINK), 2);
}

TEST_F(tx_packet_test, FirstInstallationTracesTheTypeAndAuthChanges) {
    set_global_level(2);
    ASSERT_EQ(install({.disc = 5,
                       .sock_type = LUMO_TX_SOCK_LINK,
                       .auth_type = LUMO_AUTH_KEYED_SHA1,
                       .key = {9}}),
              0);
    // A new record starts with type 2, a value that an installation may not ask for, so even the
    // first type set is traced as a change. The authentication type starts at 0 and goes to 4,
    // keyed SHA1.
    EXPECT_TRUE(sim::has_log("lumo Tx (5): Changing type from 2 to 1"));
    EXPECT_TRUE(sim::has_log("lumo Tx (5): Changing auth type from 0 to 4"));
    EXPECT_TRUE(sim::has_log("lumo Tx (5): Returning 0"));
}

TEST_F(tx_packet_test, PacketsWaitForTheTransmitPath) {
    ASSERT_EQ(install({.disc = 5, .period_us = 40000}), 0);
    // This is 100 periods of the packet, so a send that ignored the closed path would show up.
    sim::advance(1000);
    EXPECT_TRUE(sent_by(5).empty());
    const packet_view v = *view(5);
    EXPECT_FALSE(v.on_slot);
    // find_vrf() returns a reference, which is given back at the end of the test.
    lumo_vrf *vrf = find_vrf(sim::init_net());
    ASSERT_NE(vrf, nullptr);
    {
        // The VRF's packet list is read under tx_lock. The packet is linked to its VRF although it
        // is on no wheel slot, which is how the path-ready walk can find it later.
        plat::spin_guard_bh guard(tx_lock);
        EXPECT_FALSE(list_empty(&vrf->tx_packets));
    }
    lumo_netlink_put_vrf(vrf);
}

// Installations that must be refused without a trace of them left.
struct refusal {
    // Becomes the suffix of the generated test name, so it must be unique and made of letters,
    // digits and underscores.
    const char *name;
    int expected;
    // Breaks a valid payload in place and may also shorten it. A plain function pointer suffices
    // because the lambdas below capture nothing.
    void (*mangle)(std::vector<uint8_t> &payload);
};

// Views the start of the payload as the fixed message part. The payload must be at least that
// long, and the reference is invalid once the vector reallocates, so callers fetch it anew for
// each access.
lumo_tx_set_packet_msg &msg_of(std::vector<uint8_t> &payload) {
    return *reinterpret_cast<lumo_tx_set_packet_msg *>(payload.data());
}

// Each entry breaks one rule of an otherwise valid message. For example, an IP offset of data_len
// - 10 leaves 10 bytes, too few even for the 20 bytes of an IPv4 header.
const refusal refusals[] = {
    {"data_beyond_message", -EINVAL, [](std::vector<uint8_t> &p) { msg_of(p).data_len += 1; }},
    {"message_shorter_than_fixed_part", -EINVAL, [](std::vector<uint8_t> &p) { p.resize(40); }},
    {"zero_discriminator", -EINVAL, [](std::vector<uint8_t> &p) { msg_of(p).discriminator = 0; }},
    {"socket_type_2", -EAFNOSUPPORT, [](std::vector<uint8_t> &p) { msg_of(p).sock_type = 2; }},
    {"zero_period", -EINVAL, [](std::vector<uint8_t> &p) { msg_of(p).period_us = 0; }},
    {"ip_header_outside_data", -EINVAL,
     [](std::vector<uint8_t> &p) { msg_of(p).ip_offset = msg_of(p).data_len - 10; }},
    {"ipv6_header_outside_data", -EINVAL,
     [](std::vector<uint8_t> &p) {
         // Any version but 4 takes 40 bytes: from the UDP header on, 32 are left.
         msg_of(p).ip_offset = 20;
     }},
};

class tx_refusal_test : public tx_test, public ::testing::WithParamInterface<refusal> {};

TEST_P(tx_refusal_test, ChangesNothing) {
    ASSERT_EQ(install({.disc = 5, .period_us = 40000}), 0);
    const packet_view before = *view(5);
    // Asks for twice the installed period, so that a message applied in part before its refusal
    // would show in the stored packet.
    std::vector<uint8_t> payload = tx_set_payload({.disc = 5, .period_us = 80000});
    GetParam().mangle(payload);
    EXPECT_EQ(request(agent_, LUMO_MSG_TX_SET_PACKET, payload), GetParam().expected);
    const packet_view after = *view(5);
    EXPECT_EQ(after.period, before.period);
    EXPECT_EQ(after.data, before.data);
}

INSTANTIATE_TEST_SUITE_P(tx, tx_refusal_test, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(tx_packet_test, BfdOffsetBelowTheUdpHeaderIsRefused) {
    // 28 bytes: an IPv4 header's first bytes overlaid by a BFD header at offset 4. Validation
    // alone would accept it; the UDP checksum would land before the data.
    tx_layout layout{};
    std::vector<uint8_t> data = tx_packet_data({.disc = 5}, &layout);
    // Takes the BFD header from valid data, so that the offset is what makes the message
    // unacceptable and not the header's content.
    std::vector<uint8_t> bfd(data.begin() + layout.bfd_offset, data.end());
    std::vector<uint8_t> odd(4, 0);
    // Version 4 with a header length of 5 words, or 20 bytes, which fits into 28. Any other
    // version would need 40 bytes and be refused for that reason instead.
    odd[0] = 0x45;
    odd.insert(odd.end(), bfd.begin(), bfd.end());
    odd.resize(28, 0);
    std::vector<uint8_t> payload = tx_set_payload({.disc = 5});
    payload.resize(sizeof(lumo_tx_set_packet_msg));
    // The 8 byte UDP header ends where the BFD header begins. With the BFD header at offset 4 it
    // would start at 4 - 8 = -4, outside the data, while the BFD header itself still fits: 4 + 24
    // = 28.
    msg_of(payload).bfd_offset = 4;
    msg_of(payload).ip_offset = 0;
    // The length matches the bytes appended below, so the check for data beyond the message passes
    // and the offset check is reached.
    msg_of(payload).data_len = static_cast<uint32_t>(odd.size());
    payload.insert(payload.end(), odd.begin(), odd.end());
    EXPECT_EQ(request(agent_, LUMO_MSG_TX_SET_PACKET, payload), -EINVAL);
    EXPECT_FALSE(view(5).has_value());
}

TEST_F(tx_packet_test, MemoryShortageIsReportedAndLeavesThePacketAsItWas) {
    set_global_level(2);
    // A new packet: the data copy, then the record.
    for (uint64_t nth : {1u, 2u}) {
        sim::clear_logs();
        sim::fail_alloc_nth(nth);
        EXPECT_EQ(install({.disc = 5}), -ENOMEM) << nth;
        sim::fail_alloc_nth(0);
        EXPECT_FALSE(view(5).has_value());
        // The two log lines tell which allocation failed: the data copy has a message of its own,
        // while a failed record shows up as the traced result -12, which is -ENOMEM.
        EXPECT_EQ(sim::has_log("lumo Tx (5): Failed to allocate packet data"), nth == 1);
        EXPECT_EQ(sim::has_log("lumo Tx (5): Returning -12"), nth == 2);
    }
    // A replacement keeps its settings and data.
    ASSERT_EQ(install({.disc = 5, .period_us = 40000}), 0);
    const packet_view before = *view(5);
    sim::fail_alloc_nth(1);
    // Both the period and the data would change here. The IPv6 header is 20 bytes longer than the
    // IPv4 one, so data replaced by mistake could not compare equal.
    EXPECT_EQ(install({.disc = 5, .period_us = 80000, .v6 = true}), -ENOMEM);
    sim::fail_alloc_nth(0);
    const packet_view after = *view(5);
    EXPECT_EQ(after.period, 40000u);
    EXPECT_EQ(after.data, before.data);
}

TEST_F(tx_packet_test, DeleteAnswersAndRaisesTheGeneration) {
    EXPECT_EQ(remove(0), -EINVAL);
    EXPECT_EQ(remove(5), -ENOENT);
    // An empty payload cannot hold a discriminator and is refused before any lookup, unlike the
    // unknown discriminator above, which is looked up and not found.
    EXPECT_EQ(request(agent_, LUMO_MSG_TX_DELETE_PACKET, {}), -EINVAL);

    ASSERT_EQ(install({.disc = 5}), 0);
    lumo_vrf *vrf = find_vrf(sim::init_net());
    const uint32_t gen = vrf->tx_gen.load();
    EXPECT_EQ(remove(5), 0);
    // One successful deletion raises the generation by exactly one, which lets a reader of the
    // packet list notice that it changed.
    EXPECT_EQ(vrf->tx_gen.load(), gen + 1);
    EXPECT_FALSE(view(5).has_value());
    EXPECT_EQ(remove(5), -ENOENT);
    lumo_netlink_put_vrf(vrf);
}

TEST_F(tx_packet_test, DeletedPacketHeldByASessionLivesOnUnsentUntilReleased) {
    set_global_level(3);
    ASSERT_EQ(install({.disc = 5, .period_us = 40000}), 0);
    ASSERT_EQ(path_ready(), 0);
    tx_packet *held = lumo_tx_get_packet(nullptr, 5);  // as an rx session latching it
    ASSERT_NE(held, nullptr);
    // One reference belongs to the engine while the packet is installed, the other to the holder.
    EXPECT_EQ(view_of(held).refcount, 2u);
    EXPECT_EQ(remove(5), 0);
    // Deletion takes the packet out of the lookup at once, even though the held record still
    // exists.
    EXPECT_EQ(lumo_tx_get_packet(nullptr, 5), nullptr);

    sim::clear_sent();
    // Latching a deleted packet must not put it back on a wheel. The 600 jiffies that follow are
    // 60 of its periods.
    lumo_tx_latch(held, 1);
    sim::advance(600);
    EXPECT_TRUE(sent_by(5).empty());
    const packet_view dead = view_of(held);
    EXPECT_EQ(dead.dead, 1);
    EXPECT_FALSE(dead.on_slot);
    EXPECT_TRUE(dead.has_data);

    sim::clear_logs();
    // Drops the last reference, so the record is freed inside this call and the pointer must not
    // be used afterwards. The logs were cleared just before, which ties the messages below to this
    // release.
    lumo_tx_put_packet(held);
    EXPECT_TRUE(sim::has_log("lumo Tx (5): Unlinking tx 5 on last ref"));
    EXPECT_TRUE(sim::has_log("lumo Tx (5): Free tx_packet"));
    EXPECT_EQ(sim::count_logs("still in hash table"), 0u);
}

TEST_F(tx_packet_test, LookupsFindPacketsOfEveryVrf) {
    plat::net *other = sim::create_net();
    sim::agent *a = sim::connect(other);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(install({.disc = 9}, a), 0);
    lumo_vrf *vrf = find_vrf(sim::init_net());
    // The lookup is given the initial namespace's VRF, yet finds a packet that another VRF owns:
    // discriminators form one space across VRFs.
    tx_packet *p = lumo_tx_get_packet(vrf, 9);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(lumo_tx_get_discr(p), 9u);
    lumo_tx_put_packet(p);
    lumo_netlink_put_vrf(vrf);
    sim::release_net(other);
}

TEST_F(tx_packet_test, AnotherVrfCannotTakeOverADiscriminator) {
    ASSERT_EQ(install({.disc = 9, .period_us = 40000}), 0);
    const packet_view before = *view(9);
    plat::net *other = sim::create_net();
    sim::agent *a = sim::connect(other);
    ASSERT_NE(a, nullptr);
    // Because the space is shared, the same number from another VRF is a conflict and not a
    // replacement, and the owner's period must stay at 40000.
    EXPECT_EQ(install({.disc = 9, .period_us = 80000}, a), -EEXIST);
    EXPECT_EQ(view(9)->period, before.period);
    // Once its own VRF deleted it, the other VRF may install the discriminator.
    ASSERT_EQ(remove(9), 0);
    EXPECT_EQ(install({.disc = 9, .period_us = 80000}, a), 0);
    sim::release_net(other);
}

}  // namespace
}  // namespace lumo::test
