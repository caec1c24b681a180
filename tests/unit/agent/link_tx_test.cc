// Link-level transmission: the rule from the kernel's facts to a frame or the IP-level packet,
// and the parsers of the rtnetlink messages the facts come from, hostile ones included.
#include "agent/link_tx.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace lumo::agent {
namespace {

// Checks the choice between a link-level frame and the IP-level packet, and the rtnetlink parsing
// that supplies the facts for it, on values built in memory. The rule cases start from facts that
// allow a frame and alter at most one of them. The parser cases use msg_builder to lay out
// messages, some then damaged in a length, a family or a size. Before a parse that must fail, the
// output is given a marker value, so that a refusal which still writes to it is noticed.
constexpr mac_address DEV_MAC = {0x02, 0, 0, 0, 0, 0x01};
// In both addresses the first octet 0x02 sets the locally administered bit and leaves the
// multicast bit clear, so they are valid unicast addresses.
constexpr mac_address PEER_MAC = {0x02, 0, 0, 0, 0, 0x02};

// The starting point for the rule's cases: a direct unicast route, a running Ethernet device and a
// reachable neighbour. The index 5 appears in the route, the device and the neighbour and has to
// agree in all three; the cases that change one of them to 6 expect a refusal.
path_facts connected() {
    path_facts f;
    f.has_route = true;
    f.route = {RTN_UNICAST, false, false, 5};
    f.has_device = true;
    f.device = {5, ARPHRD_ETHER, IFF_UP | IFF_RUNNING, true, DEV_MAC};
    f.has_neigh = true;
    f.neigh.ifindex = 5;
    f.neigh.state = NUD_REACHABLE;
    f.neigh.has_mac = true;
    f.neigh.mac = PEER_MAC;
    return f;
}

TEST(LinkTx, TheRuleSendsLinkLevelOnlyOnAConnectedEthernetWithAValidNeighbour) {
    struct Case {
        const char *what;
        // Applied to a fresh copy of connected(); an empty lambda leaves the facts as they are,
        // for cases that vary only the two arguments below.
        std::function<void(path_facts &)> change;
        bool allowed;
        // The interface set for the peer, 0 for none. With the route leaving by 5, a value of 5
        // agrees and 7 forbids link-level sending.
        uint32_t configured;
        bool link_level;
    };
    // The neighbour states fall into two groups. Reachable, stale, delay, probe, permanent and
    // noarp count as valid, since the kernel itself still sends to the address of such an entry;
    // incomplete, failed and 0 do not. So a stale entry keeps link-level sending on, and only the
    // loss of the address ends it.
    const Case cases[] = {
        {"connected, reachable", [](path_facts &) {}, true, 0, true},
        {"not allowed (option off, not single-hop or not Up)", [](path_facts &) {}, false, 0,
         false},
        {"the configured interface is the route's", [](path_facts &) {}, true, 5, true},
        {"the route leaves by another interface than the configured one", [](path_facts &) {}, true,
         7, false},
        {"no route", [](path_facts &f) { f.has_route = false; }, true, 0, false},
        {"through a gateway", [](path_facts &f) { f.route.gateway = true; }, true, 0, false},
        {"multipath", [](path_facts &f) { f.route.multipath = true; }, true, 0, false},
        {"a local address", [](path_facts &f) { f.route.type = RTN_LOCAL; }, true, 0, false},
        {"unreachable", [](path_facts &f) { f.route.type = RTN_UNREACHABLE; }, true, 0, false},
        {"no output device", [](path_facts &f) { f.route.oif = 0; }, true, 0, false},
        {"device unknown", [](path_facts &f) { f.has_device = false; }, true, 0, false},
        {"facts of another device", [](path_facts &f) { f.device.ifindex = 6; }, true, 0, false},
        {"not Ethernet", [](path_facts &f) { f.device.type = ARPHRD_NONE; }, true, 0, false},
        {"device down", [](path_facts &f) { f.device.flags = IFF_RUNNING; }, true, 0, false},
        {"no carrier", [](path_facts &f) { f.device.flags = IFF_UP; }, true, 0, false},
        {"device without address", [](path_facts &f) { f.device.has_mac = false; }, true, 0, false},
        {"no neighbour entry", [](path_facts &f) { f.has_neigh = false; }, true, 0, false},
        {"entry of another device", [](path_facts &f) { f.neigh.ifindex = 6; }, true, 0, false},
        {"entry without address", [](path_facts &f) { f.neigh.has_mac = false; }, true, 0, false},
        {"stale", [](path_facts &f) { f.neigh.state = NUD_STALE; }, true, 0, true},
        {"delay", [](path_facts &f) { f.neigh.state = NUD_DELAY; }, true, 0, true},
        {"probe", [](path_facts &f) { f.neigh.state = NUD_PROBE; }, true, 0, true},
        {"permanent", [](path_facts &f) { f.neigh.state = NUD_PERMANENT; }, true, 0, true},
        {"noarp", [](path_facts &f) { f.neigh.state = NUD_NOARP; }, true, 0, true},
        {"incomplete", [](path_facts &f) { f.neigh.state = NUD_INCOMPLETE; }, true, 0, false},
        {"failed", [](path_facts &f) { f.neigh.state = NUD_FAILED; }, true, 0, false},
        {"deleted (no state)", [](path_facts &f) { f.neigh.state = 0; }, true, 0, false},
    };
    for (const Case &c : cases) {
        // Built anew for every case, so that changes do not add up from one row to the next.
        path_facts f = connected();
        c.change(f);
        const link_tx t = decide_link_tx(c.allowed, c.configured, f);
        EXPECT_EQ(t.link_level(), c.link_level) << c.what;
        if (c.link_level) {
            // The whole value is compared: the route's device, then the device's own address as
            // source and the neighbour's as destination. Swapped addresses would fail here.
            EXPECT_EQ(t, (link_tx{5, DEV_MAC, PEER_MAC})) << c.what;
        } else {
            // A refusal must equal the default value in full, with no interface or address left
            // over from the facts.
            EXPECT_EQ(t, link_tx{}) << c.what;
        }
    }
}

// A message as the kernel writes one: header, fixed part, attributes.
struct msg_builder {
    // Starts with the netlink header. Its length field is brought up to date whenever the builder
    // grows the message, but not when a test resizes this vector itself.
    std::vector<uint8_t> bytes;
    // Zero-fills header and fixed part, so padding bytes are 0. With the 12-byte rtmsg or ndmsg a
    // message starts at 16 + 12 = 28 bytes, with the 16-byte ifinfomsg at 32.
    template <class T>
    msg_builder(uint16_t type, const T &fixed) {
        bytes.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(T)), 0);
        std::memcpy(bytes.data() + NLMSG_HDRLEN, &fixed, sizeof fixed);
        header(type);
    }
    // rta_len counts the attribute's header and data but not the padding, while the buffer grows
    // by the padded size. A 6-byte MAC address gives rta_len 4 + 6 = 10 and takes 12 bytes, which
    // keeps the next attribute aligned to 4.
    msg_builder &attr(uint16_t type, const void *data, size_t len) {
        rtattr a{};
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        a.rta_type = type;
        const size_t at = bytes.size();
        bytes.resize(at + RTA_SPACE(len), 0);
        std::memcpy(bytes.data() + at, &a, sizeof a);
        if (len != 0)
            std::memcpy(bytes.data() + at + RTA_LENGTH(0), data, len);
        // Writes the header again because the message has grown. type_ is the message's type; the
        // parameter type is the attribute's.
        return header(type_);
    }
    msg_builder &header(uint16_t type) {
        type_ = type;
        nlmsghdr h{};
        h.nlmsg_len = static_cast<uint32_t>(bytes.size());
        h.nlmsg_type = type;
        std::memcpy(bytes.data(), &h, sizeof h);
        return *this;
    }
    // Overwrites the length of the last attribute (at `at` from its end).
    msg_builder &last_attr_len(size_t at, uint16_t len) {
        // rta_len is the first field of the attribute, so `at` must be its full padded size: 8 for
        // 4 bytes of data, 12 for a MAC address.
        std::memcpy(bytes.data() + bytes.size() - at, &len, sizeof len);
        return *this;
    }
    // Kept so that attr can rewrite the header without being told the message type again.
    uint16_t type_ = 0;
};

