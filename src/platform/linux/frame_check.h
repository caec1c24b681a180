// The checks the IP stack makes before it delivers a UDP datagram to a local socket, made on the
// frames lumod reads from its receive rings (packet_rx.cc), so that the engine sees exactly the
// datagrams the namespace would deliver to its UDP sockets on [::] and nothing else.
//
// Headers: an IPv4 header that is whole, of at least 20 bytes, with a right checksum, not a
// fragment, total length within the frame; or an IPv6 header of 40 bytes whose next header is
// UDP and whose payload lies within the frame. Then a UDP header whose length fits and whose
// checksum is right (unless the kernel validated it already or has not computed it yet, for a
// frame of the host's own); IPv4 may go without one (checksum 0), IPv6 may not.
//
// Addresses, as the stack's input routing sees them with the default settings (rp_filter,
// route_localnet and accept_local off). IPv4, on a device other than loopback:
//  - martian sources are dropped: multicast, 255.255.255.255, 0.0.0.0 (not the rest of
//    0.0.0.0/8; and except to the limited broadcast, and 0.0.0.0 to 0.0.0.0, which is taken
//    as a broadcast), 127.0.0.0/8, and any local address of the namespace (a frame that
//    claims to come from this host);
//  - the destination must be a local address of the namespace (on any of its devices), an
//    address inside a prefix configured on the loopback device, a subnet broadcast of a local
//    address (its prefix with all host bits set, for prefixes shorter than /31, or the
//    broadcast address configured with it), or 255.255.255.255. 127.0.0.0/8 and 0.0.0.0 are
//    martian destinations; multicast destinations are never delivered to IPv6 sockets, which
//    lumod's are.
// IPv6, on a device other than loopback: a multicast or loopback (::1) source, or ::1 as
// destination, is dropped; the destination must be a local address (a link-local one on the
// device the frame arrived on), the all-nodes group ff02::1, or the solicited-node group of an
// address of the arrival device; the v4-mapped and unspecified sources are delivered, as the
// stack does.
// On the loopback device every frame is the host's own output, routed already: the destination
// must be local, the source is not checked.
//
// Not followed: reverse-path filtering (rp_filter, off in a new namespace) and the full source
// check the stack makes once custom rules or local routes exist; route_localnet and
// accept_local; routes of type local added by hand; multicast groups joined by sockets; devices
// that are down or have IPv6 disabled; IP options (taken without being validated); extension
// headers and fragments (refused).
#pragma once

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumo::plat::linux_backend {

// The IP version, in the high four bits of the first byte of either header; IPv4's header
// length, in 32-bit words in the low four (RFC 791 section 3.1).
inline constexpr uint32_t IPV4_VERSION = 4;
inline constexpr uint32_t IPV6_VERSION = 6;
inline constexpr unsigned IP_VERSION_SHIFT = 4;
inline constexpr unsigned char IPV4_IHL_MASK = 0x0f;
[[nodiscard]] inline uint32_t ip_version(const unsigned char *ip) {
    return ip[0] >> IP_VERSION_SHIFT;
}
[[nodiscard]] inline uint32_t ipv4_header_len(const unsigned char *ip) {
    return (ip[0] & IPV4_IHL_MASK) * 4u;
}

// Offsets and sizes of the header fields the checks read (RFC 791, RFC 8200, RFC 768).
inline constexpr uint32_t IPV4_HEADER_MIN = sizeof(iphdr);
inline constexpr uint32_t IPV4_TOT_LEN = offsetof(iphdr, tot_len);
inline constexpr uint32_t IPV4_FRAG_OFF = offsetof(iphdr, frag_off);
inline constexpr uint32_t IPV4_PROTOCOL = offsetof(iphdr, protocol);
inline constexpr uint32_t IPV4_SADDR = offsetof(iphdr, saddr);
inline constexpr uint32_t IPV4_DADDR = offsetof(iphdr, daddr);
// More Fragments and the fragment offset: either makes the datagram a fragment.
inline constexpr uint16_t IPV4_FRAGMENT_MASK = IP_MF | IP_OFFMASK;
inline constexpr uint32_t IPV6_HEADER_LEN = sizeof(ip6_hdr);
inline constexpr uint32_t IPV6_PAYLOAD_LEN = offsetof(ip6_hdr, ip6_plen);
inline constexpr uint32_t IPV6_NEXT_HEADER = offsetof(ip6_hdr, ip6_nxt);
inline constexpr uint32_t IPV6_SADDR = offsetof(ip6_hdr, ip6_src);
inline constexpr uint32_t IPV6_DADDR = offsetof(ip6_hdr, ip6_dst);
inline constexpr uint32_t UDP_HEADER_LEN = sizeof(udphdr);
inline constexpr uint32_t UDP_DEST = offsetof(udphdr, dest);
inline constexpr uint32_t UDP_LEN = offsetof(udphdr, len);
inline constexpr uint32_t UDP_CHECK = offsetof(udphdr, check);

static_assert(IPV4_HEADER_MIN == 20 && IPV4_TOT_LEN == 2 && IPV4_FRAG_OFF == 6 &&
              IPV4_PROTOCOL == 9 && IPV4_SADDR == 12 && IPV4_DADDR == 16 &&
              IPV4_FRAGMENT_MASK == 0x3fff);
static_assert(IPV6_HEADER_LEN == 40 && IPV6_PAYLOAD_LEN == 4 && IPV6_NEXT_HEADER == 6 &&
              IPV6_SADDR == 8 && IPV6_DADDR == 24);
static_assert(UDP_HEADER_LEN == 8 && UDP_DEST == 2 && UDP_LEN == 4 && UDP_CHECK == 6);

// An IPv4 address of the namespace (RTM_NEWADDR).
struct local_v4 {
    uint32_t addr;       // IFA_LOCAL (else IFA_ADDRESS), network order
    uint32_t broadcast;  // IFA_BROADCAST, network order; 0 when none was configured
    uint8_t prefix;
    int ifindex;
};

// An IPv6 address of the namespace (RTM_NEWADDR).
struct local_v6 {
    in6_addr addr;
    int ifindex;
};

// The addresses of a namespace, as the checks need them.
struct local_addresses {
    std::vector<local_v4> v4;
    std::vector<local_v6> v6;
    int loopback_ifindex = 0;  // the namespace's loopback device; 0 while unknown
};

// Where a datagram that passed the checks lies in its IP packet.
struct udp_datagram {
    uint32_t ip_header_len;
    uint32_t udp_len;  // the UDP header's length field: header and payload
    uint16_t dport;    // host order
};

// Whether the stack would deliver the packet at `ip` (from its IP header to the end of what was
// received of the frame), arrived on device `ifindex` of the namespace with `addrs`, to a UDP
// socket bound to [::] and the packet's port; fills *out when it would. `csum_verified`: the
// kernel validated the UDP checksum already, or has not computed it (the host's own frame).
// Reads nothing outside `ip`. Called by the receive thread that owns `addrs`.
[[nodiscard]] bool check_udp_delivery(const local_addresses &addrs,
                                      std::span<const unsigned char> ip, int ifindex,
                                      bool csum_verified, udp_datagram *out);

}  // namespace lumo::plat::linux_backend
