// What the agent asks of a peer's namespace itself: the index and address of an interface, and
// the multicast address a micro-BFD member link must accept. A named namespace is entered on a
// short-lived thread of its own, so that the agent's own namespace never changes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace lumo::agent {

struct link_info {
    uint32_t ifindex = 0;
    std::array<uint8_t, 6> mac{};
    bool enslaved = false;  // a member of a bond (IFF_SLAVE)
};

// The path of a named namespace: netns_dir/netns.
[[nodiscard]] std::string netns_path(const std::string &netns_dir, const std::string &netns);

// Runs fn on a short-lived thread that entered the namespace at `path` (empty: fn runs on the
// caller's thread, in the agent's own). fn's result, or a negative errno of the set-up. What fn
// makes there (a socket) stays in that namespace.
[[nodiscard]] int in_netns(const std::string &path, const std::function<int()> &fn);

// Whether the namespace bound at `path` is the one the agent runs in.
[[nodiscard]] bool is_own_netns(const std::string &path);

// The interface `ifname` of the namespace at `path` (empty: the agent's own). 0, or a negative
// errno (-ENODEV when there is no such interface).
[[nodiscard]] int query_link(const std::string &path, const std::string &ifname, link_info *out);

// Adds the link-layer multicast address `mac` to the interface, so that a real NIC accepts the
// frames sent to it. 0 or a negative errno.
[[nodiscard]] int add_link_multicast(const std::string &path, const std::string &ifname,
                                     const std::array<uint8_t, 6> &mac);

}  // namespace lumo::agent
