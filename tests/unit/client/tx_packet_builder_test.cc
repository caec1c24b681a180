// The transmit packet builders: the bytes they lay out, checked field by field and with
// checksums computed here, and the parameters they refuse.
#include "client/tx_packet_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace lumo::client {
namespace {

// The tests start from the valid parameters of base(), change what a case is about, run a builder
// and read the result at fixed offsets. be16 and be32 read network-order fields, while fold, sum16
// and udp_ok recompute checksums independently of the builder, so an error there cannot hide
// itself. One group inspects the bare packet, another the set-packet payload, in which a message
// struct precedes the same kind of packet. The refusal cases run through one parameterised test
// that applies a single change to base() and expects -EINVAL and an empty payload.
uint32_t be16(const uint8_t *p) {
    return uint32_t{p[0]} << 8 | p[1];
}
// be16 already returns 32 bits, so the shift loses nothing: 01 02 03 04 becomes 0x0102 << 16 |
// 0x0304.
uint32_t be32(const uint8_t *p) {
    return be16(p) << 16 | be16(p + 2);
}

// Adds the carries back into the low 16 bits. It loops because that addition can carry again:
// 0x1FFFF gives 0x10000, then 1.
uint32_t fold(uint64_t sum) {
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint32_t>(sum);
}

// Sums big-endian 16-bit words. An odd last byte counts as the high half, as if a zero followed:
// 12 34 56 gives 0x1234 + 0x5600 = 0x6834.
uint64_t sum16(const uint8_t *p, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        sum += (i % 2 == 0) ? uint32_t{p[i]} << 8 : p[i];
    }
    return sum;
}

// The one's-complement sum over the pseudo-header and the datagram is 0xFFFF.
bool udp_ok(const uint8_t *ip, size_t len) {
    const bool v6 = (ip[0] >> 4) == 6;
    // Assumes an IPv4 header without options and an IPv6 header without extensions. ip must point
    // at the IP header, and len must run from there to the end of the datagram, or udp_len comes
    // out wrong.
    const size_t l3 = v6 ? 40 : 20;
    const size_t udp_len = len - l3;
    // Both addresses lie side by side, 32 bytes from offset 8 in IPv6 and 8 bytes from offset 12
    // in IPv4. 17 is the UDP protocol number.
    const uint64_t pseudo = (v6 ? sum16(ip + 8, 32) : sum16(ip + 12, 8)) + udp_len + 17;
    return fold(sum16(ip + l3, udp_len) + pseudo) == 0xFFFF;
}

// A valid parameter set whose fields differ byte by byte, so misplaced or swapped fields show. It
// uses EXPECT because gtest's ASSERT macros need a function returning void.
tx_packet_params base(bool v6 = false) {
    tx_packet_params p;
    EXPECT_EQ(parse_ip_address(v6 ? "fd00::1" : "192.0.2.1", &p.src), 0);
    EXPECT_EQ(parse_ip_address(v6 ? "fd00::2" : "192.0.2.2", &p.dst), 0);
    p.bfd.my_discriminator = 0x01020304;
    p.bfd.your_discriminator = 0x0a0b0c0d;
    p.bfd.state = LUMO_BFD_STATE_UP;
    p.bfd.desired_min_tx_us = 300000;
    p.bfd.required_min_rx_us = 200000;
    return p;
}

