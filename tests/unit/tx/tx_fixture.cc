/*
 * Builds the packets and request payloads that the transmit tests install, and reads back what the
 * engine holds and what it sent. tx_packet_data lays out the headers and computes the checksum;
 * tx_set_payload puts the request message in front of that data. The UDP source port is derived
 * from the discriminator, and sent_by finds a packet's sends by the same port, so building and
 * searching both depend on source_port.
 */
#include "tx/tx_fixture.h"

#include "engine/core/hash.h"

namespace lumo::test {

namespace {

constexpr uint32_t ETH_LEN = 14;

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

// Ports run from 49152 to 65535, so discriminators 16384 apart share one: 5 and 16389 both give
// 49157. A test that uses sent_by must not mix such a pair.
uint16_t source_port(uint32_t disc) {
    return static_cast<uint16_t>(49152 + disc % 16384);
}

// Adds the carries back in until 16 bits are left. One pass may not be enough: 0x1FFFF becomes
// 0x10000, and only the second pass gives 1.
uint32_t fold(uint64_t sum) {
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint32_t>(sum);
}

// Sums big-endian 16-bit words without folding, so that partial sums can be added up first. An odd
// last byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
uint64_t sum16(const uint8_t *p, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    }
    if ((n & 1) != 0) {
        sum += static_cast<uint32_t>(p[n - 1]) << 8;
    }
    return sum;
}

uint32_t auth_len(uint8_t type, size_t key_len) {
    switch (type) {
        case LUMO_AUTH_SIMPLE_PASSWORD:
            return 3 + static_cast<uint32_t>(key_len);
        case LUMO_AUTH_KEYED_MD5:
        case LUMO_AUTH_METICULOUS_KEYED_MD5:
            return 24;
        case LUMO_AUTH_KEYED_SHA1:
        case LUMO_AUTH_METICULOUS_KEYED_SHA1:
            return 28;
        case LUMO_AUTH_SEQ_NUM_ONLY:
            return 8;
        default:
            return 0;
    }
}

}  // namespace