// Also serves as any 4 bytes of data where the content does not matter, such as the multipath
// attribute and a link-layer address of the wrong size.
const uint8_t V4_PEER[4] = {10, 0, 0, 2};
const uint8_t V6_PEER[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

TEST(LinkTx, RouteRepliesGiveTypeGatewayAndDevice) {
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_type = RTN_UNICAST;
    const uint32_t oif = 9;
    route_fact r;
    // The builder is a temporary that lives until the end of the full expression, so its bytes are
    // still there while the parser reads them.
    ASSERT_EQ(parse_route_msg(msg_builder(RTM_NEWROUTE, rt).attr(RTA_OIF, &oif, 4).bytes, &r), 0);
    EXPECT_EQ(r.oif, 9u);
    EXPECT_FALSE(r.gateway);
    EXPECT_EQ(r.type, RTN_UNICAST);
    ASSERT_EQ(parse_route_msg(msg_builder(RTM_NEWROUTE, rt)
                                  .attr(RTA_OIF, &oif, 4)
                                  .attr(RTA_GATEWAY, V4_PEER, 4)
                                  .bytes,
                              &r),
              0);
    EXPECT_TRUE(r.gateway);
    // These 4 bytes are too few for a next-hop record, and the message is still accepted: the
    // presence of the attribute is what marks the route as multipath.
    ASSERT_EQ(
        parse_route_msg(msg_builder(RTM_NEWROUTE, rt).attr(RTA_MULTIPATH, V4_PEER, 4).bytes, &r),
        0);
    EXPECT_TRUE(r.multipath);
}

TEST(LinkTx, MalformedMessagesAreRefusedAndChangeNothing) {
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    // A prefix of 24 bits calls for a destination address. Messages built from rt without RTA_DST
    // are therefore incomplete for parse_route_prefix, though not for parse_route_msg.
    rt.rtm_dst_len = 24;
    const uint32_t oif = 9;
    ndmsg nd{};
    nd.ndm_family = AF_INET;
    nd.ndm_ifindex = 3;
    ifinfomsg ifi{};
    ifi.ifi_index = 3;
    msg_builder past_end = msg_builder(RTM_NEWROUTE, rt).attr(RTA_OIF, &oif, 4);
    past_end.last_attr_len(8, 12);  // runs 4 bytes past the message
    msg_builder too_short_attr = msg_builder(RTM_NEWROUTE, rt).attr(RTA_OIF, &oif, 4);
    // An attribute's header alone takes 4 bytes, so a length of 3 cannot be true.
    too_short_attr.last_attr_len(8, 3);
    msg_builder longer_than_buffer = msg_builder(RTM_NEWROUTE, rt).attr(RTA_OIF, &oif, 4);
    // The header still claims 28 + 8 = 36 bytes while the buffer now holds 34.
    longer_than_buffer.bytes.resize(longer_than_buffer.bytes.size() - 2);
    // The length in this header is true, 16 + 4 = 20 bytes, but the fixed part of a route message
    // needs 12 bytes after the header and has only 4.
    std::vector<uint8_t> header_only(NLMSG_HDRLEN + 4, 0);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(header_only.size());
    h.nlmsg_type = RTM_NEWROUTE;
    std::memcpy(header_only.data(), &h, sizeof h);

    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    const Case routes[] = {
        {"an attribute past the message", past_end.bytes},
        {"an attribute shorter than its header", too_short_attr.bytes},
        {"a message longer than what was read", longer_than_buffer.bytes},
        {"a fixed part cut short", header_only},
        {"an output device of 2 bytes", msg_builder(RTM_NEWROUTE, rt).attr(RTA_OIF, &oif, 2).bytes},
        {"another message type", msg_builder(RTM_NEWNEIGH, rt).bytes},
        {"nothing", {}},
    };
    for (const Case &c : routes) {
        // The marker 77 differs from the 9 in the messages, so a parser that stores the device
        // before it finds the fault is caught.
        route_fact r{42, true, true, 77};
        EXPECT_EQ(parse_route_msg(c.bytes, &r), -EBADMSG) << c.what;
        EXPECT_EQ(r.oif, 77u) << c.what;
        route_prefix p;
        p.len = 99;
        // The same messages go through the second route parser. For some of them, such as the one
        // with a 2-byte device index, the missing destination address is already enough for a
        // refusal here.
        EXPECT_EQ(parse_route_prefix(c.bytes, &p), -EBADMSG) << c.what;
        EXPECT_EQ(p.len, 99) << c.what;
    }
    rtmsg wide = rt;
    // One more than the 32 bits an IPv4 address has; the address itself is present and of the
    // right size.
    wide.rtm_dst_len = 33;
    rtmsg mpls = rt;
    mpls.rtm_family = AF_MPLS;
    const Case prefixes[] = {
        {"a prefix without its address", msg_builder(RTM_NEWROUTE, rt).bytes},
        {"an IPv4 prefix of 33 bits",
         msg_builder(RTM_NEWROUTE, wide).attr(RTA_DST, V4_PEER, 4).bytes},
        {"an IPv4 prefix with 16 address bytes",
         msg_builder(RTM_NEWROUTE, rt).attr(RTA_DST, V6_PEER, 16).bytes},
        {"another family", msg_builder(RTM_NEWROUTE, mpls).attr(RTA_DST, V4_PEER, 4).bytes},
    };
    for (const Case &c : prefixes) {
        route_prefix p;
        p.len = 99;
        EXPECT_EQ(parse_route_prefix(c.bytes, &p), -EBADMSG) << c.what;
        EXPECT_EQ(p.len, 99) << c.what;
    }
    ndmsg unspec = nd;
    unspec.ndm_family = AF_UNSPEC;
    ndmsg no_dev = nd;
    no_dev.ndm_ifindex = 0;
    // In the last row the fixed part is a proper ndmsg, and rtmsg has the same size of 12 bytes,
    // so only the message type tells the parser that this is not a neighbour.
    const Case neighbours[] = {
        {"an IPv4 entry with 16 address bytes",
         msg_builder(RTM_NEWNEIGH, nd).attr(NDA_DST, V6_PEER, 16).bytes},
        {"another family", msg_builder(RTM_NEWNEIGH, unspec).attr(NDA_DST, V4_PEER, 4).bytes},
        {"no device", msg_builder(RTM_NEWNEIGH, no_dev).attr(NDA_DST, V4_PEER, 4).bytes},
        {"a route message", msg_builder(RTM_NEWROUTE, nd).attr(NDA_DST, V4_PEER, 4).bytes},
    };
    for (const Case &c : neighbours) {
        neigh_fact n;
        n.ifindex = 77;
        EXPECT_EQ(parse_neigh_msg(c.bytes, &n), -EBADMSG) << c.what;
        EXPECT_EQ(n.ifindex, 77u) << c.what;
    }
    ifinfomsg no_index = ifi;
    no_index.ifi_index = 0;
    msg_builder link_past_end =
        msg_builder(RTM_NEWLINK, ifi).attr(IFLA_ADDRESS, PEER_MAC.data(), 6);
    // The attribute holds 6 bytes of data and takes 12 with header and padding, so 12 from the end
    // is its start; it then claims 200 bytes.
    link_past_end.last_attr_len(12, 200);
    const Case devices[] = {
        {"no index", msg_builder(RTM_NEWLINK, no_index).bytes},
        {"an attribute past the message", link_past_end.bytes},
    };
    for (const Case &c : devices) {
        device_fact d;
        d.ifindex = 77;
        EXPECT_EQ(parse_device_msg(c.bytes, &d), -EBADMSG) << c.what;
        EXPECT_EQ(d.ifindex, 77u) << c.what;
    }
}

TEST(LinkTx, NeighbourAndDeviceMessagesGiveAddressesOfEthernetSizeOnly) {
    ndmsg nd{};
    nd.ndm_family = AF_INET6;
    nd.ndm_ifindex = 4;
    nd.ndm_state = NUD_STALE;
    neigh_fact n;
    ASSERT_EQ(parse_neigh_msg(msg_builder(RTM_NEWNEIGH, nd)
                                  .attr(NDA_DST, V6_PEER, 16)
                                  .attr(NDA_LLADDR, PEER_MAC.data(), 6)
                                  .bytes,
                              &n),
              0);
    EXPECT_EQ(n.ifindex, 4u);
    // The first operand guards the others: the address is compared only when the message had one.
    EXPECT_TRUE(n.has_dst && n.dst.v6 && std::memcmp(n.dst.bytes.data(), V6_PEER, 16) == 0);
    EXPECT_EQ(n.state, NUD_STALE);
    EXPECT_TRUE(n.has_mac && n.mac == PEER_MAC);
    // Deleted: whatever state the message names, the entry is no longer valid.
    ASSERT_EQ(parse_neigh_msg(msg_builder(RTM_DELNEIGH, nd).attr(NDA_DST, V6_PEER, 16).bytes, &n),
              0);
    // nd still says NUD_STALE, so the 0 comes from the message type RTM_DELNEIGH.
    EXPECT_EQ(n.state, 0);
    // n still held the address from the first message, so this also shows that a parse clears what
    // its message does not carry.
    EXPECT_FALSE(n.has_mac);
    // A tunnel's neighbour has an IPv4 address as its link-layer address: no MAC address.
    ASSERT_EQ(parse_neigh_msg(msg_builder(RTM_NEWNEIGH, nd)
                                  .attr(NDA_DST, V6_PEER, 16)
                                  .attr(NDA_LLADDR, V4_PEER, 4)
                                  .bytes,
                              &n),
              0);
    // An address of another size is left out and the message still accepted, whereas a destination
    // address of the wrong size refuses the whole message.
    EXPECT_FALSE(n.has_mac);

    ifinfomsg ifi{};
    ifi.ifi_index = 4;
    ifi.ifi_type = ARPHRD_ETHER;
    ifi.ifi_flags = IFF_UP | IFF_RUNNING;
    device_fact d;
    // The name takes 4 + 3 = 7 bytes and is padded to 8. The parser has to step over it by the
    // padded size to find the address that follows.
    ASSERT_EQ(parse_device_msg(msg_builder(RTM_NEWLINK, ifi)
                                   .attr(IFLA_IFNAME, "vd", 3)
                                   .attr(IFLA_ADDRESS, DEV_MAC.data(), 6)
                                   .bytes,
                               &d),
              0);
    EXPECT_EQ(d.ifindex, 4u);
    EXPECT_EQ(d.type, ARPHRD_ETHER);
    EXPECT_EQ(d.flags, unsigned{IFF_UP | IFF_RUNNING});
    EXPECT_TRUE(d.has_mac && d.mac == DEV_MAC);
    ASSERT_EQ(
        parse_device_msg(msg_builder(RTM_NEWLINK, ifi).attr(IFLA_ADDRESS, V6_PEER, 16).bytes, &d),
        0);
    // Cleared again after the previous message had set it: 16 bytes are not an Ethernet address.
    EXPECT_FALSE(d.has_mac);
}

// Only the first four bytes are set, in network order. v6 keeps its default, which the cases below
// take to mean IPv4.
client::ip_address v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    client::ip_address x;
    x.bytes[0] = a;
    x.bytes[1] = b;
    x.bytes[2] = c;
    x.bytes[3] = d;
    return x;
}