TEST(tx_packet_builder, Ipv4PacketHasEveryHeaderRight) {
    tx_packet_params p = base();
    // Differs from the 255 that the IPv6 test gets without setting a value, so the field must come
    // from the parameters.
    p.ttl = 254;
    p.bfd.poll = true;
    std::vector<uint8_t> d;
    // Starts at 99 because the right answer is 0, which an untouched zero would imitate.
    uint32_t ip_off = 99, bfd_off = 0;
    ASSERT_EQ(build_tx_packet_data(p, &d, &ip_off, &bfd_off), 0);
    ASSERT_EQ(d.size(), 20u + 8 + 24);
    EXPECT_EQ(ip_off, 0u);
    EXPECT_EQ(bfd_off, 28u);
    EXPECT_EQ(d[0], 0x45);
    EXPECT_EQ(d[1], 48 << 2);  // DSCP CS6
    EXPECT_EQ(be16(&d[2]), d.size());
    EXPECT_EQ(d[8], 254);
    EXPECT_EQ(d[9], 17);
    EXPECT_EQ(fold(sum16(d.data(), 20)), 0xFFFFu);  // header checksum
    EXPECT_EQ(be16(&d[20]), 49152u);
    EXPECT_EQ(be16(&d[22]), 3784u);
    // The UDP length counts its own header: 8 + 24.
    EXPECT_EQ(be16(&d[24]), 32u);
    EXPECT_TRUE(udp_ok(d.data(), d.size()));
    const uint8_t *bfd = &d[28];
    // Protocol version 1 in the top three bits, diagnostic 0 in the lower five.
    EXPECT_EQ(bfd[0], 0x20);
    EXPECT_EQ(bfd[1], (LUMO_BFD_STATE_UP << 6) | LUMO_BFD_FLAG_POLL);
    // The detection multiplier is not set by base(), so 3 is the default.
    EXPECT_EQ(bfd[2], 3);
    EXPECT_EQ(bfd[3], 24);
    EXPECT_EQ(be32(bfd + 4), 0x01020304u);
    EXPECT_EQ(be32(bfd + 8), 0x0a0b0c0du);
    EXPECT_EQ(be32(bfd + 12), 300000u);
    EXPECT_EQ(be32(bfd + 16), 200000u);
    EXPECT_EQ(be32(bfd + 20), 0u);
}

TEST(tx_packet_builder, Ipv6FrameForTheLinkLevelSocket) {
    tx_packet_params p = base(true);
    p.sock_type = LUMO_TX_SOCK_LINK;
    ASSERT_EQ(parse_mac_address("02:00:00:00:00:01", &p.src_mac), 0);
    ASSERT_EQ(parse_mac_address("33:33:00:00:00:02", &p.dst_mac), 0);
    // The element adds 6 bytes behind the 24-byte control packet, and stamp_element is valid only
    // with such an element present.
    p.elements.push_back(timestamp_element());
    p.stamp_element = true;
    std::vector<uint8_t> d;
    uint32_t ip_off = 0, bfd_off = 0;
    ASSERT_EQ(build_tx_packet_data(p, &d, &ip_off, &bfd_off), 0);
    EXPECT_EQ(ip_off, 14u);
    EXPECT_EQ(bfd_off, 14u + 40 + 8);
    ASSERT_EQ(d.size(), 14u + 40 + 8 + 24 + 6);
    // On the wire the destination address comes first, then the source, then the EtherType 0x86DD
    // for IPv6.
    const std::vector<uint8_t> macs = {0x33, 0x33, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x86, 0xdd};
    EXPECT_TRUE(std::equal(macs.begin(), macs.end(), d.begin()));
    const uint8_t *ip = &d[14];
    EXPECT_EQ(ip[0] >> 4, 6);
    // The IPv6 payload length leaves out the 40-byte header: 8 for UDP plus 30 for BFD and its
    // element.
    EXPECT_EQ(be16(ip + 4), 8u + 30);
    EXPECT_EQ(ip[6], 17);
    EXPECT_EQ(ip[7], 255);
    EXPECT_EQ(ip[23], 1);
    EXPECT_EQ(ip[39], 2);
    EXPECT_TRUE(udp_ok(ip, d.size() - 14));
    const uint8_t *bfd = &d[bfd_off];
    EXPECT_EQ(bfd[3], 30);  // the element counts in Length
    EXPECT_EQ(bfd[24], LUMO_TX_ELEMENT_TIMESTAMP);
    EXPECT_EQ(bfd[25], 6);
}

