// liblumo's statistics and sync requests, record decoders and dump collectors, on hand-made
// messages.
#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "client/stats_decode.h"

namespace lumo::client {
namespace {

// A message of `type` whose payload is `payload` (kept alive by the caller).
message_view view(uint16_t type, const std::vector<uint8_t> &payload) {
    lumo_nlmsghdr h{};
    // The length covers header and payload without trailing padding, so a decoder sees exactly the
    // payload size the test chose.
    h.nlmsg_len = static_cast<uint32_t>(LUMO_NLMSG_HDRLEN + payload.size());
    h.nlmsg_type = type;
    return {h, std::span<const uint8_t>(payload)};
}

// Copies the record's memory as it stands, in host byte order; T must be trivially copyable for
// memcpy to be valid.
template <class T>
std::vector<uint8_t> bytes(const T &record) {
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &record, sizeof(T));
    return out;
}

TEST(StatsRequests, PayloadsHaveTheDocumentedBytes) {
    // The two flags together give 9, that is bits 0 and 3. The expected vectors spell out
    // little-endian fields, with the discriminator in the first four bytes.
    const lumo_get_stats_msg g = make_get_stats(7, GET_STATS_CLEAR | GET_STATS_ALL_VRFS);
    EXPECT_EQ(bytes(g), (std::vector<uint8_t>{7, 0, 0, 0, 9, 0, 0, 0}));
    const lumo_sync_msg s = make_sync(SYNC_MARK | SYNC_SWEEP);
    EXPECT_EQ(bytes(s), (std::vector<uint8_t>{0, 0, 0, 0, 3, 0, 0, 0}));
    // The two low bytes differ, so a swapped order would show: 0x0102 is laid out as 02 01 00 00.
    const lumo_session_stats_interval_msg i = make_stats_interval(0x0102);
    EXPECT_EQ(bytes(i), (std::vector<uint8_t>{0, 0, 0, 0, 0x02, 0x01, 0, 0}));
}

// Each decoder takes exactly its type with at least its record's bytes.
TEST(StatsDecoders, TypeAndLengthAreChecked) {
    // One row per decoder. The decoders take different record types, so each is wrapped in a
    // lambda without captures, which converts to this common function pointer.
    struct decoder_case {
        uint16_t type;
        size_t size;
        int (*decode)(const message_view &);
    };
    const decoder_case cases[] = {
        {LUMO_MSG_RX_STATS, sizeof(lumo_rx_stats),
         [](const message_view &m) {
             lumo_rx_stats r;
             return decode_rx_stats(m, &r);
         }},
        {LUMO_MSG_TX_STATS, sizeof(lumo_tx_stats),
         [](const message_view &m) {
             lumo_tx_stats r;
             return decode_tx_stats(m, &r);
         }},
        {LUMO_MSG_MODULE_STATS, sizeof(lumo_module_stats),
         [](const message_view &m) {
             lumo_module_stats r;
             return decode_module_stats(m, &r);
         }},
        {LUMO_MSG_RX_SYNC, sizeof(lumo_rx_sync_record),
         [](const message_view &m) {
             lumo_rx_sync_record r;
             return decode_rx_sync(m, &r);
         }},
        {LUMO_MSG_TX_SYNC, sizeof(lumo_tx_sync_record),
         [](const message_view &m) {
             lumo_tx_sync_record r;
             return decode_tx_sync(m, &r);
         }},
    };
    for (const decoder_case &c : cases) {
        // Three lengths around the limit: the exact size passes, eight extra bytes are tolerated,
        // and one byte less is refused.
        const std::vector<uint8_t> exact(c.size, 0);
        const std::vector<uint8_t> longer(c.size + 8, 0);
        const std::vector<uint8_t> shorter(c.size - 1, 0);
        EXPECT_EQ(c.decode(view(c.type, exact)), 0) << c.type;
        EXPECT_EQ(c.decode(view(c.type, longer)), 0) << c.type;
        EXPECT_EQ(c.decode(view(c.type, shorter)), -EBADMSG) << c.type;
        // The length is right here, so only the foreign type can cause the refusal.
        EXPECT_EQ(c.decode(view(LUMO_MSG_PACKET_CHANGE, exact)), -EBADMSG) << c.type;
    }
}

TEST(StatsDecoders, RecordFieldsComeThrough) {
    // The fields get different values, so a decoder that mixed two of them up would fail.
    lumo_rx_stats r{};
    r.discriminator = 7;
    r.packets = 3;
    r.delay_last = 12;
    r.periodic = 1;
    const std::vector<uint8_t> payload = bytes(r);
    lumo_rx_stats out{};
    ASSERT_EQ(decode_rx_stats(view(LUMO_MSG_RX_STATS, payload), &out), 0);
    EXPECT_EQ(out.discriminator, 7u);
    EXPECT_EQ(out.packets, 3u);
    EXPECT_EQ(out.delay_last, 12u);
    EXPECT_EQ(out.periodic, 1);
}

// A packet change with a frame of `len` bytes.
std::vector<uint8_t> packet_change(uint32_t disc, uint32_t len) {
    // The initialisers go by position: the discriminator comes first and the frame length last.
    // That length must equal the number of bytes appended below, which count up from 0.
    lumo_packet_change p{disc, 1, 0, 2, 4, len};
    std::vector<uint8_t> out = bytes(p);
    for (uint32_t i = 0; i < len; ++i) {
        out.push_back(static_cast<uint8_t>(i));
    }
    return out;
}

// The packet count serves as a marker that tells which of several records for one discriminator
// was kept.
std::vector<uint8_t> rx_record(uint32_t disc, uint64_t packets) {
    lumo_rx_stats r{};
    r.discriminator = disc;
    r.packets = packets;
    return bytes(r);
}
std::vector<uint8_t> tx_record(uint32_t disc) {
    lumo_tx_stats t{};
    t.discriminator = disc;
    return bytes(t);
}
// In a dump this record ends a VRF: the session and packet records before it belong to that VRF.
std::vector<uint8_t> module_record(uint32_t sessions) {
    lumo_module_stats m{};
    m.rx_count = sessions;
    return bytes(m);
}

TEST(StatsCollector, ModuleRecordsSeparateTheVrfsAndRepeatsReplace) {
    // The first module record closes a VRF with sessions 1 and 2 and packet 3, the second one a
    // VRF with session 1 alone. Within the first, 11 replaces 10 in place, so session 1 stays
    // ahead of session 2; the 99 after the boundary must leave that 11 untouched.
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> dump = {
        {LUMO_MSG_RX_STATS, rx_record(1, 10)},     {LUMO_MSG_RX_STATS, rx_record(2, 20)},
        {LUMO_MSG_RX_STATS, rx_record(1, 11)},  // a restarted walk repeats session 1
        {LUMO_MSG_TX_STATS, tx_record(3)},         {LUMO_MSG_MODULE_STATS, module_record(2)},
        {LUMO_MSG_RX_STATS, rx_record(1, 99)},  // another VRF may not repeat it
        {LUMO_MSG_MODULE_STATS, module_record(1)},
    };
    stats_collector c;
    for (const auto &[type, payload] : dump) {
        ASSERT_EQ(c.add(view(type, payload)), 0);
    }
    const std::vector<vrf_statistics> vrfs = c.vrfs();
    ASSERT_EQ(vrfs.size(), 2u);
    // Three receive records but two sessions, because the repeat did not add one.
    ASSERT_EQ(vrfs[0].sessions.size(), 2u);
    EXPECT_EQ(vrfs[0].sessions[0].packets, 11u);
    EXPECT_EQ(vrfs[0].sessions[1].discriminator, 2u);
    EXPECT_EQ(vrfs[0].packets.size(), 1u);
    EXPECT_TRUE(vrfs[0].has_module);
    EXPECT_EQ(vrfs[0].module.rx_count, 2u);
    ASSERT_EQ(vrfs[1].sessions.size(), 1u);
    EXPECT_EQ(vrfs[1].sessions[0].packets, 99u);

    // Without module records everything is one entry; other types are refused.
    stats_collector single;
    // Transmit and receive records share discriminator 4 and arrive in the reverse of the order
    // above; both must be taken.
    const std::vector<uint8_t> rx = rx_record(4, 1);
    const std::vector<uint8_t> tx = tx_record(4);
    ASSERT_EQ(single.add(view(LUMO_MSG_TX_STATS, tx)), 0);
    ASSERT_EQ(single.add(view(LUMO_MSG_RX_STATS, rx)), 0);
    EXPECT_EQ(single.add(view(LUMO_MSG_RX_SYNC, rx)), -EBADMSG);
    // vrfs() is called twice and must give the same entry again, so reading does not empty the
    // collector.
    ASSERT_EQ(single.vrfs().size(), 1u);
    EXPECT_FALSE(single.vrfs()[0].has_module);
}

TEST(SyncCollector, SessionsKeepTheirPacketAndRepeatsReplace) {
    const std::vector<uint8_t> change_a = packet_change(0x10, 6);
    // The second member is timer_enabled. The later record for 0x10 carries 0, which shows whether
    // the newer one wins.
    const std::vector<uint8_t> sync_a = bytes(lumo_rx_sync_record{0x10, 1});
    const std::vector<uint8_t> sync_a_failed = bytes(lumo_rx_sync_record{0x10, 0});
    const std::vector<uint8_t> sync_b = bytes(lumo_rx_sync_record{0x11, 1});
    const std::vector<uint8_t> tx_p = bytes(lumo_tx_sync_record{0x30});
    // Holds pointers, so one payload can be listed twice without a copy; the vectors above must
    // outlive the loop.
    const std::vector<std::pair<uint16_t, const std::vector<uint8_t> *>> dump = {
        {LUMO_MSG_PACKET_CHANGE, &change_a},
        // the walk restarted between A's two records
        {LUMO_MSG_PACKET_CHANGE, &change_a},
        {LUMO_MSG_RX_SYNC, &sync_a},
        {LUMO_MSG_RX_SYNC, &sync_b},
        {LUMO_MSG_RX_SYNC, &sync_a_failed},
        {LUMO_MSG_TX_SYNC, &tx_p},
        {LUMO_MSG_TX_SYNC, &tx_p},
    };
    sync_collector c;
    for (const auto &[type, payload] : dump) {
        ASSERT_EQ(c.add(view(type, *payload)), 0);
    }
    // Refused for its type. It comes before finish(), so the checks below also show that it left
    // no session behind.
    EXPECT_EQ(c.add(view(LUMO_MSG_RX_STATS, sync_a)), -EBADMSG);
    const sync_dump d = c.finish();
    ASSERT_EQ(d.sessions.size(), 2u);
    EXPECT_EQ(d.sessions[0].discriminator, 0x10u);
    EXPECT_TRUE(d.sessions[0].has_packet);
    EXPECT_EQ(d.sessions[0].frame.size(), 6u);
    EXPECT_TRUE(d.sessions[0].has_sync);
    // The 0 comes from the last record for 0x10, although one for 0x11 lies between: repeats are
    // matched by discriminator, not by being neighbours.
    EXPECT_EQ(d.sessions[0].sync.timer_enabled, 0u);
    // Session 0x11 had a sync record but no packet change, and is listed all the same.
    EXPECT_FALSE(d.sessions[1].has_packet);
    // The transmit record came twice and must appear once.
    EXPECT_EQ(d.packets, std::vector<uint32_t>{0x30});
}

}  // namespace
}  // namespace lumo::client
