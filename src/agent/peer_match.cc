/*
 * Extracts addresses, port and TTL from a raw frame, matches them against a configured peer, and
 * compares peers with each other. A frame_info is filled only when parse_frame succeeds, and then
 * goes to peer_owns_frame, which takes the expected port from session_port and the micro-BFD link
 * test from arrived_through. No state is kept between calls.
 */
#include "agent/peer_match.h"

#include <algorithm>
#include <cstring>

namespace lumo::agent {

bool parse_frame(std::span<const uint8_t> frame, uint32_t l3_offset, uint32_t bfd_offset,
                 frame_info *out) {
    if (l3_offset >= frame.size() || bfd_offset > frame.size() || bfd_offset < l3_offset)
        return false;
    const uint8_t version = frame[l3_offset] >> 4;
    // These are minimum header sizes: with l3_offset 14, IPv4 needs a bfd_offset of at least 14 +
    // 20 + 8 = 42. That bound keeps the reads below inside the frame.
    const size_t hdr = version == 4 ? 20 : version == 6 ? 40 : 0;
    // The UDP header ends where the BFD packet starts.
    if (hdr == 0 || size_t{l3_offset} + hdr + 8 > bfd_offset)
        return false;
    const uint8_t *ip = frame.data() + l3_offset;
    frame_info f;
    f.src.v6 = f.dst.v6 = version == 6;
    if (version == 4) {
        f.ttl = ip[8];
        std::memcpy(f.src.bytes.data(), ip + 12, 4);
        std::memcpy(f.dst.bytes.data(), ip + 16, 4);
    } else {
        f.ttl = ip[7];
        std::memcpy(f.src.bytes.data(), ip + 8, 16);
        std::memcpy(f.dst.bytes.data(), ip + 24, 16);
    }
    // Counting back from the BFD packet finds UDP even behind IPv4 options.
    const uint8_t *udp = frame.data() + bfd_offset - 8;
    f.dst_port = static_cast<uint16_t>(udp[2] << 8 | udp[3]);
    *out = f;
    return true;
}

uint16_t session_port(hop_mode mode) {
    switch (mode) {
        case hop_mode::SINGLE_HOP:
            return LUMO_RX_PORT_SINGLE_HOP;
        case hop_mode::MULTIHOP:
            return LUMO_RX_PORT_MULTI_HOP;
        case hop_mode::MICRO_BFD:
            return LUMO_RX_PORT_LAG;
    }
    return 0;
}

bool arrived_through(const lumo_packet_change &prefix, uint32_t ifindex) {
    // Without the zero test, ifindex 0 would equal the member_ifindex of a frame from no
    // aggregate.
    return ifindex != 0 && (prefix.member_ifindex == ifindex ||
                            (prefix.member_ifindex == 0 && prefix.ifindex == ifindex));
}

bool peer_owns_frame(const peer_config &peer, uint32_t ifindex, const frame_info &frame,
                     const lumo_packet_change &prefix) {
    if (!same_address(peer.remote, frame.src) || !same_address(peer.local, frame.dst) ||
        frame.dst_port != session_port(peer.mode))
        return false;
    // Routers decrement the TTL, so 255 shows that none forwarded the frame.
    if (peer.mode != hop_mode::MULTIHOP && frame.ttl != 255)
        return false;
    switch (peer.mode) {
        case hop_mode::SINGLE_HOP:
            // Here ifindex 0 accepts any link, whereas micro-BFD refuses it.
            return ifindex == 0 || prefix.ifindex == ifindex;
        case hop_mode::MULTIHOP:
            return true;
        case hop_mode::MICRO_BFD:
            return arrived_through(prefix, ifindex);
    }
    return false;
}

// Not transitive: an unbound single-hop peer matches both eth0 and eth1 peers, which do not match
// each other.
bool same_endpoints(const peer_config &a, const peer_config &b) {
    return a.netns == b.netns && a.mode == b.mode && same_address(a.local, b.local) &&
           same_address(a.remote, b.remote) &&
           (a.mode == hop_mode::MULTIHOP || a.interface.empty() || b.interface.empty() ||
            a.interface == b.interface);
}

// Here an empty interface equals only another empty one, and the key comparison also covers the
// bytes past len.
bool same_session(const peer_config &running, const peer_config &next) {
    return running.netns == next.netns && same_address(running.local, next.local) &&
           same_address(running.remote, next.remote) && running.mode == next.mode &&
           running.interface == next.interface && running.auth_type == next.auth_type &&
           running.auth_key_id == next.auth_key_id && running.key.len == next.key.len &&
           std::equal(running.key.bytes.begin(), running.key.bytes.end(), next.key.bytes.begin());
}

}  // namespace lumo::agent
