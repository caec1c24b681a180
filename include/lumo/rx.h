// Wire records of the receive engine: installing and deleting rx sessions, and the packet-change
// notification. Host byte order throughout; docs/protocol.md describes the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumo/bfd.h"

namespace lumo {

// Receive socket types: the session's `type` selects the socket (and UDP port) its packets
// arrive on.
inline constexpr uint32_t LUMO_RX_SOCK_TYPES = 5;
inline constexpr uint16_t LUMO_RX_PORT_SINGLE_HOP = 3784;  // RFC 5881 control
inline constexpr uint16_t LUMO_RX_PORT_ECHO = 3785;        // RFC 5881 echo
inline constexpr uint16_t LUMO_RX_PORT_LAG = 6784;         // RFC 7130 member links
inline constexpr uint16_t LUMO_RX_PORT_MULTI_HOP = 4784;   // RFC 5883
inline constexpr uint16_t LUMO_RX_PORT_SPARE = 51081;
inline constexpr uint16_t LUMO_RX_PORTS[LUMO_RX_SOCK_TYPES] = {
    LUMO_RX_PORT_SINGLE_HOP, LUMO_RX_PORT_ECHO, LUMO_RX_PORT_LAG, LUMO_RX_PORT_MULTI_HOP,
    LUMO_RX_PORT_SPARE};

// Flags of lumo_rx_session_msg.
inline constexpr uint8_t RX_SESSION_TIMER = 1u << 0;           // detection armed
inline constexpr uint8_t RX_SESSION_DISC_TIMESTAMP = 1u << 1;  // timestamp in My Discriminator
inline constexpr uint8_t RX_SESSION_TLV_TIMESTAMP = 1u << 2;   // timestamp element (type 0x81)

inline constexpr uint32_t LUMO_RX_MAX_LATCH = 8;

// LUMO_MSG_RX_SET_SESSION payload (agent -> engine): installs or replaces the session.
//
//   0      4    5     6     7     8                 40        44          100       104
//   +------+----+-----+-----+-----+-----------------+---------+-----------+---------+-------
//   | disc |type|flags|mult |diag | latch discs x 8 | interval| rx auth   | fail len| failure
//   +------+----+-----+-----+-----+-----------------+---------+-----------+---------+ message
//
// The failure message is a complete control message (header included) of type
// LUMO_MSG_SESSION_FAILURE that the engine broadcasts unchanged on group 2 when the session's
// detection time expires. The latch list ends at the first 0.
struct lumo_rx_session_msg {
    uint32_t discriminator;  // local discriminator, not 0
    uint8_t type;            // receive socket type, 0..4
    uint8_t flags;           // RX_SESSION_*
    uint8_t detect_mult;
    uint8_t diag;  // diagnostic latched into the tx packets on failure
    uint32_t latch_discriminators[LUMO_RX_MAX_LATCH];
    uint32_t interval;     // receive interval, microseconds
    lumo_rx_auth auth;     // binding, expected type, TTL check, two keys
    uint32_t failure_len;  // bytes of failure message that follow
};
static_assert(sizeof(lumo_rx_session_msg) == 104);
static_assert(offsetof(lumo_rx_session_msg, type) == 4);
static_assert(offsetof(lumo_rx_session_msg, flags) == 5);
static_assert(offsetof(lumo_rx_session_msg, detect_mult) == 6);
static_assert(offsetof(lumo_rx_session_msg, diag) == 7);
static_assert(offsetof(lumo_rx_session_msg, latch_discriminators) == 8);
static_assert(offsetof(lumo_rx_session_msg, interval) == 40);
static_assert(offsetof(lumo_rx_session_msg, auth) == 44);
static_assert(offsetof(lumo_rx_session_msg, failure_len) == 100);

// LUMO_MSG_RX_DELETE_SESSION payload (agent -> engine).
struct lumo_rx_delete_session_msg {
    uint32_t discriminator;
};
static_assert(sizeof(lumo_rx_delete_session_msg) == 4);

// LUMO_MSG_PACKET_CHANGE payload (engine -> agent): a received BFD packet that differs from the
// last one passed up for its session, or one without a session. The prefix is followed by the
// frame as received, from its link-layer header on. nlmsg_len is exactly 16 + 24 + packet_len
// (not rounded up); nlmsg_seq and nlmsg_pid are 0.
//
//   0      4         8                12          16           20           24
//   +------+---------+----------------+-----------+------------+------------+--------
//   | disc | ifindex | member ifindex | l3 offset | bfd offset | packet len | frame
//   +------+---------+----------------+-----------+------------+------------+--------
struct lumo_packet_change {
    uint32_t discriminator;   // Your Discriminator of the packet, host order (0: none)
    uint32_t ifindex;         // arrival interface
    uint32_t member_ifindex;  // member link of a bond or team, else 0
    uint32_t l3_offset;       // IP header in the frame
    uint32_t bfd_offset;      // BFD header in the frame
    uint32_t packet_len;      // bytes of frame that follow
};
static_assert(sizeof(lumo_packet_change) == 24);
static_assert(offsetof(lumo_packet_change, ifindex) == 4);
static_assert(offsetof(lumo_packet_change, member_ifindex) == 8);
static_assert(offsetof(lumo_packet_change, l3_offset) == 12);
static_assert(offsetof(lumo_packet_change, bfd_offset) == 16);
static_assert(offsetof(lumo_packet_change, packet_len) == 20);

// The failure message that liblumo builds for a session: a LUMO_MSG_SESSION_FAILURE whose
// payload is this record. The engine never reads it; it broadcasts the agent's bytes unchanged
// on group 2 of the initial namespace when the session's detection time expires.
//
//   0      4      5          8                16
//   +------+------+----------+----------------+
//   | disc | diag | reserved | agent's cookie |
//   +------+------+----------+----------------+
struct lumo_session_failure {
    uint32_t discriminator;  // the session's local discriminator
    uint8_t diag;            // the diagnostic latched into the session's tx packets
    uint8_t reserved[3];
    uint64_t cookie;  // the agent's own value, returned unchanged
};
static_assert(sizeof(lumo_session_failure) == 16);
static_assert(offsetof(lumo_session_failure, diag) == 4);
static_assert(offsetof(lumo_session_failure, cookie) == 8);

}  // namespace lumo
