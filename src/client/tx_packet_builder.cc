// Transmit packet builders and the transmit requests.
#include "client/tx_packet_builder.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "client/rx_session_builder.h"

namespace lumo::client {

namespace {

// Turns plain transmit parameters into the byte-exact packet and the request payload that carries
// it. The path runs from tx_set_packet through build_tx_set_packet to build_tx_packet_data, which
// checks the parameters, sizes the buffer and fills it from the outermost header inwards, leaving
// the checksums until the bytes they cover are in place. build_auth runs twice on that path, once
// for the section inside the packet and once for the template in the fixed record. Buffers that
// may carry key bytes are wiped as soon as their contents have been copied or sent.
constexpr uint32_t ETH_HDR_LEN = 14;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr uint32_t IPV4_HDR_LEN = 20;
constexpr uint32_t IPV6_HDR_LEN = 40;
constexpr uint32_t UDP_HDR_LEN = 8;
constexpr uint8_t IPPROTO_UDP_NUMBER = 17;
constexpr uint32_t BFD_MAX_LEN = 255;  // Length is one byte

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// RFC 1071 checksum of an IPv4 header.
uint16_t ipv4_header_checksum(const uint8_t *hdr) {
    // Ten 16-bit words add up to at most 655350, so the 32-bit sum cannot overflow before the
    // carries are folded. A sum of 0x2A3B5 folds to 0xA3B5 + 2 = 0xA3B7, and its complement 0x5C48
    // is the checksum. The header's own checksum field must still be zero here.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < IPV4_HDR_LEN; i += 2) {
        sum += static_cast<uint32_t>(hdr[i] << 8 | hdr[i + 1]);
    }
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

// The authentication section as it goes in the packet (the engine fills in the Sequence
// Number and digest), and the template of the payload (the key), or -EINVAL.
int build_auth(const tx_auth_params &auth, std::vector<uint8_t> *section, lumo_tx_auth *tmpl) {
    *tmpl = {};
    tmpl->auth_type = auth.type;
    section->clear();
    uint32_t auth_len = 0;
    size_t max_key = 0;
    // Each case sets the section's length. Only the digest types set max_key, and a nonzero
    // max_key later selects both their key size check and the copy into the template's key field.
    switch (auth.type) {
        case LUMO_AUTH_NONE:
            return auth.key.empty() ? 0 : -EINVAL;
        case LUMO_AUTH_SIMPLE_PASSWORD:
            if (auth.key.empty() || auth.key.size() > LUMO_AUTH_PASSWORD_MAX) {
                return -EINVAL;
            }
            for (uint8_t b : auth.key) {
                if (b == 0) {
                    return -EINVAL;  // the password ends at its first zero byte
                }
            }
            // Three bytes of type, length and key ID come before the password, so a 5-byte
            // password gives a length of 8.
            auth_len = 3 + static_cast<uint32_t>(auth.key.size());
            break;
        case LUMO_AUTH_KEYED_MD5:
        case LUMO_AUTH_METICULOUS_KEYED_MD5:
            auth_len = LUMO_AUTH_LEN_MD5;
            max_key = LUMO_MD5_DIGEST_LEN;
            break;
        case LUMO_AUTH_KEYED_SHA1:
        case LUMO_AUTH_METICULOUS_KEYED_SHA1:
            auth_len = LUMO_AUTH_LEN_SHA1;
            max_key = LUMO_SHA1_DIGEST_LEN;
            break;
        case LUMO_AUTH_SEQ_NUM_ONLY:
            if (!auth.key.empty()) {
                return -EINVAL;
            }
            auth_len = LUMO_AUTH_LEN_SEQ_NUM_ONLY;
            break;
        default:
            return -EINVAL;
    }
    if (max_key != 0 && (auth.key.empty() || auth.key.size() > max_key)) {
        return -EINVAL;
    }
    // Zero filling leaves the fields after the key ID at zero for the digest types, so a digest
    // key goes only into the template and never into the packet bytes.
    section->assign(auth_len, 0);
    (*section)[0] = auth.type;
    (*section)[1] = static_cast<uint8_t>(auth_len);
    (*section)[2] = auth.key_id;
    lumo_auth_section &t = tmpl->section;
    t.auth_type = auth.type;
    t.auth_len = static_cast<uint8_t>(auth_len);
    t.key_id = auth.key_id;
    if (auth.type == LUMO_AUTH_SIMPLE_PASSWORD) {
        // The template carries the section from byte 0, the password from byte 3.
        std::memcpy(section->data() + 3, auth.key.data(), auth.key.size());
        // A password is written straight after the key ID, as on the wire, whereas a digest key
        // goes into the template's separate key field.
        auto *raw = reinterpret_cast<uint8_t *>(&t);
        std::memcpy(raw + 3, auth.key.data(), auth.key.size());
    } else if (max_key != 0) {
        // A key shorter than the digest is zero-padded because the template was cleared at the
        // start.
        std::memcpy(t.key, auth.key.data(), auth.key.size());
    }
    return 0;
}

}  // namespace

// IPv4 is tried first. The output is reset beforehand, so an IPv4 address leaves bytes 4 to 15
// zero and v6 false. Host names are not resolved.
int parse_ip_address(const std::string &text, ip_address *out) {
    *out = {};
    if (inet_pton(AF_INET, text.c_str(), out->bytes.data()) == 1) {
        return 0;
    }
    if (inet_pton(AF_INET6, text.c_str(), out->bytes.data()) == 1) {
        out->v6 = true;
        return 0;
    }
    return -EINVAL;
}

int parse_mac_address(const std::string &text, std::array<uint8_t, 6> *out) {
    unsigned b[6];
    // Catches trailing text: one more character after the sixth field makes sscanf return 7, and a
    // short address returns less than 6, so only exactly 6 is accepted.
    char tail = 0;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &tail) != 6) {
        return -EINVAL;
    }
    for (int i = 0; i < 6; i++) {
        (*out)[i] = static_cast<uint8_t>(b[i]);
    }
    return 0;
}

