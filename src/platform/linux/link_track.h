// The devices and local addresses of a namespace, followed over its rtnetlink socket
// (RTM_NEWLINK/RTM_DELLINK, RTM_NEWADDR/RTM_DELADDR) for the receive path (packet_rx.cc): each
// device's kind and master, and from them the sets of devices whose passes the rings take or
// skip; the addresses for the delivery checks (frame_check.h).
//
// A link_table belongs to the receive thread that serves the namespace once the set-up is
// done (before, to the thread that sets the namespace up); it is not locked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/frame_check.h"
#include "platform/net.h"

namespace lumo::plat::linux_backend {

struct device {
    std::string kind;        // IFLA_INFO_KIND of the device itself
    std::string slave_kind;  // IFLA_INFO_SLAVE_KIND when enslaved
    int master = 0;
    // The receive thread has offered the device to the early drop (ingress_drop.h) since the
    // last message about it.
    bool ingress_drop_offered = false;
};

struct link_table {
    int fd = -1;  // the rtnetlink socket, subscribed to link and address events
    uint32_t seq = 0;
    std::map<int, device> devices;
    local_addresses addrs;
};

// A member of a bond or team: the frames it receives pass again on its master.
[[nodiscard]] bool is_lag_member(const link_table &t, const device &d);
// The IP stack receives on a device unless it is enslaved (a VRF's devices still receive).
[[nodiscard]] bool receives_itself(const device &d);
[[nodiscard]] bool is_aggregate(const device &d);
// Whether the main ring skips the passes on the device: those of enslaved devices, and those
// of bonds and teams while the ring of the bonds and teams (`aggregate_ring`) takes them.
[[nodiscard]] bool main_ring_skips(const device &d, bool aggregate_ring);

// The bonds and teams the stack receives on, and the devices whose passes the main ring skips.
[[nodiscard]] std::vector<int> aggregates_of(const link_table &t);
[[nodiscard]] std::vector<int> skipped_of(const link_table &t, bool aggregate_ring);

// Opens the namespace's rtnetlink socket into t.fd. 0 or a negative errno.
[[nodiscard]] int open_link_table(net *ns, link_table *t);
// Closes it (once).
void close_link_table(link_table *t);

// Handles what the socket holds; *links_changed is set when a link message was read. Returns 1
// when the dump `seq` ended, -ENOBUFS when events were lost (the caller resynchronises), else 0
// (nothing more to read now).
[[nodiscard]] int read_link_events(link_table *t, uint32_t seq, bool *links_changed);

// Learns the devices and addresses from scratch (a dump of each, waiting up to 5 s for each
// answer), forgetting what was known; sets *links_changed. 0 or a negative errno.
[[nodiscard]] int resync_link_table(link_table *t, bool *links_changed);

}  // namespace lumo::plat::linux_backend
