// The classic BPF filter of the receive rings (packet_rx.cc), built from the bound ports and the
// devices whose passes a ring takes or skips, and replaced on the live socket when they change.
//
// It accepts (up to k_snap_len bytes) frames addressed to this host (PACKET_HOST, and
// PACKET_BROADCAST or PACKET_MULTICAST frames, which the stack also delivers when their IP
// destination is local: micro-BFD sends to a multicast MAC address; never outgoing ones or
// another host's), without a VLAN tag still on them (those are received again on their VLAN
// device), IPv4 without fragmentation or IPv6 with UDP as the next header, to one of the bound
// ports; on the main ring in a pass on a device other than the listed ones (SKF_AD_IFINDEX), on
// the ring of the bonds and teams in a pass on one of the listed ones.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumo::plat::linux_backend {

// Bytes of a frame the rings keep: a frame the filter cuts short is not delivered.
inline constexpr uint32_t k_snap_len = 2048;

// Most ports a namespace's receive path binds: the filter checks each.
inline constexpr size_t k_max_ports = 16;

// Longest list of devices a filter names: two instructions each, within the kernel's 4,096.
// Beyond it the main ring's filter does not look at the device, and the receive thread skips
// the passes.
inline constexpr size_t k_max_filter_devices = 1800;

// The filter of the main ring (`aggregates` false: passes on a device other than `devices`) or
// of the ring of the bonds and teams (passes on one of `devices`).
[[nodiscard]] std::vector<sock_filter> build_filter(const std::vector<uint16_t> &ports,
                                                    const std::vector<int> &devices,
                                                    bool aggregates);

// Attaches (or replaces) the filter on the socket. 0 or a negative errno.
[[nodiscard]] int attach_filter(int fd, const std::vector<sock_filter> &filter);

}  // namespace lumo::plat::linux_backend