// The four zero bytes reserve room for the stamp; with the type and length bytes the element takes
// 6 bytes.
tx_element timestamp_element() {
    return tx_element{LUMO_TX_ELEMENT_TIMESTAMP, std::vector<uint8_t>(4, 0)};
}

int build_tx_packet_data(const tx_packet_params &p, std::vector<uint8_t> *data, uint32_t *ip_offset,
                         uint32_t *bfd_offset) {
    // Both addresses must share a family because one IP header carries them. State has to fit in
    // two bits, and diag must not spill into the version bits beside it. All checks in this
    // function come before the first write to the caller's outputs, so a refused packet leaves
    // them unchanged.
    if (p.src.v6 != p.dst.v6 || p.bfd.my_discriminator == 0 || p.bfd.state > 3 ||
        p.bfd.diag > LUMO_BFD_DIAG_MASK || p.sock_type > LUMO_TX_SOCK_LINK) {
        return -EINVAL;
    }
    std::vector<uint8_t> section;
    lumo_tx_auth tmpl;
    if (build_auth(p.auth, &section, &tmpl) != 0) {
        return -EINVAL;
    }
    uint32_t elements_len = 0;
    bool has_stamp = false;
    for (const tx_element &e : p.elements) {
        // The top bit of the type is ignored, so 0x01 and 0x81 both pass. The size limit of 253
        // keeps the element's length byte, 2 + size, within 255.
        if ((e.type & 0x7f) != 1 || e.value.size() > BFD_MAX_LEN - 2) {
            return -EINVAL;
        }
        elements_len += 2 + static_cast<uint32_t>(e.value.size());
        // The engine needs a place to write the stamp, so an element counts only if its value has
        // at least 4 bytes.
        has_stamp = has_stamp || (e.type == LUMO_TX_ELEMENT_TIMESTAMP && e.value.size() >= 4);
    }
    if (p.stamp_element && !has_stamp) {
        return -EINVAL;
    }
    // With the 24-byte header, a 5-byte password (section of 8) and one timestamp element (6),
    // this is 38; the UDP length is then 46 and the IPv4 total length 66.
    const uint32_t bfd_len =
        LUMO_BFD_HDR_LEN + static_cast<uint32_t>(section.size()) + elements_len;
    if (bfd_len > BFD_MAX_LEN) {
        return -EINVAL;
    }

    const bool v6 = p.src.v6;
    const uint32_t l2 = p.sock_type == LUMO_TX_SOCK_LINK ? ETH_HDR_LEN : 0;
    const uint32_t l3 = v6 ? IPV6_HDR_LEN : IPV4_HDR_LEN;
    const uint32_t udp_len = UDP_HDR_LEN + bfd_len;
    // Later steps rely on this zero fill: fields not written below, such as the IPv4
    // identification, stay zero, and both checksum fields must be zero while their sums are
    // computed.
    data->assign(l2 + l3 + udp_len, 0);
    uint8_t *frame = data->data();

    if (l2 != 0) {
        std::memcpy(frame, p.dst_mac.data(), 6);
        std::memcpy(frame + 6, p.src_mac.data(), 6);
        put16(frame + 12, v6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4);
    }
    uint8_t *ip = frame + l2;
    // DSCP takes the upper six bits and leaves the two ECN bits zero: 48 becomes 0xC0.
    const auto tos = static_cast<uint8_t>(p.dscp << 2);
    if (v6) {
        // Version 6, then the traffic class, then a zero flow label: DSCP 48 gives 0x6C000000.
        put32(ip, (6u << 28) | (uint32_t{tos} << 20));
        // The IPv6 length field counts only what follows the header, while the IPv4 total length
        // below includes the header.
        put16(ip + 4, udp_len);
        ip[6] = IPPROTO_UDP_NUMBER;
        ip[7] = p.ttl;
        std::memcpy(ip + 8, p.src.bytes.data(), 16);
        std::memcpy(ip + 24, p.dst.bytes.data(), 16);
    } else {
        ip[0] = 0x45;
        ip[1] = tos;
        put16(ip + 2, l3 + udp_len);
        put16(ip + 6, 0x4000);  // don't fragment
        ip[8] = p.ttl;
        ip[9] = IPPROTO_UDP_NUMBER;
        std::memcpy(ip + 12, p.src.bytes.data(), 4);
        std::memcpy(ip + 16, p.dst.bytes.data(), 4);
        // Has to come after the other header fields are set, since the sum covers all 20 bytes.
        put16(ip + 10, ipv4_header_checksum(ip));
    }
    uint8_t *udp = ip + l3;
    put16(udp, p.src_port);
    put16(udp + 2, p.dst_port);
    put16(udp + 4, udp_len);

    uint8_t *bfd = udp + UDP_HDR_LEN;
    const bfd_control_fields &f = p.bfd;
    bfd[0] = static_cast<uint8_t>(LUMO_BFD_VERSION << 5 | f.diag);
    uint8_t flags = static_cast<uint8_t>(f.state << LUMO_BFD_STATE_SHIFT);
    flags |= f.poll ? LUMO_BFD_FLAG_POLL : 0;
    flags |= f.final_flag ? LUMO_BFD_FLAG_FINAL : 0;
    flags |= f.cpi ? LUMO_BFD_FLAG_CPI : 0;
    // The A bit follows the same type that made build_auth produce a section, so the flag and the
    // section's presence agree.
    flags |= p.auth.type != LUMO_AUTH_NONE ? LUMO_BFD_FLAG_AUTH : 0;
    flags |= f.demand ? LUMO_BFD_FLAG_DEMAND : 0;
    bfd[1] = flags;
    bfd[2] = f.detect_mult;
    bfd[3] = static_cast<uint8_t>(bfd_len);
    put32(bfd + 4, f.my_discriminator);
    put32(bfd + 8, f.your_discriminator);
    put32(bfd + 12, f.desired_min_tx_us);
    put32(bfd + 16, f.required_min_rx_us);
    put32(bfd + 20, f.required_min_echo_rx_us);
    uint8_t *pos = bfd + LUMO_BFD_HDR_LEN;
    if (!section.empty()) {
        std::memcpy(pos, section.data(), section.size());
        pos += section.size();
    }
    // The section may hold the password, and its bytes are now in the packet.
    wipe(section);
    for (const tx_element &e : p.elements) {
        pos[0] = e.type;
        pos[1] = static_cast<uint8_t>(2 + e.value.size());
        if (!e.value.empty()) {
            std::memcpy(pos + 2, e.value.data(), e.value.size());
        }
        pos += 2 + e.value.size();
    }
    // Computed last because the sum covers the whole BFD payload; a write to the payload after
    // this point would invalidate it.
    const uint16_t sum = lumo_udp_checksum(ip, udp, udp_len);
    put16(udp + 6, sum);
    *ip_offset = l2;
    *bfd_offset = l2 + l3 + UDP_HDR_LEN;
    return 0;
}

