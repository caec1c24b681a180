// The agent's decisions without lumod: which peer a passed-up frame belongs to (packets
// without Your Discriminator, and the sessions a restarted agent takes over), and which peers
// a reload keeps.
#include "agent/peer_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo::agent {
namespace {

// Checks two groups of decisions on hand-made input. For received packets, frame() lays out the
// bytes, parse_frame reads addresses, port and TTL back out of them, and peer_owns_frame compares
// the result with a configured peer and the interface of arrival. For reloads, two peer_config
// values go to same_session or same_endpoints. The OWNERS and RELOADS tables feed one
// parameterized test each, so a new rule usually means a new row. A mistyped address is reported
// as a test failure by ip(), which still returns.
client::ip_address ip(const std::string &text) {
    client::ip_address a;
    EXPECT_EQ(client::parse_ip_address(text, &a), 0) << text;
    return a;
}

// An Ethernet frame with an IP and a UDP header from src to dst:dport, and 24 BFD bytes.
std::vector<uint8_t> frame(const std::string &src, const std::string &dst, uint16_t dport,
                           uint32_t *bfd_offset, uint8_t ttl = 255) {
    // Both addresses are parsed up front, but the family of src alone selects the header below, so
    // callers must pass two addresses of one family.
    const client::ip_address s = ip(src), d = ip(dst);
    // The 14 Ethernet bytes stay zero, EtherType included, so the family can be told from the IP
    // version nibble but not from the link header.
    std::vector<uint8_t> f(14, 0);
    const size_t l3 = f.size();
    if (!s.v6) {
        f.resize(l3 + 20);
        // Version 4 and a header length of 5 words, 5 * 4 = 20 bytes, which matches the resize
        // above and puts UDP right behind.
        f[l3] = 0x45;
        f[l3 + 8] = ttl;
        f[l3 + 9] = 17;
        std::copy_n(s.bytes.begin(), 4, f.begin() + static_cast<long>(l3) + 12);
        std::copy_n(d.bytes.begin(), 4, f.begin() + static_cast<long>(l3) + 16);
    } else {
        f.resize(l3 + 40);
        f[l3] = 0x60;
        // IPv6 has these two bytes the other way round from IPv4: the protocol (17, UDP) comes
        // before the hop limit.
        f[l3 + 6] = 17;
        f[l3 + 7] = ttl;
        std::copy_n(s.bytes.begin(), 16, f.begin() + static_cast<long>(l3) + 8);
        std::copy_n(d.bytes.begin(), 16, f.begin() + static_cast<long>(l3) + 24);
    }
    const size_t udp = f.size();
    // 8 bytes of UDP header and 24 of BFD, all zero apart from the ports set below; lengths and
    // checksums are not filled in. An IPv4 frame comes to 14 + 20 + 8 + 24 = 66 bytes with BFD at
    // 42, an IPv6 frame to 86 bytes with BFD at 62.
    f.resize(udp + 8 + 24);
    f[udp] = 0xc0;  // source port 49152
    // Network byte order, high byte first: 4784 is 0x12b0, so 0x12 and then 0xb0.
    f[udp + 2] = static_cast<uint8_t>(dport >> 8);
    f[udp + 3] = static_cast<uint8_t>(dport);
    *bfd_offset = static_cast<uint32_t>(udp + 8);
    return f;
}

TEST(parse_frame, ReadsAddressesAndPortOfBothFamilies) {
    for (const auto &[src, dst] :
         {std::pair{"192.0.2.2", "192.0.2.1"}, std::pair{"2001:db8::2", "2001:db8::1"}}) {
        uint32_t bfd = 0;
        const std::vector<uint8_t> f = frame(src, dst, 4784, &bfd, 17);
        frame_info info;
        // The fixed 14 is where the IP header starts in the frames that frame() builds.
        ASSERT_TRUE(parse_frame(f, 14, bfd, &info)) << src;
        EXPECT_TRUE(same_address(info.src, ip(src)));
        EXPECT_TRUE(same_address(info.dst, ip(dst)));
        EXPECT_EQ(info.dst_port, 4784);
        EXPECT_EQ(info.ttl, 17);
    }
}

TEST(parse_frame, RefusesWhatDoesNotHoldTheHeaders) {
    uint32_t bfd = 0;
    std::vector<uint8_t> f = frame("192.0.2.2", "192.0.2.1", 3784, &bfd);
    frame_info info;
    // BFD at 38 leaves 4 bytes after the IPv4 header, which ends at 34, where UDP needs 8.
    EXPECT_FALSE(parse_frame(f, 14, 14 + 20 + 4, &info)) << "UDP header cut short";
    EXPECT_FALSE(parse_frame(f, 14, 12, &info)) << "BFD before IP";
    // The IP offset equals the frame size, 66, so not one byte of an IP header is left.
    EXPECT_FALSE(parse_frame(f, static_cast<uint32_t>(f.size()), bfd, &info)) << "IP beyond";
    EXPECT_FALSE(parse_frame(f, 14, static_cast<uint32_t>(f.size()) + 1, &info)) << "BFD beyond";
    // The offsets are the right ones, but 30 bytes hold 16 of the 20 bytes of the IP header.
    EXPECT_FALSE(parse_frame(std::span<const uint8_t>(f).first(30), 14, bfd, &info));
    // Changes the shared frame in place, so this check has to stay last. The low nibble still says
    // 5 words; just the version is wrong.
    f[14] = 0x55;  // IP version 5
    EXPECT_FALSE(parse_frame(f, 14, bfd, &info));
}

// One received frame, the peer's mode and interface, and whether the peer must claim the frame.
struct owner_case {
    const char *name;
    hop_mode mode;
    uint32_t peer_ifindex;  // of the configured interface, 0: none
    const char *src;
    const char *dst;
    uint16_t dport;
    uint32_t arrival_ifindex;
    // The bond member the frame came in on, 0 for none. Where it is set, micro-BFD goes by it
    // instead of the arrival interface: a peer on link 5 owns a frame with arrival 4 and member 5,
    // while a peer on the bond 4 does not own that same frame.
    uint32_t member_ifindex;
    bool owned;
    // Last and with a default, so rows that are not about the TTL can leave it out. 254 is refused
    // for single-hop and micro-BFD, where a packet that crossed no router still has 255; multihop
    // accepts even 3.
    uint8_t ttl = 255;
};

// The peer: local 192.0.2.1, remote 192.0.2.2.
const owner_case OWNERS[] = {
    {"SingleHopAnyInterface", hop_mode::SINGLE_HOP, 0, "192.0.2.2", "192.0.2.1", 3784, 7, 0, true},
    {"SingleHopItsInterface", hop_mode::SINGLE_HOP, 7, "192.0.2.2", "192.0.2.1", 3784, 7, 0, true},
    {"SingleHopOtherInterface", hop_mode::SINGLE_HOP, 7, "192.0.2.2", "192.0.2.1", 3784, 8, 0,
     false},
    {"SingleHopOtherSource", hop_mode::SINGLE_HOP, 0, "192.0.2.3", "192.0.2.1", 3784, 7, 0, false},
    {"SingleHopOtherDestination", hop_mode::SINGLE_HOP, 0, "192.0.2.2", "192.0.2.9", 3784, 7, 0,
     false},
    {"SingleHopOnMultihopPort", hop_mode::SINGLE_HOP, 0, "192.0.2.2", "192.0.2.1", 4784, 7, 0,
     false},
    {"AddressesSwapped", hop_mode::SINGLE_HOP, 0, "192.0.2.1", "192.0.2.2", 3784, 7, 0, false},
    {"MultihopAnyInterface", hop_mode::MULTIHOP, 0, "192.0.2.2", "192.0.2.1", 4784, 9, 0, true},
    {"MultihopOnSingleHopPort", hop_mode::MULTIHOP, 0, "192.0.2.2", "192.0.2.1", 3784, 9, 0, false},
    {"MicroBfdItsMember", hop_mode::MICRO_BFD, 5, "192.0.2.2", "192.0.2.1", 6784, 4, 5, true},
    {"MicroBfdOtherMember", hop_mode::MICRO_BFD, 5, "192.0.2.2", "192.0.2.1", 6784, 4, 6, false},
    {"MicroBfdOnTheLinkItself", hop_mode::MICRO_BFD, 5, "192.0.2.2", "192.0.2.1", 6784, 5, 0, true},
    {"MicroBfdOnAnotherLink", hop_mode::MICRO_BFD, 5, "192.0.2.2", "192.0.2.1", 6784, 6, 0, false},
    {"MicroBfdOnTheBondNotTheMember", hop_mode::MICRO_BFD, 4, "192.0.2.2", "192.0.2.1", 6784, 4, 5,
     false},
    {"MicroBfdOnSingleHopPort", hop_mode::MICRO_BFD, 5, "192.0.2.2", "192.0.2.1", 3784, 4, 5,
     false},
    {"SingleHopTtl254", hop_mode::SINGLE_HOP, 0, "192.0.2.2", "192.0.2.1", 3784, 7, 0, false, 254},
    {"MicroBfdTtl254", hop_mode::MICRO_BFD, 5, "192.0.2.2", "192.0.2.1", 6784, 4, 5, false, 254},
    {"MultihopAnyTtl", hop_mode::MULTIHOP, 0, "192.0.2.2", "192.0.2.1", 4784, 9, 0, true, 3},
};

class peer_owns : public testing::TestWithParam<owner_case> {};

TEST_P(peer_owns, FrameByAddressesPortAndLink) {
    const owner_case &c = GetParam();
    peer_config peer;
    peer.local = ip("192.0.2.1");
    peer.remote = ip("192.0.2.2");
    peer.mode = c.mode;
    uint32_t bfd = 0;
    const std::vector<uint8_t> f = frame(c.src, c.dst, c.dport, &bfd, c.ttl);
    frame_info info;
    // Stops here if the frame does not parse, because info would then say nothing about ownership.
    ASSERT_TRUE(parse_frame(f, 14, bfd, &info));
    lumo_packet_change prefix{};
    prefix.ifindex = c.arrival_ifindex;
    prefix.member_ifindex = c.member_ifindex;
    EXPECT_EQ(peer_owns_frame(peer, c.peer_ifindex, info, prefix), c.owned);
}

// Each row becomes a test named after its name field, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(all, peer_owns, testing::ValuesIn(OWNERS),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(peer_owns_frame, Ipv6PeerDoesNotOwnAnIpv4Frame) {
    peer_config peer;
    peer.local = ip("2001:db8::1");
    peer.remote = ip("2001:db8::2");
    uint32_t bfd = 0;
    const std::vector<uint8_t> f6 = frame("2001:db8::2", "2001:db8::1", 3784, &bfd);
    frame_info info;
    ASSERT_TRUE(parse_frame(f6, 14, bfd, &info));
    // The peer must first own a frame of its own family; otherwise the refusal below could have
    // some other cause. Interface index 0 and an empty prefix keep the interface out of the
    // decision.
    EXPECT_TRUE(peer_owns_frame(peer, 0, info, {}));
    const std::vector<uint8_t> f4 = frame("192.0.2.2", "192.0.2.1", 3784, &bfd);
    ASSERT_TRUE(parse_frame(f4, 14, bfd, &info));
    EXPECT_FALSE(peer_owns_frame(peer, 0, info, {}));
}