std::vector<uint8_t> tx_packet_data(const tx_params &s, tx_layout *layout) {
    const uint32_t l2 = s.sock_type == LUMO_TX_SOCK_LINK ? ETH_LEN : 0;
    const uint32_t l3 = s.v6 ? 40 : 20;
    const uint32_t alen = auth_len(s.auth_type, s.key.size());
    const uint32_t bfd_len = 24 + alen + static_cast<uint32_t>(s.elements.size());
    const uint32_t udp_len = 8 + bfd_len;
    // Zero-filled, so fields not set below are zero; the UDP checksum field has to be while the
    // sum is taken. An IPv4 packet without link header, authentication or elements takes 20 + 8 +
    // 24 = 52 bytes.
    std::vector<uint8_t> d(l2 + l3 + udp_len, 0);
    uint8_t *ip = d.data() + l2;
    if (l2 != 0) {
        for (int i = 0; i < 6; i++) {
            d[i] = static_cast<uint8_t>(0x02 + i);
            d[6 + i] = static_cast<uint8_t>(0x12 + i);
        }
        put16(d.data() + 12, s.v6 ? 0x86DD : 0x0800);
    }
    if (s.v6) {
        ip[0] = 0x60;
        put16(ip + 4, udp_len);
        ip[6] = 17;
        ip[7] = 255;
        // 2001:db8::1 -> 2001:db8::2
        const uint8_t prefix[4] = {0x20, 0x01, 0x0d, 0xb8};
        if (!s.zero_source) {
            std::memcpy(ip + 8, prefix, 4);
            ip[23] = 1;
        }
        std::memcpy(ip + 24, prefix, 4);
        ip[39] = 2;
    } else {
        ip[0] = 0x45;
        put16(ip + 2, l3 + udp_len);
        ip[8] = 255;
        ip[9] = 17;
        const uint8_t src[4] = {192, 0, 2, 1};
        const uint8_t dst[4] = {192, 0, 2, 2};
        if (!s.zero_source) {
            std::memcpy(ip + 12, src, 4);
        }
        std::memcpy(ip + 16, dst, 4);
    }
    uint8_t *udp = ip + l3;
    put16(udp, source_port(s.disc));
    put16(udp + 2, 3784);
    put16(udp + 4, udp_len);
    uint8_t *bfd = udp + 8;
    bfd[0] = 0x20;
    bfd[1] = static_cast<uint8_t>(s.state << 6 | s.bfd_flags |
                                  (s.auth_type != LUMO_AUTH_NONE ? LUMO_BFD_FLAG_AUTH : 0));
    bfd[2] = 3;
    // One byte, so header, authentication section and elements together must stay within 255.
    bfd[3] = static_cast<uint8_t>(bfd_len);
    put32(bfd + 4, s.disc);
    put32(bfd + 8, 77);
    put32(bfd + 12, s.period_us);
    put32(bfd + 16, s.period_us);
    // Only the type, length, key ID and a password are filled in; for the other types the rest of
    // the section stays zero.
    if (alen != 0) {
        bfd[24] = s.auth_type;
        bfd[25] = static_cast<uint8_t>(alen);
        bfd[26] = 1;
        if (s.auth_type == LUMO_AUTH_SIMPLE_PASSWORD) {
            std::memcpy(bfd + 27, s.key.data(), s.key.size());
        }
    }
    if (!s.elements.empty()) {
        std::memcpy(bfd + 24 + alen, s.elements.data(), s.elements.size());
    }
    // The checksum the agent would compute.
    uint64_t sum = sum16(udp, udp_len);
    // The pseudo-header: both addresses (32 bytes from offset 8, or 8 bytes from offset 12), the
    // UDP length and protocol 17.
    if (s.v6) {
        sum += sum16(ip + 8, 32) + udp_len + 17;
    } else {
        sum += sum16(ip + 12, 8) + udp_len + 17;
    }
    uint32_t c = ~fold(sum) & 0xFFFF;
    // In UDP a checksum of zero means that none was computed, so a computed zero goes out as
    // 0xFFFF.
    put16(udp + 6, c == 0 ? 0xFFFF : c);
    if (layout != nullptr) {
        *layout = {l2, l2 + l3 + 8};
    }
    return d;
}

std::vector<uint8_t> tx_set_payload(const tx_params &s) {
    tx_layout layout{};
    const std::vector<uint8_t> data = tx_packet_data(s, &layout);
    lumo_tx_set_packet_msg m{};
    m.discriminator = s.disc;
    m.ifindex = s.ifindex;
    m.sock_type = s.sock_type;
    m.jitter_mode = s.jitter_mode;
    m.period_us = s.period_us;
    m.ip_offset = layout.ip_offset;
    m.bfd_offset = layout.bfd_offset;
    m.latch_period_us = s.latch_period_us;
    m.latch_state = s.latch_state;
    m.flags = s.flags;
    m.auth.auth_type = s.auth_type;
    m.auth.section.auth_type = s.auth_type;
    m.auth.section.auth_len = static_cast<uint8_t>(auth_len(s.auth_type, s.key.size()));
    m.auth.section.key_id = 1;
    if (s.auth_type == LUMO_AUTH_SIMPLE_PASSWORD) {
        // A password starts right after the type, length and key ID bytes, hence the offset of 3
        // instead of the key field.
        std::memcpy(reinterpret_cast<uint8_t *>(&m.auth.section) + 3, s.key.data(), s.key.size());
    } else if (!s.key.empty()) {
        std::memcpy(m.auth.section.key, s.key.data(), std::min<size_t>(s.key.size(), 20));
    }
    m.data_len = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> out(sizeof m + data.size());
    std::memcpy(out.data(), &m, sizeof m);
    std::memcpy(out.data() + sizeof m, data.data(), data.size());
    return out;
}

std::vector<uint8_t> tx_delete_payload(uint32_t disc) {
    return bytes_of(lumo_tx_delete_packet_msg{disc});
}