TEST(LinkTx, RouteChangesConcernThePeersInsideTheirPrefix) {
    struct Case {
        const char *what;
        uint8_t family;
        uint8_t len;
        // Null leaves the destination attribute out, which is how a default route appears.
        const uint8_t *dst;
        client::ip_address peer;
        bool covers;
    };
    client::ip_address v6_peer;
    v6_peer.v6 = true;
    std::memcpy(v6_peer.bytes.data(), V6_PEER, 16);
    const uint8_t net24[4] = {10, 0, 0, 0};
    const uint8_t net31[4] = {10, 0, 0, 2};
    // The remaining bytes are zero, giving fd00::/8, which contains the peer fd00::2.
    const uint8_t v6_net[16] = {0xfd};
    const Case cases[] = {
        {"the peer's /24", AF_INET, 24, net24, v4(10, 0, 0, 2), true},
        {"another /24", AF_INET, 24, net24, v4(10, 0, 1, 2), false},
        {"a /31 with the peer", AF_INET, 31, net31, v4(10, 0, 0, 3), true},
        {"a /31 without it", AF_INET, 31, net31, v4(10, 0, 0, 4), false},
        {"the default route", AF_INET, 0, nullptr, v4(192, 0, 2, 1), true},
        {"an IPv6 /8", AF_INET6, 8, v6_net, v6_peer, true},
        {"an IPv6 route, an IPv4 peer", AF_INET6, 0, nullptr, v4(10, 0, 0, 2), false},
    };
    for (const Case &c : cases) {
        rtmsg rt{};
        rt.rtm_family = c.family;
        rt.rtm_dst_len = c.len;
        // A removed route matters to the peers as much as a new one, so the prefix parser has to
        // take this type too.
        msg_builder m(RTM_DELROUTE, rt);
        if (c.dst != nullptr)
            m.attr(RTA_DST, c.dst, c.family == AF_INET6 ? 16 : 4);
        route_prefix p;
        // With length 0 and no destination this must succeed, while a 24-bit prefix without its
        // address is refused in the test above.
        ASSERT_EQ(parse_route_prefix(m.bytes, &p), 0) << c.what;
        EXPECT_EQ(prefix_covers(p, c.peer), c.covers) << c.what;
    }
}

