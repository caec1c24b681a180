// Link-level transmission for single-hop peers: what the kernel's tables of the peer's namespace
// say of the way to a peer (its route, the outgoing device, the neighbour entry), the rule that
// turns that into the Ethernet header of a link-level packet or keeps the IP-level one, the
// rtnetlink messages those facts are read from, and the socket that reads them.
//
// A link-level packet skips the kernel's route lookup and neighbour resolution at every send;
// the kernel keeps both up to date on its own only while it sends itself, so the agent sends
// link-level only while a session is Up and watches the tables for changes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/tx_packet_builder.h"

namespace lumo::agent {

using mac_address = std::array<uint8_t, 6>;

// The route the kernel would use to the peer.
struct route_fact {
    uint8_t type = 0;        // RTN_*
    bool gateway = false;    // RTA_GATEWAY or RTA_VIA
    bool multipath = false;  // RTA_MULTIPATH
    uint32_t oif = 0;        // RTA_OIF, 0 when absent
};

// One network device.
struct device_fact {
    uint32_t ifindex = 0;
    uint16_t type = 0;   // ARPHRD_*
    uint32_t flags = 0;  // IFF_*
    bool has_mac = false;
    mac_address mac{};
};

// One neighbour entry.
struct neigh_fact {
    uint32_t ifindex = 0;
    bool has_dst = false;
    client::ip_address dst;
    uint16_t state = 0;  // NUD_*
    bool has_mac = false;
    mac_address mac{};
};

// Everything the rule looks at for one peer; a part that was not found stays unset.
struct path_facts {
    bool has_route = false;
    route_fact route;
    bool has_device = false;
    device_fact device;
    bool has_neigh = false;
    neigh_fact neigh;
};

// How a packet goes out: ifindex 0 is IP-level, else the Ethernet header of a link-level frame
// sent on that device.
struct link_tx {
    uint32_t ifindex = 0;
    mac_address src{};
    mac_address dst{};
    [[nodiscard]] bool link_level() const { return ifindex != 0; }
    bool operator==(const link_tx &) const = default;
};

// The rule. `allowed`: the option is on, the peer is single-hop and its session Up.
// `configured_ifindex`: the peer's interface, 0 when none is configured. Link-level when the
// route is unicast, directly connected (no gateway) out of one device, that device the
// configured one when there is one, an Ethernet device that is up and running with an
// address, and the neighbour entry of that device for the peer holds a link-layer address in
// a valid state (reachable, stale, delay, probe, permanent, noarp); else IP-level.
[[nodiscard]] link_tx decide_link_tx(bool allowed, uint32_t configured_ifindex,
                                     const path_facts &f);

// "aa:bb:cc:dd:ee:ff".
[[nodiscard]] std::string mac_string(const mac_address &mac);

// Parsers of one rtnetlink message, its netlink header included. Each refuses (-EBADMSG) a
// message of another type, a truncated header or attribute, an attribute whose length runs
// past the message, an IP address or device index attribute of the wrong size, and a
// neighbour of another family than IPv4 and IPv6; *out is then unchanged. A link-layer
// address of another size than Ethernet's is no error: it is no MAC address (has_mac false).
[[nodiscard]] int parse_route_msg(std::span<const uint8_t> msg, route_fact *out);
[[nodiscard]] int parse_device_msg(std::span<const uint8_t> msg, device_fact *out);
[[nodiscard]] int parse_neigh_msg(std::span<const uint8_t> msg, neigh_fact *out);

// The destination prefix of a route message (RTM_NEWROUTE / RTM_DELROUTE): family, length and
// address (all zero for a default route). -EBADMSG as above.
struct route_prefix {
    bool v6 = false;
    uint8_t len = 0;
    client::ip_address dst;
};
[[nodiscard]] int parse_route_prefix(std::span<const uint8_t> msg, route_prefix *out);
// Whether `addr` lies inside the prefix (of the same family).
[[nodiscard]] bool prefix_covers(const route_prefix &p, const client::ip_address &addr);

// What one datagram from the watch socket changed, as seen by the agent.
struct rtnl_changes {
    bool everything = false;  // the socket lost messages
    std::vector<route_prefix> routes;
    std::vector<neigh_fact> neighbours;  // changed or deleted entries
    std::vector<uint32_t> devices;       // devices that changed or went
};
// Adds what the messages in `datagram` change to *out; malformed messages are skipped.
void collect_changes(std::span<const uint8_t> datagram, rtnl_changes *out);

// An rtnetlink socket of one namespace, made on a short-lived thread that entered it (the
// socket stays in that namespace). With `watch`, it joins the neighbour, link and route groups.
class rtnl_socket {
  public:
    rtnl_socket() = default;
    rtnl_socket(const rtnl_socket &) = delete;
    rtnl_socket &operator=(const rtnl_socket &) = delete;
    ~rtnl_socket();
    // `path`: the namespace's path, empty for the agent's own. 0 or a negative errno.
    [[nodiscard]] int open(const std::string &path, bool watch);
    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    // The facts of the way to `dst` from `src` (through `oif` when non-zero). 0, or a negative
    // errno when the kernel could not be asked; a missing route, device or entry is no error.
    [[nodiscard]] int path(const client::ip_address &src, const client::ip_address &dst,
                           uint32_t oif, path_facts *out);
    // Reads what the watch socket holds, without waiting. -ENOBUFS when the kernel dropped
    // messages (out->everything is then set), 0 otherwise.
    int read_changes(rtnl_changes *out);

  private:
    // Sends `req` and reads the answer: 0 with *reply the message of `reply_type` (valid until
    // the next call), or the kernel's negative errno, or a transport error.
    int ask(std::span<uint8_t> req, uint16_t reply_type, std::span<const uint8_t> *reply);
    int fd_ = -1;
    uint32_t seq_ = 0;
    std::vector<uint8_t> buf_;
};

}  // namespace lumo::agent
