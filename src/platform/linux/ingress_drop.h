// Early drop of the BFD datagrams a namespace's receive ring has taken.
//
// The ring's socket sees a frame among the kernel's taps, before tc ingress; the kernel then
// still runs the frame through IP and UDP input to the port-claiming socket, whose filter
// drops it. On a veth that work runs in the sender's thread and is about a quarter of what a
// transmission costs the machine. A tc ingress program (TCX, one link per device) drops these
// datagrams after the taps instead. It drops a frame only when all of these hold, so that it
// drops nothing the kernel would have delivered elsewhere or forwarded:
//   - addressed to this host at the link layer (PACKET_HOST) and carrying no VLAN tag;
//   - IPv4 without options and not a fragment, or IPv6 with UDP as the first next header;
//   - UDP to a port lumod has bound in the namespace (a map of ports);
//   - to a unicast address of the namespace on a device without a master (a map of addresses).
// It is attached only to devices whose passes the rings take as the ones that count (no
// master: not a member of a bond, team or bridge, not in a VRF device), and only once the ring
// has taken a datagram received on the device, so that quiet devices cost nothing. Other
// programs of the device's TCX chain before it, and the other taps, still see every frame; what
// comes after it (netfilter, conntrack, raw sockets, packet sockets of one protocol, the legacy
// tc filters) no longer sees these datagrams.
//
// Everything here is used under the packet_rx's mutex; the link table passed in is the
// receive thread's (see link_track.h). A kernel without TCX, or a lumod without the right to
// load programs, keeps the kernel's path: the first refusal is logged and the drop is not
// tried again.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "platform/linux/link_track.h"
#include "platform/net.h"

namespace lumo::plat::linux_backend {

// An address map key: the address (IPv4 in its first four bytes), then its family, 4 or 6, as
// a host-order u32.
using addr_key = std::array<unsigned char, 20>;

struct ingress_drop {
    int ports_map = -1;  // bound ports (the UDP header's bytes as a host u16), created lazily
    int addrs_map = -1;  // the namespace's addresses
    int prog = -1;
    std::set<addr_key> addrs;     // what addrs_map holds
    std::vector<uint16_t> ports;  // what ports_map holds, host order
    std::map<int, int> links;     // device → TCX link descriptor (-1: refused)
};

// Makes the maps and the program and fills the maps (done by the first attach). 0, or a
// negative errno when the kernel refused, after which the drop is not tried again.
[[nodiscard]] int ingress_drop_load(ingress_drop *d, const link_table &t,
                                    const std::vector<uint16_t> &ports);
// The device `ifindex`, whose pass the ring just took a datagram from, gets the program (made
// with its maps on first use). Once per device; a device that cannot take it is remembered.
void ingress_drop_attach(ingress_drop *d, net *ns, const link_table &t,
                         const std::vector<uint16_t> &ports, int ifindex);
// Brings the ports map in line with the bound ports. Nothing when nothing was attached yet.
void ingress_drop_sync_ports(ingress_drop *d, const std::vector<uint16_t> &ports);
// Brings the addresses map and the links in line with the devices and addresses: links of
// devices gone or given a master are closed. Nothing when nothing was attached yet.
void ingress_drop_sync_links(ingress_drop *d, const link_table &t);
// Detaches everything and frees the maps and the program.
void ingress_drop_close(ingress_drop *d);

}  // namespace lumo::plat::linux_backend