TEST(LinkTx, ADatagramYieldsItsWellFormedChangesAndStopsAtATruncatedOne) {
    ndmsg nd{};
    nd.ndm_family = AF_INET;
    nd.ndm_ifindex = 3;
    nd.ndm_state = NUD_REACHABLE;
    ndmsg bad = nd;
    // Makes the content wrong but leaves the lengths right, so the walk can skip this message and
    // go on to the next.
    bad.ndm_family = AF_UNSPEC;
    ifinfomsg ifi{};
    ifi.ifi_index = 8;
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    std::vector<uint8_t> datagram;
    for (const auto &m : {msg_builder(RTM_NEWNEIGH, nd).attr(NDA_DST, V4_PEER, 4).bytes,
                          msg_builder(RTM_NEWNEIGH, bad).attr(NDA_DST, V4_PEER, 4).bytes,
                          msg_builder(RTM_DELLINK, ifi).bytes, msg_builder(RTM_NEWROUTE, rt).bytes,
                          msg_builder(RTM_NEWNEIGH, nd).attr(NDA_DST, V4_PEER, 4).bytes})
        datagram.insert(datagram.end(), m.begin(), m.end());
    // The five messages take 36 + 36 + 32 + 28 + 36 = 168 bytes. After the cut the last one still
    // claims 36 bytes but has 33 left.
    datagram.resize(datagram.size() - 3);  // the last message is cut short
    rtnl_changes c;
    collect_changes(datagram, &c);
    // Neither the skipped message nor the truncated one may set this.
    EXPECT_FALSE(c.everything);
    // Three neighbour messages went in: one is counted, the one with the wrong family is skipped
    // and the truncated one is not read.
    ASSERT_EQ(c.neighbours.size(), 1u);
    EXPECT_EQ(c.neighbours[0].ifindex, 3u);
    EXPECT_EQ(c.devices, std::vector<uint32_t>{8});
    ASSERT_EQ(c.routes.size(), 1u);
    // The route message has no destination and length 0, so it is reported as a change of the
    // default route, which covers every IPv4 peer.
    EXPECT_EQ(c.routes[0].len, 0);
}

}  // namespace
}  // namespace lumo::agent