TEST(tx_packet_builder, KeyedDigestKeepsTheKeyInTheTemplateOnly) {
    tx_packet_params p = base();
    p.auth.type = LUMO_AUTH_METICULOUS_KEYED_SHA1;
    p.auth.key_id = 7;
    p.auth.key.assign(20, 0);
    for (size_t i = 0; i < 20; i++) {
        // Twenty different bytes, a0 to b3, so a shifted or shortened copy of the key is noticed.
        p.auth.key[i] = static_cast<uint8_t>(0xa0 + i);
    }
    p.period_us = 50000;
    p.out_of_band = true;
    std::vector<uint8_t> payload;
    ASSERT_EQ(build_tx_set_packet(p, &payload), 0);
    lumo_tx_set_packet_msg m{};
    ASSERT_GE(payload.size(), sizeof m);
    std::memcpy(&m, payload.data(), sizeof m);
    EXPECT_EQ(m.discriminator, 0x01020304u);
    EXPECT_EQ(m.period_us, 50000u);
    EXPECT_EQ(m.flags, LUMO_TX_FLAG_OOB);
    EXPECT_EQ(m.bfd_offset, 28u);
    // The payload is the message struct followed directly by the packet, so data_len is whatever
    // remains after the struct.
    EXPECT_EQ(m.data_len, payload.size() - sizeof m);
    EXPECT_EQ(m.auth.auth_type, LUMO_AUTH_METICULOUS_KEYED_SHA1);
    // SHA1 section: 8 bytes of fixed fields and a 20-byte digest.
    EXPECT_EQ(m.auth.section.auth_len, 28);
    EXPECT_EQ(m.auth.section.key_id, 7);
    EXPECT_TRUE(std::equal(p.auth.key.begin(), p.auth.key.end(), m.auth.section.key));

    const uint8_t *data = payload.data() + sizeof m;
    const uint8_t *bfd = data + m.bfd_offset;
    EXPECT_NE(bfd[1] & LUMO_BFD_FLAG_AUTH, 0);
    EXPECT_EQ(bfd[3], 24 + 28);
    EXPECT_EQ(bfd[24], LUMO_AUTH_METICULOUS_KEYED_SHA1);
    EXPECT_EQ(bfd[25], 28);
    EXPECT_EQ(bfd[26], 7);
    // The 25 bytes after type, length and key id: one reserved, four of sequence number and twenty
    // of digest. Zeros here prove that the key did not leak into the packet, and the UDP checksum
    // below must hold for this zeroed form.
    const std::vector<uint8_t> section(bfd + 27, bfd + 52);
    EXPECT_TRUE(std::all_of(section.begin(), section.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(udp_ok(data, m.data_len));
}

TEST(tx_packet_builder, SimplePasswordGoesInThePacketAndTheTemplate) {
    tx_packet_params p = base();
    p.auth.type = LUMO_AUTH_SIMPLE_PASSWORD;
    p.auth.key_id = 2;
    p.auth.key = {'a', 'b', 'c'};
    std::vector<uint8_t> payload;
    ASSERT_EQ(build_tx_set_packet(p, &payload), 0);
    lumo_tx_set_packet_msg m{};
    std::memcpy(&m, payload.data(), sizeof m);
    const uint8_t *bfd = payload.data() + sizeof m + m.bfd_offset;
    EXPECT_EQ(bfd[3], 24 + 6);
    // Type, length, key id and password: 3 + 3 = 6. The section in the message starts with the
    // same bytes, so one array checks both places.
    const uint8_t section[] = {1, 6, 2, 'a', 'b', 'c'};
    EXPECT_EQ(std::memcmp(bfd + 24, section, sizeof section), 0);
    EXPECT_EQ(std::memcmp(&m.auth.section, section, sizeof section), 0);
}

// name becomes part of the test name, so it must be unique and contain only letters, digits and
// underscores.
struct refused {
    const char *name;
    std::function<void(tx_packet_params &)> change;
};

class tx_packet_builder_refusal : public ::testing::TestWithParam<refused> {};

TEST_P(tx_packet_builder_refusal, IsInvalid) {
    // The base is accepted elsewhere, so the single change is what causes the refusal.
    tx_packet_params p = base();
    GetParam().change(p);
    std::vector<uint8_t> payload;
    EXPECT_EQ(build_tx_set_packet(p, &payload), -EINVAL);
    EXPECT_TRUE(payload.empty());
}

// The length cases sit one step past a limit: 17 bytes for MD5 and passwords, 21 for SHA1.
// Diagnostic 32 is the first value needing a sixth bit, which would spill into the version.
INSTANTIATE_TEST_SUITE_P(
    cases, tx_packet_builder_refusal,
    ::testing::Values(
        refused{"mixed_families",
                [](tx_packet_params &p) { (void)parse_ip_address("fd00::2", &p.dst); }},
        refused{"zero_discriminator", [](tx_packet_params &p) { p.bfd.my_discriminator = 0; }},
        refused{"md5_key_too_long",
                [](tx_packet_params &p) {
                    p.auth.type = LUMO_AUTH_KEYED_MD5;
                    p.auth.key.assign(17, 1);
                }},
        refused{"sha1_key_too_long",
                [](tx_packet_params &p) {
                    p.auth.type = LUMO_AUTH_KEYED_SHA1;
                    p.auth.key.assign(21, 1);
                }},
        refused{"md5_without_key", [](tx_packet_params &p) { p.auth.type = LUMO_AUTH_KEYED_MD5; }},
        refused{"key_without_authentication", [](tx_packet_params &p) { p.auth.key = {1}; }},
        refused{"password_too_long",
                [](tx_packet_params &p) {
                    p.auth.type = LUMO_AUTH_SIMPLE_PASSWORD;
                    p.auth.key.assign(17, 'x');
                }},
        refused{"password_with_zero_byte",
                [](tx_packet_params &p) {
                    p.auth.type = LUMO_AUTH_SIMPLE_PASSWORD;
                    // Three bytes are within the length limit, so only the zero in the middle can
                    // be the reason.
                    p.auth.key = {'a', 0, 'b'};
                }},
        refused{"unknown_auth_type", [](tx_packet_params &p) { p.auth.type = 6; }},
        refused{"element_of_another_type",
                [](tx_packet_params &p) {
                    p.elements.push_back({0x02, {1, 2}});
                }},
        refused{"stamp_element_without_element",
                [](tx_packet_params &p) { p.stamp_element = true; }},
        refused{"longer_than_a_bfd_length",
                [](tx_packet_params &p) {
                    // Either element would fit alone, but 24 + 200 + 40 is already 264, beyond the
                    // 255 that the one-byte Length can hold.
                    p.elements.push_back({0x01, std::vector<uint8_t>(200, 0)});
                    p.elements.push_back({0x01, std::vector<uint8_t>(40, 0)});
                }},
        refused{"diagnostic_beyond_five_bits", [](tx_packet_params &p) { p.bfd.diag = 32; }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(tx_packet_builder, AddressesParseOrAreRefused) {
    ip_address a;
    EXPECT_EQ(parse_ip_address("10.1.2.3", &a), 0);
    EXPECT_FALSE(a.v6);
    EXPECT_EQ(a.bytes[3], 3);
    // An IPv4-mapped address stays IPv6 and is not reduced to its IPv4 part.
    EXPECT_EQ(parse_ip_address("::ffff:10.1.2.3", &a), 0);
    EXPECT_TRUE(a.v6);
    EXPECT_EQ(parse_ip_address("10.1.2", &a), -EINVAL);
    EXPECT_EQ(parse_ip_address("", &a), -EINVAL);
    std::array<uint8_t, 6> mac{};
    EXPECT_EQ(parse_mac_address("0a:0b:0c:0d:0e:0f", &mac), 0);
    EXPECT_EQ(mac[5], 0x0f);
    // Five groups and seven groups are both refused, so text left over after a complete address is
    // an error too.
    EXPECT_EQ(parse_mac_address("0a:0b:0c:0d:0e", &mac), -EINVAL);
    EXPECT_EQ(parse_mac_address("0a:0b:0c:0d:0e:0f:00", &mac), -EINVAL);
}

TEST(tx_packet_builder, DeletePayloadCarriesTheDiscriminator) {
    const lumo_tx_delete_packet_msg m = make_tx_delete_packet(77);
    EXPECT_EQ(m.discriminator, 77u);
}

}  // namespace
}  // namespace lumo::client
