/*
 * Checks the decision whether a raw IP frame received on a device would reach a UDP socket of the
 * namespace, and where its datagram lies. Builders make a valid, checksummed IPv4 or IPv6 packet,
 * and `delivered` runs it through `check_udp_delivery` against one fixed set of local addresses.
 * One table varies the addresses and the receiving device, the other damages a single aspect of a
 * good packet, so a wrong answer points to one rule.
 */
#include "platform/linux/frame_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace lumo::plat::linux_backend {
namespace {

constexpr int LO = 1, ETH = 2, OTHER = 3;

// The result is in network byte order, so its bytes in memory can be copied straight into a
// header. A malformed text fails the test but doesn't stop it.
uint32_t v4(const char *text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

in6_addr v6(const char *text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

// The namespace of the cases: lo with 127.0.0.1/8, an address and a prefix of its own; ETH and
// OTHER as two devices with addresses.
local_addresses namespace_addresses() {
    local_addresses a;
    a.loopback_ifindex = LO;
    a.v4 = {{v4("127.0.0.1"), 0, 8, LO},
            {v4("10.98.0.1"), 0, 32, LO},
            {v4("10.97.0.1"), 0, 24, LO},
            {v4("10.99.0.1"), v4("10.99.0.255"), 24, ETH},
            {v4("10.94.0.1"), v4("10.94.0.200"), 24, ETH},
            {v4("10.93.0.1"), 0, 31, ETH},
            {v4("10.96.0.1"), 0, 24, OTHER}};
    a.v6 = {{v6("::1"), LO},         {v6("fd00:98::1"), LO},    {v6("fd00:99::1"), ETH},
            {v6("fe80::99:1"), ETH}, {v6("fd00:96::1"), OTHER}, {v6("fe80::96:1"), OTHER}};
    return a;
}

// The Internet checksum of the concatenated parts, computed byte by byte.
uint16_t checksum(const std::vector<std::vector<uint8_t>> &parts) {
    // The parts are joined before they are paired into 16-bit words, so a part of odd length
    // doesn't shift the pairing of the bytes after it.
    std::vector<uint8_t> all;
    for (const auto &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    if (all.size() % 2 != 0) {
        // An odd total is padded with a zero byte for the sum only; the packet itself doesn't
        // grow.
        all.push_back(0);
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < all.size(); i += 2) {
        sum += static_cast<uint64_t>(all[i]) << 8 | all[i + 1];
    }
    // Carries are added back into the low 16 bits until none is left: 0x1ffff becomes 0xffff + 1 =
    // 0x10000, which needs a second round to become 1.
    while (sum >> 16 != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// Stores the low 16 bits of `v` in network byte order. There is no bounds check, so `b` must
// already hold at least `at + 2` bytes.
void put16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

std::vector<uint8_t> bytes_of(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    return {b, b + n};
}

// A UDP datagram to port 3784 with a 24-byte payload, checksummed.
std::vector<uint8_t> udp(const std::vector<uint8_t> &pseudo_addrs, uint16_t dport = 3784) {
    std::vector<uint8_t> u(8 + 24, 0x5a);
    put16(u, 0, 49152);
    put16(u, 2, dport);
    put16(u, 4, static_cast<uint32_t>(u.size()));
    // The checksum field has to be zero while the sum is taken.
    put16(u, 6, 0);
    // The end of the pseudo-header: a zero byte, the protocol and the UDP length. The same four
    // bytes serve IPv6, whose pseudo-header has a wider length field and more zeros, because zero
    // words don't change the sum.
    std::vector<uint8_t> pseudo_tail(4);
    pseudo_tail[1] = IPPROTO_UDP;
    put16(pseudo_tail, 2, static_cast<uint32_t>(u.size()));
    uint16_t c = checksum({pseudo_addrs, pseudo_tail, u});
    // A computed checksum of 0 is sent as 0xffff, since 0 in the field means that the sender made
    // no checksum. Both values are equal in one's complement arithmetic.
    put16(u, 6, c == 0 ? 0xffff : c);
    return u;
}

// An IPv4 packet (20-byte header plus `options` bytes) carrying that datagram.
std::vector<uint8_t> ipv4_packet(const char *src, const char *dst, size_t options = 0) {
    const uint32_t s = v4(src), d = v4(dst);
    std::vector<uint8_t> addrs = bytes_of(&s, 4);
    const std::vector<uint8_t> dst_bytes = bytes_of(&d, 4);
    addrs.insert(addrs.end(), dst_bytes.begin(), dst_bytes.end());
    std::vector<uint8_t> p(20 + options, 0);
    // The low four bits give the header length in 32-bit words, so `options` must be a multiple of
    // 4: none gives 0x45, and 4 bytes give 0x46.
    p[0] = static_cast<uint8_t>(0x40 | (20 + options) / 4);
    p[8] = 255;
    p[9] = IPPROTO_UDP;
    // Source and destination are adjacent in the header, so the 8 bytes already joined for the
    // pseudo-header fill both fields.
    std::memcpy(&p[12], addrs.data(), 8);
    const std::vector<uint8_t> u = udp(addrs);
    put16(p, 2, static_cast<uint32_t>(p.size() + u.size()));
    // At this point `p` is only the header, with its checksum field still zero and its total
    // length set. The datagram must be appended afterwards, because the IPv4 header checksum
    // doesn't cover it.
    put16(p, 10, checksum({p}));
    p.insert(p.end(), u.begin(), u.end());
    return p;
}

std::vector<uint8_t> ipv6_packet(const char *src, const char *dst) {
    const in6_addr s = v6(src), d = v6(dst);
    std::vector<uint8_t> addrs = bytes_of(&s, 16);
    const std::vector<uint8_t> dst_bytes = bytes_of(&d, 16);
    addrs.insert(addrs.end(), dst_bytes.begin(), dst_bytes.end());
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x60;
    p[6] = IPPROTO_UDP;
    p[7] = 255;
    std::memcpy(&p[8], addrs.data(), 32);
    const std::vector<uint8_t> u = udp(addrs);
    // Unlike the IPv4 total length, this field leaves out the 40-byte header, so it is 32 here.
    // IPv6 has no header checksum to fill in.
    put16(p, 4, static_cast<uint32_t>(u.size()));
    p.insert(p.end(), u.begin(), u.end());
    return p;
}

std::vector<uint8_t> packet(const char *src, const char *dst) {
    // The destination alone chooses the family, so the source must be of the same one or its
    // conversion fails.
    return std::strchr(dst, ':') != nullptr ? ipv6_packet(src, dst) : ipv4_packet(src, dst);
}

bool delivered(const std::vector<uint8_t> &p, int ifindex, bool csum_verified = false,
               udp_datagram *out = nullptr) {
    udp_datagram d{};
    const local_addresses addrs = namespace_addresses();
    // `d` is copied to `out` whatever the answer is, so callers should read it only after a true
    // result.
    bool ok = check_udp_delivery(addrs, p, ifindex, csum_verified, &d);
    if (out != nullptr) {
        *out = d;
    }
    return ok;
}

// One packet's addresses and the device it arrives on, with the expected answer.
struct address_case {
    const char *name;
    const char *src;
    const char *dst;
    int ifindex;
    bool delivered;
};

// The answers of the kernel's input path with default settings (the live parity test checks
// the same kinds of cases against a real namespace).
const address_case address_cases[] = {
    {"v4 peer to the device's address", "10.99.0.2", "10.99.0.1", ETH, true},
    {"v4 to another device's address", "10.99.0.2", "10.96.0.1", ETH, true},
    {"v4 to an address of lo", "10.99.0.2", "10.98.0.1", ETH, true},
    {"v4 into lo's prefix", "10.99.0.2", "10.97.0.77", ETH, true},
    {"v4 to an address nobody has", "10.99.0.2", "10.99.0.3", ETH, false},
    {"v4 to the network address", "10.99.0.2", "10.99.0.0", ETH, false},
    {"v4 to the subnet broadcast", "10.99.0.2", "10.99.0.255", ETH, true},
    {"v4 to another device's subnet broadcast", "10.99.0.2", "10.96.0.255", ETH, true},
    {"v4 to a configured broadcast", "10.99.0.2", "10.94.0.200", ETH, true},
    {"v4 to the subnet broadcast beside it", "10.99.0.2", "10.94.0.255", ETH, true},
    {"v4 to lo's subnet broadcast", "10.99.0.2", "10.97.0.255", ETH, true},
    {"v4 a /31 has no broadcast", "10.99.0.2", "10.93.0.0", ETH, false},
    {"v4 a /31's other end", "10.99.0.2", "10.93.0.1", ETH, true},
    {"v4 to the limited broadcast", "10.99.0.2", "255.255.255.255", ETH, true},
    {"v4 0.0.0.0 to the limited broadcast", "0.0.0.0", "255.255.255.255", ETH, true},
    {"v4 0.0.0.0 to the subnet broadcast", "0.0.0.0", "10.99.0.255", ETH, false},
    {"v4 0.0.0.0 to 0.0.0.0", "0.0.0.0", "0.0.0.0", ETH, true},
    {"v4 to 0.0.0.0", "10.99.0.2", "0.0.0.0", ETH, false},
    {"v4 to 127.0.0.1", "10.99.0.2", "127.0.0.1", ETH, false},
    {"v4 to 127.255.255.255", "10.99.0.2", "127.255.255.255", ETH, false},
    {"v4 to all hosts", "10.99.0.2", "224.0.0.1", ETH, false},
    {"v4 source is the device's address", "10.99.0.1", "10.99.0.1", ETH, false},
    {"v4 source is another device's address", "10.96.0.1", "10.99.0.1", ETH, false},
    {"v4 source is lo's address", "10.98.0.1", "10.99.0.1", ETH, false},
    {"v4 source in lo's prefix", "10.97.0.9", "10.99.0.1", ETH, true},
    {"v4 source a subnet broadcast", "10.99.0.255", "10.99.0.1", ETH, true},
    {"v4 source multicast", "224.0.0.5", "10.99.0.1", ETH, false},
    {"v4 source limited broadcast", "255.255.255.255", "10.99.0.1", ETH, false},
    {"v4 source class E", "240.0.0.1", "10.99.0.1", ETH, true},
    {"v4 source 127.0.0.1", "127.0.0.1", "10.99.0.1", ETH, false},
    {"v4 source in 127/8", "127.1.2.3", "10.99.0.1", ETH, false},
    {"v4 source 0.0.0.0", "0.0.0.0", "10.99.0.1", ETH, false},
    {"v4 source in 0/8", "0.1.2.3", "10.99.0.1", ETH, true},
    {"v4 own source to the limited broadcast", "10.99.0.1", "255.255.255.255", ETH, false},
    {"v4 own source to the subnet broadcast", "10.99.0.1", "10.99.0.255", ETH, false},
    {"v4 on lo: 127.0.0.1 to itself", "127.0.0.1", "127.0.0.1", LO, true},
    {"v4 on lo: to 127.0.0.2", "127.0.0.1", "127.0.0.2", LO, true},
    {"v4 on lo: the device's address to itself", "10.99.0.1", "10.99.0.1", LO, true},
    {"v4 on lo: to an address nobody has", "10.99.0.1", "10.99.0.3", LO, false},
    {"v6 peer to the device's address", "fd00:99::2", "fd00:99::1", ETH, true},
    {"v6 to another device's address", "fd00:99::2", "fd00:96::1", ETH, true},
    {"v6 to lo's address", "fd00:99::2", "fd00:98::1", ETH, true},
    {"v6 into lo's prefix", "fd00:99::2", "fd00:98::7", ETH, false},
    {"v6 to an address nobody has", "fd00:99::2", "fd00:99::3", ETH, false},
    {"v6 link-local to the device's", "fe80::99:2", "fe80::99:1", ETH, true},
    {"v6 link-local to another device's", "fe80::99:2", "fe80::96:1", ETH, false},
    {"v6 to ::1", "fd00:99::2", "::1", ETH, false},
    {"v6 to ::", "fd00:99::2", "::", ETH, false},
    {"v6 to a v4-mapped address", "fd00:99::2", "::ffff:10.99.0.1", ETH, false},
    {"v6 to all nodes", "fe80::99:2", "ff02::1", ETH, true},
    {"v6 to the device's solicited-node group", "fe80::99:2", "ff02::1:ff99:1", ETH, true},
    {"v6 to another device's solicited-node group", "fe80::99:2", "ff02::1:ff96:1", ETH, false},
    {"v6 to interface-local all nodes", "fe80::99:2", "ff01::1", ETH, false},
    {"v6 to all routers", "fe80::99:2", "ff02::2", ETH, false},
    {"v6 to scope 0", "fe80::99:2", "ff00::1", ETH, false},
    {"v6 to a group nobody joined", "fd00:99::2", "ff0e::1234", ETH, false},
    {"v6 source the device's address", "fd00:99::1", "fd00:99::1", ETH, true},
    {"v6 source multicast", "ff02::5", "fd00:99::1", ETH, false},
    {"v6 source ::1", "::1", "fd00:99::1", ETH, false},
    {"v6 source ::", "::", "fd00:99::1", ETH, true},
    {"v6 source v4-mapped", "::ffff:10.99.0.2", "fd00:99::1", ETH, true},
    {"v6 on lo: ::1 to itself", "::1", "::1", LO, true},
    {"v6 on lo: to another device's link-local", "fe80::99:1", "fe80::96:1", LO, true},
    {"v6 on lo: to an address nobody has", "::1", "fd00:99::3", LO, false},
};

TEST(FrameCheck, SourcesAndDestinationsAsTheKernelsInputPath) {
    for (const address_case &c : address_cases) {
        EXPECT_EQ(delivered(packet(c.src, c.dst), c.ifindex), c.delivered) << c.name;
    }
}

TEST(FrameCheck, ReportsWhereTheDatagramLies) {
    udp_datagram d{};
    auto p = ipv4_packet("10.99.0.2", "10.99.0.1", 4);
    // Option value 1 is a one-byte no-operation, so the four bytes fill the enlarged header with
    // valid options.
    p[20] = 1;  // four NOPs of options
    p[21] = p[22] = p[23] = 1;
    put16(p, 10, 0);
    // Only the 24 header bytes are summed. The UDP checksum stays right, because its pseudo-header
    // doesn't include IP options.
    put16(p, 10, checksum({{p.begin(), p.begin() + 24}}));
    ASSERT_TRUE(delivered(p, ETH, false, &d));
    EXPECT_EQ(d.ip_header_len, 24u);
    EXPECT_EQ(d.udp_len, 32u);
    EXPECT_EQ(d.dport, 3784);
    ASSERT_TRUE(delivered(ipv6_packet("fd00:99::2", "fd00:99::1"), ETH, false, &d));
    EXPECT_EQ(d.ip_header_len, 40u);
    EXPECT_EQ(d.udp_len, 32u);
    // Link-layer padding after the datagram is not part of it.
    auto padded = ipv4_packet("10.99.0.2", "10.99.0.1");
    // The IPv4 total length still says 52 while the frame is now 66 bytes, so the end of the
    // datagram has to come from the header and not from the frame size.
    padded.resize(padded.size() + 14, 0);
    ASSERT_TRUE(delivered(padded, ETH, false, &d));
    EXPECT_EQ(d.udp_len, 32u);
}

// `mutate` changes a fresh valid packet in place; as a plain function pointer it takes only
// lambdas without captures. `csum_verified` stands for a UDP checksum the kernel has already
// checked.
struct header_case {
    const char *name;
    void (*mutate)(std::vector<uint8_t> &);
    bool v6;
    bool csum_verified;
    bool delivered;
};

// The IPv4 header checksum, made right again after a change of the header.
void redo_ipv4_header_checksum(std::vector<uint8_t> &p) {
    put16(p, 10, 0);
    // The length comes from the packet's own first byte, so a mutation of it must be made first,
    // and the packet must hold that many bytes: 0x45 covers 20, 0x44 covers 16.
    put16(p, 10, checksum({{p.begin(), p.begin() + static_cast<std::ptrdiff_t>(p[0] & 0x0f) * 4}}));
}

// UDP starts at byte 20 in the IPv4 packets and at 40 in the IPv6 ones, which puts its checksum at
// 26 and 46. A zero checksum is accepted over IPv4 but refused over IPv6, even when marked as
// verified. The UDP length cases set `csum_verified`, so that the checksum they made stale can't
// be the reason for the refusal.
const header_case header_cases[] = {
    {"v4 unchanged", [](std::vector<uint8_t> &) {}, false, false, true},
    {"v4 bad header checksum", [](std::vector<uint8_t> &p) { p[10] ^= 1; }, false, false, false},
    {"v4 header length 16",
     [](std::vector<uint8_t> &p) {
         // Four words make 16 bytes, below the minimum of 20. The checksum is redone over those
         // 16, which leaves the length as the only fault.
         p[0] = 0x44;
         redo_ipv4_header_checksum(p);
     },
     false, false, false},
    {"v4 header longer than the frame",
     [](std::vector<uint8_t> &p) {
         // Fifteen words claim a 60-byte header in a frame of 52. The checksum isn't redone, since
         // the helper would read past the end of the packet.
         p[0] = 0x4f;
         p.resize(52);
     },
     false, false, false},
    {"v4 total length beyond the frame",
     [](std::vector<uint8_t> &p) {
         // The header now claims 53 bytes in a frame of 52.
         put16(p, 2, static_cast<uint32_t>(p.size() + 1));
         redo_ipv4_header_checksum(p);
     },
     false, false, false},
    {"v4 total length below the header",
     [](std::vector<uint8_t> &p) {
         put16(p, 2, 19);
         redo_ipv4_header_checksum(p);
     },
     false, false, false},
    {"v4 not UDP",
     [](std::vector<uint8_t> &p) {
         p[9] = IPPROTO_TCP;
         redo_ipv4_header_checksum(p);
     },
     false, false, false},
    {"v4 first fragment",
     [](std::vector<uint8_t> &p) {
         // This sets the more-fragments flag with offset 0. A first fragment holds the whole UDP
         // header but not the whole datagram.
         p[6] = 0x20;
         redo_ipv4_header_checksum(p);
     },
     false, false, false},
    {"v4 later fragment",
     [](std::vector<uint8_t> &p) {
         // Fragment offset 1 stands for 8 bytes, so what follows the IP header would not be a UDP
         // header.
         p[7] = 0x01;
         redo_ipv4_header_checksum(p);
     },
     false, false, false},
    {"v4 don't fragment",
     [](std::vector<uint8_t> &p) {
         // The don't-fragment bit shares its byte with the fragment fields, so the check must mask
         // it out: this packet is whole and must be delivered.
         p[6] = 0x40;
         redo_ipv4_header_checksum(p);
     },
     false, false, true},
    {"v4 version 5",
     [](std::vector<uint8_t> &p) {
         // The header length nibble stays at a valid 5, so only the version is wrong.
         p[0] = 0x55;
         redo_ipv4_header_checksum(p);
     },
     false, false, false},
    {"v4 19 bytes", [](std::vector<uint8_t> &p) { p.resize(19); }, false, false, false},
    {"v4 bad UDP checksum", [](std::vector<uint8_t> &p) { p[27] ^= 1; }, false, false, false},
    {"v4 bad UDP checksum, verified by the kernel", [](std::vector<uint8_t> &p) { p[27] ^= 1; },
     false, true, true},
    {"v4 no UDP checksum", [](std::vector<uint8_t> &p) { put16(p, 26, 0); }, false, false, true},
    {"v4 UDP length 7", [](std::vector<uint8_t> &p) { put16(p, 24, 7); }, false, true, false},
    {"v4 UDP length beyond the IP payload", [](std::vector<uint8_t> &p) { put16(p, 24, 33); },
     false, true, false},
    {"v4 IP payload shorter than a UDP header",
     [](std::vector<uint8_t> &p) {
         // A total of 27 leaves 7 bytes after the 20-byte header, one short of a UDP header,
         // although the frame itself holds more.
         put16(p, 2, 27);
         redo_ipv4_header_checksum(p);
     },
     false, true, false},
    {"v6 unchanged", [](std::vector<uint8_t> &) {}, true, false, true},
    {"v6 not UDP", [](std::vector<uint8_t> &p) { p[6] = 0; }, true, false, false},
    {"v6 payload beyond the frame", [](std::vector<uint8_t> &p) { put16(p, 4, 33); }, true, false,
     false},
    {"v6 39 bytes", [](std::vector<uint8_t> &p) { p.resize(39); }, true, false, false},
    {"v6 version 4 in an IPv6 frame", [](std::vector<uint8_t> &p) { p[0] = 0x40; }, true, false,
     false},
    {"v6 no UDP checksum", [](std::vector<uint8_t> &p) { put16(p, 46, 0); }, true, true, false},
    {"v6 bad UDP checksum", [](std::vector<uint8_t> &p) { p[47] ^= 1; }, true, false, false},
    {"v6 bad UDP checksum, verified by the kernel", [](std::vector<uint8_t> &p) { p[47] ^= 1; },
     true, true, true},
    {"empty", [](std::vector<uint8_t> &p) { p.clear(); }, false, true, false},
};

TEST(FrameCheck, HeadersAsTheKernelChecksThem) {
    for (const header_case &c : header_cases) {
        std::vector<uint8_t> p =
            c.v6 ? ipv6_packet("fd00:99::2", "fd00:99::1") : ipv4_packet("10.99.0.2", "10.99.0.1");
        c.mutate(p);
        // A copy of exactly the bytes, so that a read past them is caught by the sanitizers.
        std::vector<uint8_t> exact(p);
        exact.shrink_to_fit();
        // The receiving device and addresses stay the same for the whole table, and the unchanged
        // packets in it are delivered, so a refusal comes from the mutation.
        EXPECT_EQ(delivered(exact, ETH, c.csum_verified), c.delivered) << c.name;
    }
}

}  // namespace
}  // namespace lumo::plat::linux_backend