// ---- reload ----

peer_config base_peer() {
    // Interface, authentication and key are all filled in, so that each row of RELOADS has a value
    // to change. The mode keeps its default, which the Mode row relies on being something other
    // than MULTIHOP.
    peer_config p;
    p.name = "p";
    p.local = ip("192.0.2.1");
    p.remote = ip("192.0.2.2");
    p.interface = "e0";
    p.auth_type = LUMO_AUTH_KEYED_SHA1;
    p.auth_key_id = 3;
    // Has to match the number of key bytes set below; the KeyLength row shortens it to 3 and
    // leaves the bytes alone.
    p.key.len = 4;
    p.key.bytes = {'k', 'e', 'y', '1'};
    return p;
}

struct reload_case {
    const char *name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(peer_config &);
    bool same_session;
};

const reload_case RELOADS[] = {
    {"Unchanged", [](peer_config &) {}, true},
    {"TimersOnly",
     [](peer_config &p) {
         // Timers and Detect Mult can be renegotiated within a running session, so changing all
         // three still counts as the same one.
         p.desired_min_tx_us = 50000;
         p.required_min_rx_us = 70000;
         p.detect_mult = 9;
     },
     true},
    {"Local", [](peer_config &p) { p.local = ip("192.0.2.7"); }, false},
    {"Remote", [](peer_config &p) { p.remote = ip("192.0.2.8"); }, false},
    {"Mode", [](peer_config &p) { p.mode = hop_mode::MULTIHOP; }, false},
    {"Interface", [](peer_config &p) { p.interface = "e1"; }, false},
    {"Namespace", [](peer_config &p) { p.netns = "blue"; }, false},
    {"AuthType", [](peer_config &p) { p.auth_type = LUMO_AUTH_METICULOUS_KEYED_SHA1; }, false},
    {"KeyId", [](peer_config &p) { p.auth_key_id = 4; }, false},
    {"KeyBytes", [](peer_config &p) { p.key.bytes[3] = '2'; }, false},
    {"KeyLength", [](peer_config &p) { p.key.len = 3; }, false},
};

