// Transmit packets in the control protocol: the constants of the LUMO_MSG_TX_SET_PACKET payload
// (whose record, lumo_tx_set_packet_msg, lives with the packet validation in lumo/bfd.h), the
// LUMO_MSG_TX_DELETE_PACKET payload, and the UDP checksum that the engine and the packet
// builders of liblumo both compute. Every field is in host byte order; packet bytes are in
// network byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumo/bfd.h"

namespace lumo {

// Socket types of a transmit packet (lumo_tx_set_packet_msg.sock_type).
inline constexpr uint16_t LUMO_TX_SOCK_IP = 0;    // data starts with its IPv4 or IPv6 header
inline constexpr uint16_t LUMO_TX_SOCK_LINK = 1;  // data is a link-layer frame

// Jitter modes (lumo_tx_set_packet_msg.jitter_mode); other values act as none.
inline constexpr uint16_t LUMO_TX_JITTER_NONE = 0;
inline constexpr uint16_t LUMO_TX_JITTER_RFC = 1;            // interval 75..100 % of the period
inline constexpr uint16_t LUMO_TX_JITTER_DETECT_MULT_1 = 2;  // interval about 76..90 %

// The element that carries a transmit timestamp (flag LUMO_TX_FLAG_STAMP_TLV):
//   type 0x81, length 6, timestamp (raw monotonic ns / 16, big-endian, 4 bytes).
inline constexpr uint8_t LUMO_TX_ELEMENT_TIMESTAMP = 0x81;
inline constexpr uint8_t LUMO_TX_TIMESTAMP_ELEMENT_LEN = 6;

// Offset of the fixed part of the payload after which the packet data follows.
inline constexpr uint32_t LUMO_TX_SET_PACKET_FIXED_LEN = sizeof(lumo_tx_set_packet_msg);

// LUMO_MSG_TX_DELETE_PACKET payload.
//
//   0               4
//   +---------------+
//   | discriminator |
//   +---------------+
struct lumo_tx_delete_packet_msg {
    uint32_t discriminator;  // 0 is refused
};
static_assert(sizeof(lumo_tx_delete_packet_msg) == 4);

// The UDP checksum (RFC 768; RFC 8200 section 8.1 for IPv6) of the udp_len bytes at udp, whose
// checksum field (bytes 6..7) is taken as 0, with the pseudo-header of the IP header at ip
// (version 4: 20 bytes read, else 40). The result is ready to store big-endian; a computed 0
// is sent as 0xFFFF.
[[nodiscard]] inline uint16_t lumo_udp_checksum(const uint8_t *ip, const uint8_t *udp,
                                                uint32_t udp_len) {
    uint64_t sum = 0;
    auto add = [&sum](const uint8_t *p, size_t n) {
        for (size_t i = 0; i + 1 < n; i += 2) {
            sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
        }
        if ((n & 1) != 0) {
            sum += static_cast<uint32_t>(p[n - 1] << 8);
        }
    };
    constexpr uint32_t IPPROTO_UDP_NUMBER = 17;
    if ((ip[0] >> 4) == 4) {
        add(ip + 12, 8);  // source, destination
        sum += IPPROTO_UDP_NUMBER + udp_len;
    } else {
        add(ip + 8, 32);  // source, destination
        sum += (udp_len >> 16) + (udp_len & 0xFFFF) + IPPROTO_UDP_NUMBER;
    }
    add(udp, 6);  // ports and length; the checksum field counts as 0
    if (udp_len > 8) {
        add(udp + 8, udp_len - 8);
    }
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    const auto result = static_cast<uint16_t>(~sum & 0xFFFF);
    return result == 0 ? 0xFFFF : result;
}

}  // namespace lumo
