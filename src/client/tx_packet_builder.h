// Builders of complete transmit packets from plain parameters, and the requests that install,
// delete and start them: LUMO_MSG_TX_SET_PACKET, LUMO_MSG_TX_DELETE_PACKET and
// LUMO_MSG_TX_PATH_READY.
//
// A packet is built whole, as the engine sends it: for socket type 0 an IPv4 or IPv6 header,
// UDP header, BFD Control header (RFC 5880 section 4.1), authentication section and elements;
// for socket type 1 an Ethernet header in front of the same. Checksums are filled in; the
// engine writes the authentication Sequence Number and digest, timestamps and, for
// authenticated packets, the UDP checksum again at every transmission.
//
// Keys travel in the payload (the authentication template). Callers wipe a payload that holds
// one once it has been sent (wipe(), client/rx_session_builder.h); nothing here prints or logs a
// key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lumo/client.h"
#include "lumo/tx.h"

namespace lumo::client {

// An IPv4 or IPv6 address in network byte order; IPv4 uses the first 4 bytes.
struct ip_address {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
};
// Parses a dotted IPv4 or a textual IPv6 address. -EINVAL when it is neither.
[[nodiscard]] int parse_ip_address(const std::string &text, ip_address *out);
// Parses "aa:bb:cc:dd:ee:ff". -EINVAL otherwise.
[[nodiscard]] int parse_mac_address(const std::string &text, std::array<uint8_t, 6> *out);

// RFC 5880 section 4.1 fields of the BFD Control header.
struct bfd_control_fields {
    uint8_t diag = 0;
    uint8_t state = LUMO_BFD_STATE_DOWN;
    bool poll = false;
    bool final_flag = false;
    bool cpi = false;
    bool demand = false;
    uint8_t detect_mult = 3;
    uint32_t my_discriminator = 0;  // also the packet's key; 0 is refused
    uint32_t your_discriminator = 0;
    uint32_t desired_min_tx_us = 1000000;
    uint32_t required_min_rx_us = 1000000;
    uint32_t required_min_echo_rx_us = 0;
};

// Authentication of the outgoing packet. key: the password (1..16 bytes) for Simple Password,
// the key (up to 16 bytes for the MD5 types, 20 for the SHA1 types, zero-padded); empty for
// none and for type 255.
struct tx_auth_params {
    uint8_t type = LUMO_AUTH_NONE;
    uint8_t key_id = 0;
    std::vector<uint8_t> key;
};

// One element after the authentication section: type (low seven bits 1), then the value; the
// length byte is 2 + value size.
struct tx_element {
    uint8_t type = LUMO_TX_ELEMENT_TIMESTAMP;
    std::vector<uint8_t> value;
};
// A timestamp element (type 0x81, length 6), to be stamped by the engine.
[[nodiscard]] tx_element timestamp_element();

struct tx_packet_params {
    // Addressing. Single-hop BFD (RFC 5881) uses destination port 3784 and TTL 255, multihop
    // (RFC 5883) port 4784; the source port is from 49152..65535.
    ip_address src;
    ip_address dst;
    uint16_t src_port = 49152;
    uint16_t dst_port = 3784;
    uint8_t ttl = 255;  // hop limit for IPv6
    uint8_t dscp = 48;  // CS6, network control
    // Socket type 1: the Ethernet header of the frame.
    uint16_t sock_type = LUMO_TX_SOCK_IP;
    std::array<uint8_t, 6> dst_mac{};
    std::array<uint8_t, 6> src_mac{};

    bfd_control_fields bfd;
    tx_auth_params auth;
    std::vector<tx_element> elements;

    // Transmission.
    uint32_t ifindex = 0;
    uint32_t period_us = 1000000;
    uint16_t jitter_mode = LUMO_TX_JITTER_RFC;
    uint32_t latch_period_us = 1000000;
    uint8_t latch_state = LUMO_BFD_STATE_DOWN;
    bool out_of_band = false;
    bool stamp_header = false;
    bool stamp_element = false;  // needs a timestamp element among `elements`
};

// The packet data as sent, and the offsets of its IP and BFD headers. -EINVAL for parameters
// that cannot make a valid packet (addresses of different families, a key of the wrong size, an
// element of a type or size the protocol refuses, a packet longer than 255 BFD bytes).
[[nodiscard]] int build_tx_packet_data(const tx_packet_params &params, std::vector<uint8_t> *data,
                                       uint32_t *ip_offset, uint32_t *bfd_offset);
// The whole LUMO_MSG_TX_SET_PACKET payload: the fixed record and the packet data.
[[nodiscard]] int build_tx_set_packet(const tx_packet_params &params,
                                      std::vector<uint8_t> *payload);
[[nodiscard]] lumo_tx_delete_packet_msg make_tx_delete_packet(uint32_t discriminator);

// The requests, acknowledged; each returns the acknowledgement's errno or a transport error.
[[nodiscard]] int tx_set_packet(connection &conn, const tx_packet_params &params);
[[nodiscard]] int tx_delete_packet(connection &conn, uint32_t discriminator);
[[nodiscard]] int tx_path_ready(connection &conn);

}  // namespace lumo::client
