// lumo-agent's configuration file: an INI-like text of [agent] and [peer NAME] sections with
// "key = value" lines (docs/agent.md). Authentication keys are read from key files, never from
// the configuration text, and are never printed.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/tx_packet_builder.h"

namespace lumo::agent {

inline constexpr const char *DEFAULT_STATUS_SOCKET = "/run/lumo-agent/status.sock";
inline constexpr const char *DEFAULT_NETNS_DIR = "/run/netns";

enum class hop_mode : uint8_t {
    SINGLE_HOP,  // RFC 5881: port 3784, TTL 255 sent and required
    MULTIHOP,    // RFC 5883: port 4784, TTL 255 sent, any TTL accepted
    MICRO_BFD,   // RFC 7130: port 6784 on one LAG member link, TTL 255 sent and required
};

[[nodiscard]] const char *mode_name(hop_mode mode);
// The configuration's name of an authentication type ("keyed-sha1"), "?" for another value.
[[nodiscard]] const char *auth_type_name(uint8_t type);

// The text form of an address ("192.0.2.1", "2001:db8::1").
[[nodiscard]] std::string address_string(const client::ip_address &a);
[[nodiscard]] bool same_address(const client::ip_address &a, const client::ip_address &b);

// A secret read from a key file. Wiped on destruction; never part of any output.
struct auth_key {
    std::array<uint8_t, 20> bytes{};
    uint8_t len = 0;
    auth_key() = default;
    auth_key(const auth_key &) = default;
    auth_key &operator=(const auth_key &) = default;
    ~auth_key();
};

struct peer_config {
    std::string name;
    client::ip_address local;
    client::ip_address remote;
    bool has_local = false;
    bool has_remote = false;
    hop_mode mode = hop_mode::SINGLE_HOP;
    std::string interface;  // empty: any; micro-BFD: the member link (required)
    std::string netns;      // empty: the agent's own namespace; else a name in netns_dir
    uint32_t desired_min_tx_us = 1000000;
    uint32_t required_min_rx_us = 1000000;
    uint8_t detect_mult = 3;
    uint8_t auth_type = 0;  // LUMO_AUTH_* (0, 1..5)
    uint8_t auth_key_id = 1;
    std::string auth_key_file;  // the path, for messages; the key itself is in `key`
    auth_key key;
    int line = 0;  // line of the [peer] header, for messages
};

struct agent_config {
    std::string status_socket = DEFAULT_STATUS_SOCKET;
    std::string netns_dir = DEFAULT_NETNS_DIR;  // where the peers' namespaces are bound
    // "link-level-tx = auto": single-hop peers transmit link-level frames while Up, when the
    // kernel's tables give their neighbour; "off": always IP-level.
    bool link_level_tx = true;
    std::vector<peer_config> peers;
};

// Reads the secret of a key file: the file must be a regular file owned by root or the
// effective user, without any access for group or others, and hold 1..max_len bytes (one
// trailing newline is not part of the key). 0, or a negative errno with *error set (the
// message names the path, never the content).
[[nodiscard]] int load_key_file(const std::string &path, size_t max_len, auth_key *out,
                                std::string *error);

// Parses a configuration text. 0, or a negative errno (-EINVAL for the text, the key
// file's errno) with *error set to "line N: what is wrong"
// (*out is then unchanged). Key files are read as they are met.
[[nodiscard]] int parse_config(std::string_view text, agent_config *out, std::string *error);
// Reads and parses the file at `path`; errors are prefixed with the path.
[[nodiscard]] int load_config(const std::string &path, agent_config *out, std::string *error);

}  // namespace lumo::agent
