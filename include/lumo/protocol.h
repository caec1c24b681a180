// The control protocol between an agent and lumod: netlink framing, message types, groups and
// the transport's own requests. Every field is in host byte order. docs/protocol.md describes
// the same bytes for implementers in other languages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumo {

// Netlink message header, 16 bytes, at the start of every message in both directions.
//
//   0        4      6       8        12       16
//   +--------+------+-------+--------+--------+---------
//   | len    | type | flags | seq    | pid    | payload
//   +--------+------+-------+--------+--------+---------
struct lumo_nlmsghdr {
    uint32_t nlmsg_len;  // total length, header included
    uint16_t nlmsg_type;
    uint16_t nlmsg_flags;
    uint32_t nlmsg_seq;
    uint32_t nlmsg_pid;
};
static_assert(sizeof(lumo_nlmsghdr) == 16);
static_assert(offsetof(lumo_nlmsghdr, nlmsg_type) == 4);
static_assert(offsetof(lumo_nlmsghdr, nlmsg_flags) == 6);
static_assert(offsetof(lumo_nlmsghdr, nlmsg_seq) == 8);
static_assert(offsetof(lumo_nlmsghdr, nlmsg_pid) == 12);

inline constexpr uint32_t LUMO_NLMSG_ALIGNTO = 4;
[[nodiscard]] constexpr uint32_t lumo_nlmsg_align(uint32_t len) {
    return (len + LUMO_NLMSG_ALIGNTO - 1) & ~(LUMO_NLMSG_ALIGNTO - 1);
}
inline constexpr uint32_t LUMO_NLMSG_HDRLEN = 16;
[[nodiscard]] constexpr uint32_t lumo_nlmsg_length(uint32_t payload) {
    return payload + LUMO_NLMSG_HDRLEN;
}
[[nodiscard]] constexpr uint32_t lumo_nlmsg_space(uint32_t payload) {
    return lumo_nlmsg_align(lumo_nlmsg_length(payload));
}

// Types 0..15 belong to the framing.
inline constexpr uint16_t LUMO_NLMSG_NOOP = 1;
inline constexpr uint16_t LUMO_NLMSG_ERROR = 2;
inline constexpr uint16_t LUMO_NLMSG_DONE = 3;
inline constexpr uint16_t LUMO_NLMSG_MIN_TYPE = 16;

inline constexpr uint16_t LUMO_NLM_F_REQUEST = 0x01;
inline constexpr uint16_t LUMO_NLM_F_MULTI = 0x02;
inline constexpr uint16_t LUMO_NLM_F_ACK = 0x04;
inline constexpr uint16_t LUMO_NLM_F_DUMP = 0x300;

// NLMSG_ERROR payload: a signed errno (0 for a positive acknowledgement) and the header of
// the request it answers.
struct lumo_nlmsgerr {
    int32_t error;
    lumo_nlmsghdr msg;
};
static_assert(sizeof(lumo_nlmsgerr) == 20);

// Message types of the engine.
enum lumo_msg_type : uint16_t {
    LUMO_MSG_TX_SET_PACKET = 16,
    LUMO_MSG_TX_DELETE_PACKET = 17,
    LUMO_MSG_TX_STATS = 18,
    LUMO_MSG_TX_SYNC = 19,
    LUMO_MSG_RX_SET_SESSION = 20,
    LUMO_MSG_RX_DELETE_SESSION = 21,
    LUMO_MSG_RX_STATS = 22,
    LUMO_MSG_PACKET_CHANGE = 23,
    LUMO_MSG_RX_SYNC = 24,
    LUMO_MSG_GET_STATS = 25,
    LUMO_MSG_SYNC = 26,
    LUMO_MSG_SESSION_FAILURE = 27,
    LUMO_MSG_SET_DEBUG_LEVEL = 28,
    LUMO_MSG_TX_PATH_READY = 29,
    LUMO_MSG_MODULE_STATS = 30,
    LUMO_MSG_SET_SESSION_STATS_INTERVAL = 31,
};
inline constexpr uint16_t LUMO_MSG_MAX = 31;

