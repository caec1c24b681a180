// The delivery checks described in frame_check.h.
#include "platform/linux/frame_check.h"

#include <arpa/inet.h>

#include <cstring>

namespace lumo::plat::linux_backend {

namespace {

constexpr size_t V4_ADDR_LEN = sizeof(in_addr);
constexpr size_t V6_ADDR_LEN = sizeof(in6_addr);
constexpr uint32_t V4_LIMITED_BROADCAST = 0xffffffff;
constexpr uint32_t V4_LOOPBACK_NET = 0x7f000000;  // 127.0.0.0/8
constexpr uint32_t V4_NET8_MASK = 0xff000000;
constexpr uint32_t V4_MULTICAST_NET = 0xe0000000;  // 224.0.0.0/4
constexpr uint32_t V4_MULTICAST_MASK = 0xf0000000;
// ff02::1:ff00:0/104: a solicited-node group, the address's low 24 bits after the prefix.
constexpr unsigned char V6_SOLICITED_NODE_PREFIX[13] = {0xff, 0x02, 0, 0, 0, 0,   0,
                                                        0,    0,    0, 0, 1, 0xff};
constexpr size_t V6_SOLICITED_NODE_PREFIX_LEN = sizeof(V6_SOLICITED_NODE_PREFIX);

uint32_t load_be16(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

uint32_t load_be32(const unsigned char *p) {
    return load_be16(p) << 16 | load_be16(p + 2);
}

uint32_t sum16(const unsigned char *p, size_t n, uint32_t sum) {
    for (; n > 1; p += 2, n -= 2) {
        sum += load_be16(p);
    }
    if (n == 1) {
        sum += static_cast<uint32_t>(p[0]) << 8;
    }
    return sum;
}

uint16_t fold(uint32_t sum) {
    while ((sum >> 16) != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

// The netmask of a prefix length; lengths beyond 32 (never reported for IPv4) give /32.
uint32_t prefix_mask(uint8_t prefix) {
    return prefix == 0 ? 0 : prefix >= 32 ? ~0u : ~0u << (32 - prefix);
}

// ---- IPv4 (addresses in host order) ----

bool is_v4_multicast(uint32_t a) {
    return (a & V4_MULTICAST_MASK) == V4_MULTICAST_NET;
}

bool is_v4_loopback(uint32_t a) {
    return (a & V4_NET8_MASK) == V4_LOOPBACK_NET;
}

// An address configured on one of the namespace's devices.
bool is_v4_local_address(const local_addresses &addrs, uint32_t a) {
    for (const local_v4 &e : addrs.v4) {
        if (ntohl(e.addr) == a) {
            return true;
        }
    }
    return false;
}

// What the local routing table takes as local: the addresses, and on the loopback device the
// whole prefix of each (127.0.0.0/8 on lo).
bool is_v4_local_destination(const local_addresses &addrs, uint32_t a) {
    for (const local_v4 &e : addrs.v4) {
        const uint32_t addr = ntohl(e.addr);
        if (addr == a) {
            return true;
        }
        const uint32_t mask = prefix_mask(e.prefix);
        if (e.ifindex == addrs.loopback_ifindex && e.prefix > 0 && e.prefix <= 32 &&
            (a & mask) == (addr & mask)) {
            return true;
        }
    }
    return false;
}

// A broadcast route of the local table: the configured broadcast of an address, and the subnet
// broadcast of its prefix when that is shorter than /31 and not in 0.0.0.0/8.
bool is_v4_subnet_broadcast(const local_addresses &addrs, uint32_t a) {
    for (const local_v4 &e : addrs.v4) {
        const uint32_t broadcast = ntohl(e.broadcast);
        if (broadcast != 0 && broadcast != V4_LIMITED_BROADCAST && broadcast == a) {
            return true;
        }
        if (e.prefix == 0 || e.prefix >= 31) {
            continue;
        }
        const uint32_t mask = prefix_mask(e.prefix);
        const uint32_t net = ntohl(e.addr) & mask;
        if ((net & V4_NET8_MASK) != 0 && (net | ~mask) == a) {
            return true;
        }
    }
    return false;
}

bool v4_delivered(const local_addresses &addrs, uint32_t src, uint32_t dst, bool loopback) {
    if (loopback) {
        return is_v4_local_destination(addrs, dst);
    }
    if (is_v4_multicast(src) || src == V4_LIMITED_BROADCAST) {
        return false;
    }
    const bool broadcast = dst == V4_LIMITED_BROADCAST || (src == 0 && dst == 0);
    if (!broadcast) {
        if (src == 0 || dst == 0 || is_v4_loopback(dst) || is_v4_loopback(src) ||
            is_v4_multicast(dst)) {
            return false;
        }
        if (!is_v4_local_destination(addrs, dst) && !is_v4_subnet_broadcast(addrs, dst)) {
            return false;
        }
    }
    // The source check of a namespace without rp_filter: none of its own addresses.
    return src == 0 || !is_v4_local_address(addrs, src);
}

// ---- IPv6 ----

bool is_v6_multicast(const unsigned char *a) {
    return a[0] == 0xff;
}

bool is_v6_loopback(const unsigned char *a) {
    return std::memcmp(a, &in6addr_loopback, V6_ADDR_LEN) == 0;
}

bool is_v6_link_local(const unsigned char *a) {
    return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
}

// An address of the namespace; of device `ifindex` only when that is not 0.
bool is_v6_local_address(const local_addresses &addrs, const unsigned char *a, int ifindex) {
    for (const local_v6 &e : addrs.v6) {
        if ((ifindex == 0 || e.ifindex == ifindex) && std::memcmp(&e.addr, a, V6_ADDR_LEN) == 0) {
            return true;
        }
    }
    return false;
}

// The groups every device with IPv6 joins: all nodes, and the solicited-node group of each of
// its addresses. (The loopback device joins no solicited-node group, but frames on it are not
// checked this way.)
bool is_v6_joined_group(const local_addresses &addrs, const unsigned char *a, int ifindex) {
    static constexpr unsigned char all_nodes[V6_ADDR_LEN] = {0xff, 0x02, 0, 0, 0, 0, 0, 0,
                                                             0,    0,    0, 0, 0, 0, 0, 1};
    if (std::memcmp(a, all_nodes, V6_ADDR_LEN) == 0) {
        return true;
    }
    if (std::memcmp(a, V6_SOLICITED_NODE_PREFIX, V6_SOLICITED_NODE_PREFIX_LEN) != 0) {
        return false;
    }
    for (const local_v6 &e : addrs.v6) {
        if (e.ifindex == ifindex && std::memcmp(e.addr.s6_addr + V6_SOLICITED_NODE_PREFIX_LEN,
                                                a + V6_SOLICITED_NODE_PREFIX_LEN,
                                                V6_ADDR_LEN - V6_SOLICITED_NODE_PREFIX_LEN) == 0) {
            return true;
        }
    }
    return false;
}

bool v6_delivered(const local_addresses &addrs, const unsigned char *src, const unsigned char *dst,
                  int ifindex, bool loopback) {
    if (loopback) {
        return is_v6_local_address(addrs, dst, 0);
    }
    // RFC 4291 section 2.5.3 (loopback) and section 2.7 (multicast sources).
    if (is_v6_multicast(src) || is_v6_loopback(src) || is_v6_loopback(dst)) {
        return false;
    }
    if (is_v6_multicast(dst)) {
        return is_v6_joined_group(addrs, dst, ifindex);
    }
    return is_v6_local_address(addrs, dst, is_v6_link_local(dst) ? ifindex : 0);
}

}  // namespace

bool check_udp_delivery(const local_addresses &addrs, std::span<const unsigned char> packet,
                        int ifindex, bool csum_verified, udp_datagram *out) {
    const unsigned char *ip = packet.data();
    const size_t avail = packet.size();
    const bool loopback = ifindex != 0 && ifindex == addrs.loopback_ifindex;
    uint32_t l3 = 0;      // IP header length
    uint32_t l4_len = 0;  // bytes of the IP payload
    uint32_t pseudo = 0;  // pseudo-header sum without the length
    bool v6 = false;
    if (avail >= IPV4_HEADER_MIN && ip_version(ip) == IPV4_VERSION) {
        l3 = ipv4_header_len(ip);
        const uint32_t total = load_be16(ip + IPV4_TOT_LEN);
        if (l3 < IPV4_HEADER_MIN || l3 > avail || total < l3 || total > avail ||
            ip[IPV4_PROTOCOL] != IPPROTO_UDP ||
            (load_be16(ip + IPV4_FRAG_OFF) & IPV4_FRAGMENT_MASK) != 0 ||
            fold(sum16(ip, l3, 0)) != 0xffff) {
            return false;
        }
        if (!v4_delivered(addrs, load_be32(ip + IPV4_SADDR), load_be32(ip + IPV4_DADDR),
                          loopback)) {
            return false;
        }
        l4_len = total - l3;
        pseudo = sum16(ip + IPV4_SADDR, 2 * V4_ADDR_LEN, IPPROTO_UDP);  // source, destination
    } else if (avail >= IPV6_HEADER_LEN && ip_version(ip) == IPV6_VERSION) {
        l3 = IPV6_HEADER_LEN;
        const uint32_t payload = load_be16(ip + IPV6_PAYLOAD_LEN);
        if (ip[IPV6_NEXT_HEADER] != IPPROTO_UDP || payload > avail - IPV6_HEADER_LEN ||
            !v6_delivered(addrs, ip + IPV6_SADDR, ip + IPV6_DADDR, ifindex, loopback)) {
            return false;
        }
        l4_len = payload;
        pseudo = sum16(ip + IPV6_SADDR, 2 * V6_ADDR_LEN, IPPROTO_UDP);
        v6 = true;
    } else {
        return false;
    }
    if (l4_len < UDP_HEADER_LEN) {
        return false;
    }
    const unsigned char *udp = ip + l3;
    const uint32_t ulen = load_be16(udp + UDP_LEN);
    const uint32_t check = load_be16(udp + UDP_CHECK);
    if (ulen < UDP_HEADER_LEN || ulen > l4_len) {
        return false;
    }
    if (check == 0 ? v6 : !csum_verified && fold(sum16(udp, ulen, pseudo + ulen)) != 0xffff) {
        return false;  // IPv6 requires a checksum; IPv4 may go without one
    }
    *out = {l3, ulen, static_cast<uint16_t>(load_be16(udp + UDP_DEST))};
    return true;
}

}  // namespace lumo::plat::linux_backend