class reload_keeps : public testing::TestWithParam<reload_case> {};

TEST_P(reload_keeps, SessionUnlessItsIdentityChanged) {
    const peer_config running = base_peer();
    // Starts as an exact copy, so whatever differs afterwards comes from the row's change alone.
    peer_config next = running;
    GetParam().change(next);
    EXPECT_EQ(same_session(running, next), GetParam().same_session);
}

INSTANTIATE_TEST_SUITE_P(all, reload_keeps, testing::ValuesIn(RELOADS),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(same_endpoints, InterfaceSeparatesOnlyWhereTheSessionIsTiedToOne) {
    peer_config a = base_peer(), b = base_peer();
    b.interface = "e1";
    EXPECT_FALSE(same_endpoints(a, b)) << "single-hop on two interfaces";
    // An empty interface stands for any, so it overlaps with a, which is still on e0.
    b.interface.clear();
    EXPECT_TRUE(same_endpoints(a, b)) << "one of them on any interface";
    // Both peers change mode together, so the different interfaces set next are the one thing that
    // could separate them.
    a.mode = b.mode = hop_mode::MULTIHOP;
    b.interface = "e1";
    EXPECT_TRUE(same_endpoints(a, b)) << "multihop packets do not say their interface";
    // The namespace separates peers even in multihop mode, where the interface did not.
    b.netns = "blue";
    EXPECT_FALSE(same_endpoints(a, b));
}

}  // namespace
}  // namespace lumo::agent