// Multicast groups.
inline constexpr uint32_t LUMO_GROUP_PACKETS =
    1;  // packet changes without a known agent, periodic stats
inline constexpr uint32_t LUMO_GROUP_FAILURES = 2;  // session failures
inline constexpr uint32_t LUMO_GROUP_SPARE = 3;
inline constexpr uint32_t LUMO_NUM_GROUPS = 3;

// ---- Transport (lumod over AF_UNIX SOCK_SEQPACKET) ----

inline constexpr const char *LUMO_CONTROL_NAME = "lumo";  // abstract address "\0lumo"
inline constexpr uint32_t LUMO_PROTOCOL_VERSION = 1;
inline constexpr uint32_t LUMO_MAX_MESSAGE = 65536;  // larger messages: -EMSGSIZE

// Greeting: NLMSG_NOOP, nlmsg_pid = the connection's port id, payload:
struct lumo_greeting {
    uint32_t version;  // LUMO_PROTOCOL_VERSION
};
static_assert(sizeof(lumo_greeting) == 4);

// Group membership request: NLMSG_NOOP with NLM_F_REQUEST and this payload; always answered
// with NLMSG_ERROR (0, -EPERM without CAP_NET_ADMIN, -EINVAL for a bad op or group).
inline constexpr uint32_t LUMO_GROUP_JOIN = 1;
inline constexpr uint32_t LUMO_GROUP_LEAVE = 2;
struct lumo_group_request {
    uint32_t op;
    uint32_t group;
};
static_assert(sizeof(lumo_group_request) == 8);

// Status request: NLMSG_NOOP with NLM_F_REQUEST and a lumo_group_request whose op is
// LUMO_TRANSPORT_STATUS and whose group is 0 (this endpoint's namespace) or the identifier of
// another namespace. Answered with one NLMSG_NOOP message whose payload is a
// lumo_status_record, or NLMSG_ERROR: -EINVAL for a bad request, -ENOENT for an identifier of
// no namespace that lumod serves. Needs no privilege.
inline constexpr uint32_t LUMO_TRANSPORT_STATUS = 3;
struct lumo_status_record {
    uint32_t version;              // LUMO_PROTOCOL_VERSION
    uint32_t hz;                   // jiffies per second
    uint32_t shmem_stats_enabled;  // toggle_BfdShmemStats_enabled
    uint32_t wheel_cpus;           // the wheel_cpus parameter as given
    uint32_t wheel_mask;           // CPUs that have a transmit wheel (bit n: CPU n)
    uint32_t num_tx_wheels;
    uint32_t online_cpus;
    uint32_t pid;           // lumod's process id
    uint32_t namespace_id;  // identifier of the namespace of this endpoint
    uint32_t vrf_present;   // 1 when this namespace has a VRF
    uint32_t num_vrfs;
    // 0 when the namespace's endpoint accepts connections; else why not (a positive errno):
    // EADDRINUSE while another process holds its name (lumod retries), EAGAIN while starting.
    uint32_t endpoint_error;
    uint32_t rx_cpu_mask;  // CPUs receive threads are placed on (bit n: CPU n)
    uint32_t reserved[3];
};
static_assert(sizeof(lumo_status_record) == 64);

// ---- Payloads ----

// LUMO_MSG_SET_DEBUG_LEVEL
inline constexpr uint32_t DEBUG_CLEAR_SESSIONS = 1u << 0;
struct lumo_debug_level_msg {
    uint32_t discriminator;  // 0: the global level
    uint32_t flags;          // DEBUG_CLEAR_SESSIONS
    uint16_t level;          // low 8 bits are stored
    uint16_t reserved;
};
static_assert(sizeof(lumo_debug_level_msg) == 12);
static_assert(offsetof(lumo_debug_level_msg, level) == 8);
// The handler reads these bytes of the payload; a shorter message is refused.
inline constexpr uint32_t LUMO_DEBUG_LEVEL_MIN_LEN = 10;

// LUMO_MSG_TX_PATH_READY
struct lumo_tx_path_ready_msg {
    uint32_t discriminator;  // must be 0
};
static_assert(sizeof(lumo_tx_path_ready_msg) == 4);

}  // namespace lumo