// Sums the datagram with its checksum field in place. The UDP length comes from len, not from the
// header, so len must end exactly at the datagram.
bool udp_checksum_ok(const uint8_t *ip, size_t len) {
    const bool v6 = (ip[0] >> 4) == 6;
    const size_t l3 = v6 ? 40 : 20;
    if (len < l3 + 8) {
        return false;
    }
    const uint8_t *udp = ip + l3;
    const size_t udp_len = len - l3;
    uint64_t sum = sum16(udp, udp_len);
    sum += v6 ? sum16(ip + 8, 32) : sum16(ip + 12, 8);
    sum += udp_len + 17;
    return fold(sum) == 0xFFFF;
}

// The caller must hold a reference to p, and the count copied includes it. The data bytes are
// copied too, so the view outlives the packet.
packet_view tx_test::view_of(tx_packet *p) LUMO_NO_THREAD_SAFETY_ANALYSIS {
    plat::spin_guard_bh guard(p->lock);
    packet_view v{};
    v.refcount = static_cast<uint32_t>(p->refcount.load());
    v.wheel = p->wheel;
    v.dead = p->dead;
    v.oob = p->oob;
    v.type = p->type;
    v.period = p->period;
    v.diag = p->diag;
    v.auth_seq = p->auth_seq;
    v.len = p->len;
    v.has_data = p->data != nullptr;
    v.on_slot = !list_empty(&p->wheel_node);
    v.expires = p->expires;
    v.last_tx_jiffies = p->last_tx_jiffies;
    v.stats = p->stats;
    v.periodic_stats = p->periodic_stats;
    v.tx_errors = p->tx_errors;
    v.no_data = p->no_data;
    v.too_short = p->too_short;
    v.too_short_to_modify = p->too_short_to_modify;
    v.latched = p->latched;
    if (p->data != nullptr) {
        v.data.assign(p->data, p->data + p->len);
    }
    return v;
}

std::optional<packet_view> tx_test::view(uint32_t disc) {
    tx_packet *p = lumo_tx_get_packet(nullptr, disc);
    if (p == nullptr) {
        return std::nullopt;
    }
    packet_view v = view_of(p);
    v.refcount -= 1;  // the lookup's own reference
    // Given back only after the copy, since nothing keeps p alive for this function once the
    // reference is gone.
    lumo_tx_put_packet(p);
    return v;
}

std::vector<sim::sent_packet> tx_test::sent_by(uint32_t disc) {
    std::vector<sim::sent_packet> out;
    for (const sim::sent_packet &sp : sim::sent()) {
        const size_t l2 = sp.sock_type == 1 ? ETH_LEN : 0;
        // Enough to read the IP version; the second check covers the UDP header. Shorter sends are
        // skipped.
        if (sp.data.size() < l2 + 1) {
            continue;
        }
        const size_t l3 = (sp.data[l2] >> 4) == 6 ? 40 : 20;
        if (sp.data.size() < l2 + l3 + 8) {
            continue;
        }
        const uint8_t *udp = sp.data.data() + l2 + l3;
        if ((udp[0] << 8 | udp[1]) == source_port(disc)) {
            out.push_back(sp);
        }
    }
    return out;
}

std::vector<unsigned long> tx_test::send_times(uint32_t disc) {
    std::vector<unsigned long> out;
    for (const sim::sent_packet &sp : sent_by(disc)) {
        out.push_back(sp.at);
    }
    return out;
}

// Checks no lengths, so sp must hold complete headers. The pointer goes into sp.data and is valid
// only while sp lives unchanged.
const uint8_t *tx_test::bfd_of(const sim::sent_packet &sp) {
    const size_t l2 = sp.sock_type == 1 ? ETH_LEN : 0;
    const size_t l3 = (sp.data[l2] >> 4) == 6 ? 40 : 20;
    return sp.data.data() + l2 + l3 + 8;
}

}  // namespace lumo::test
