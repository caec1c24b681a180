// Which configured peer a packet from lumod belongs to, and whether a reloaded peer is still
// the same session: the decisions of the agent that need no connection, kept apart so that
// they can be tested alone.
#pragma once

#include <cstdint>
#include <span>

#include "agent/config.h"
#include "lumo/rx.h"

namespace lumo::agent {

// The addresses and UDP destination port of a frame as lumod passes it up.
struct frame_info {
    client::ip_address src;
    client::ip_address dst;
    uint16_t dst_port = 0;
    uint8_t ttl = 0;  // TTL or Hop Limit
};

// Reads the IP and UDP headers between l3_offset and bfd_offset. False when they do not fit
// (a frame too short, an unknown IP version, offsets out of order).
[[nodiscard]] bool parse_frame(std::span<const uint8_t> frame, uint32_t l3_offset,
                               uint32_t bfd_offset, frame_info *out);

// The UDP port a peer's packets are sent to and received on (RFC 5881, 5883, 7130).
[[nodiscard]] uint16_t session_port(hop_mode mode);

// Whether a frame came in through the link `ifindex`: as the member link of a bond or team
// (lumod names the member, the frame arrives on the bond), or on the link itself when it is in
// no aggregate.
[[nodiscard]] bool arrived_through(const lumo_packet_change &prefix, uint32_t ifindex);

// Whether a frame without a usable Your Discriminator comes from the peer: the peer's remote
// address to its local address on the peer's port; for a single-hop peer bound to an interface
// (ifindex non-zero) arrived on it; for a micro-BFD peer arrived through its member link. A
// single-hop or micro-BFD frame must carry TTL 255 (RFC 5881 section 5): lumod checks that only
// for the packets it finds a session for.
[[nodiscard]] bool peer_owns_frame(const peer_config &peer, uint32_t ifindex,
                                   const frame_info &frame, const lumo_packet_change &prefix);

// Whether lumod's packets could not tell the two peers apart: the same namespace, mode and
// addresses, and, unless multihop, the same interface (or none on either).
[[nodiscard]] bool same_endpoints(const peer_config &a, const peer_config &b);

// Whether a peer of a new configuration is still the session that `running` describes: the
// same namespace, addresses, mode, interface and authentication (type, key ID and key). Timer
// values may differ: they change through a Poll Sequence.
[[nodiscard]] bool same_session(const peer_config &running, const peer_config &next);

}  // namespace lumo::agent