// On failure the payload is left as the caller passed it.
int build_tx_set_packet(const tx_packet_params &p, std::vector<uint8_t> *payload) {
    std::vector<uint8_t> data;
    lumo_tx_set_packet_msg msg{};
    if (build_tx_packet_data(p, &data, &msg.ip_offset, &msg.bfd_offset) != 0) {
        return -EINVAL;
    }
    std::vector<uint8_t> unused_section;
    // build_tx_packet_data keeps its template to itself, so the section is built again just to
    // fill msg.auth. The section bytes are already in the packet data, and this copy is wiped.
    if (build_auth(p.auth, &unused_section, &msg.auth) != 0) {
        return -EINVAL;
    }
    wipe(unused_section);
    // The packet's own discriminator doubles as its key, so tx_delete_packet must be given the
    // same value.
    msg.discriminator = p.bfd.my_discriminator;
    msg.ifindex = p.ifindex;
    msg.sock_type = p.sock_type;
    msg.jitter_mode = p.jitter_mode;
    msg.period_us = p.period_us;
    msg.latch_period_us = p.latch_period_us;
    msg.latch_state = p.latch_state;
    msg.flags = static_cast<uint8_t>((p.out_of_band ? LUMO_TX_FLAG_OOB : 0) |
                                     (p.stamp_header ? LUMO_TX_FLAG_STAMP_HEADER : 0) |
                                     (p.stamp_element ? LUMO_TX_FLAG_STAMP_TLV : 0));
    msg.data_len = static_cast<uint32_t>(data.size());
    // The packet data follows the fixed record directly, and both header offsets count from the
    // start of that data, not of the payload.
    payload->resize(sizeof msg + data.size());
    std::memcpy(payload->data(), &msg, sizeof msg);
    std::memcpy(payload->data() + sizeof msg, data.data(), data.size());
    // The record on the stack held the key.
    wipe(std::span<uint8_t>(reinterpret_cast<uint8_t *>(&msg), sizeof msg));
    // With Simple Password the packet bytes contain the password as well.
    wipe(data);
    return 0;
}

lumo_tx_delete_packet_msg make_tx_delete_packet(uint32_t discriminator) {
    return lumo_tx_delete_packet_msg{discriminator};
}

int tx_set_packet(connection &conn, const tx_packet_params &params) {
    std::vector<uint8_t> payload;
    const int err = build_tx_set_packet(params, &payload);
    if (err != 0) {
        return err;
    }
    const int result = conn.request(LUMO_MSG_TX_SET_PACKET, payload);
    // Wiped whether or not the request succeeded, so the result is kept until afterwards.
    wipe(payload);
    return result;
}

int tx_delete_packet(connection &conn, uint32_t discriminator) {
    const lumo_tx_delete_packet_msg msg = make_tx_delete_packet(discriminator);
    return conn.request(LUMO_MSG_TX_DELETE_PACKET, bytes_of(msg));
}

int tx_path_ready(connection &conn) {
    const lumo_tx_path_ready_msg msg = make_tx_path_ready();
    return conn.request(LUMO_MSG_TX_PATH_READY, bytes_of(msg));
}

}  // namespace lumo::client
