/*
 * Reads the way to a peer from the kernel over rtnetlink and decides whether packets can carry a
 * ready-made Ethernet header. rtnl_socket::path asks for the route, then for the device and
 * neighbour on the interface that the route named; the parsers turn the replies into path_facts,
 * which decide_link_tx judges. On a watch socket, read_changes passes datagrams to
 * collect_changes, which uses the same kind of parsers to list what changed. Both readers use one
 * receive buffer that open sizes, so open must succeed first.
 */
#include "agent/link_tx.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/link_query.h"

namespace lumo::agent {

namespace {

// One of these bits is enough. Incomplete and failed entries are left out because their link-layer
// address cannot be relied on.
constexpr uint16_t VALID_NUD =
    NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;
constexpr size_t RECV_BUF = 64 * 1024;
// Room for bursts of changes, so that the kernel drops fewer messages. The system's limit on
// receive buffers may cap it.
constexpr int WATCH_RCVBUF = 1 << 20;
constexpr uint32_t WATCH_GROUPS[] = {RTNLGRP_NEIGH, RTNLGRP_LINK, RTNLGRP_IPV4_ROUTE,
                                     RTNLGRP_IPV6_ROUTE};

// Copies instead of casting, since a message in a byte buffer need not be aligned for T. The
// caller must have checked that sizeof(T) bytes are there.
template <class T>
T load(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The message's netlink header, when the message holds it and `fixed` bytes after it, and its
// length fits; its length (the end of the attributes) in *len.
bool header_of(std::span<const uint8_t> msg, size_t fixed, nlmsghdr *hdr) {
    if (msg.size() < NLMSG_HDRLEN)
        return false;
    *hdr = load<nlmsghdr>(msg.data());
    // Both bounds matter: the first keeps reads inside msg, the second makes the fixed struct
    // loadable. A route message needs at least 16 + 12 = 28 bytes.
    return hdr->nlmsg_len <= msg.size() && hdr->nlmsg_len >= NLMSG_HDRLEN + fixed;
}

// Calls fn(type, payload) for each attribute after the fixed header; false when one is
// truncated or runs past the message.
template <class F>
bool walk_attrs(std::span<const uint8_t> msg, const nlmsghdr &hdr, size_t fixed, F fn) {
    // Attributes start after the padded fixed struct: at 16 + 12 = 28 for rtmsg and ndmsg, at 16 +
    // 16 = 32 for ifinfomsg.
    size_t pos = NLMSG_HDRLEN + NLMSG_ALIGN(fixed);
    const size_t end = hdr.nlmsg_len;
    while (pos + sizeof(rtattr) <= end) {
        const auto a = load<rtattr>(msg.data() + pos);
        // A length below the attribute header would underflow the payload size below, and a zero
        // length would never advance pos.
        if (a.rta_len < sizeof(rtattr) || a.rta_len > end - pos)
            return false;
        // The mask strips the nested and byte-order flag bits from the type. A false from fn
        // rejects the whole message.
        if (!fn(static_cast<uint16_t>(a.rta_type & NLA_TYPE_MASK),
                msg.subspan(pos + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0))))
            return false;
        // Lengths exclude padding: a MAC attribute has rta_len 10 but the next one starts 12 bytes
        // on. A tail shorter than an attribute header ends the walk without an error.
        pos += RTA_ALIGN(a.rta_len);
    }
    return true;
}

bool read_address(std::span<const uint8_t> v, bool v6, client::ip_address *out) {
    // The size must match the family exactly, which also bounds the copy below.
    if (v.size() != (v6 ? 16u : 4u))
        return false;
    *out = {};
    out->v6 = v6;
    std::memcpy(out->bytes.data(), v.data(), v.size());
    return true;
}

bool family_v6(uint8_t family, bool *v6) {
    if (family != AF_INET && family != AF_INET6)
        return false;
    *v6 = family == AF_INET6;
    return true;
}

bool is_route_type(uint16_t t) {
    return t == RTM_NEWROUTE || t == RTM_DELROUTE;
}
bool is_link_type(uint16_t t) {
    return t == RTM_NEWLINK || t == RTM_DELLINK;
}
bool is_neigh_type(uint16_t t) {
    return t == RTM_NEWNEIGH || t == RTM_DELNEIGH;
}

// Splits a datagram into its messages; stops at the first truncated one.
template <class F>
void for_each_message(std::span<const uint8_t> datagram, F fn) {
    size_t pos = 0;
    while (pos + NLMSG_HDRLEN <= datagram.size()) {
        const auto hdr = load<nlmsghdr>(datagram.data() + pos);
        // Without a valid length there is no way to find the next message, so the rest of the
        // datagram is dropped. Messages already handed to fn stand.
        if (hdr.nlmsg_len < NLMSG_HDRLEN || hdr.nlmsg_len > datagram.size() - pos)
            return;
        fn(hdr, datagram.subspan(pos, hdr.nlmsg_len));
        pos += NLMSG_ALIGN(hdr.nlmsg_len);
    }
}

void put_attr(std::vector<uint8_t> *req, uint16_t type, const void *data, size_t len) {
    rtattr a{};
    // rta_len leaves out the padding that RTA_SPACE reserves: 6 bytes of data give rta_len 10 in
    // 12 bytes of buffer.
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    a.rta_type = type;
    // An offset rather than a pointer, because resize may move the storage.
    const size_t at = req->size();
    req->resize(at + RTA_SPACE(len), 0);
    std::memcpy(req->data() + at, &a, sizeof a);
    std::memcpy(req->data() + at + RTA_LENGTH(0), data, len);
}

// Leaves nlmsg_len and nlmsg_seq at zero: attributes are still to be appended, so ask() fills both
// in just before sending. Without NLM_F_DUMP the kernel looks up one object instead of listing a
// table.
template <class T>
std::vector<uint8_t> request(uint16_t type, const T &fixed) {
    std::vector<uint8_t> req(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(T)), 0);
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = NLM_F_REQUEST;
    std::memcpy(req.data(), &h, sizeof h);
    std::memcpy(req.data() + NLMSG_HDRLEN, &fixed, sizeof fixed);
    return req;
}

int errno_result() {
    return errno == 0 ? -EIO : -errno;
}

}  // namespace

link_tx decide_link_tx(bool allowed, uint32_t configured_ifindex, const path_facts &f) {
    // With a gateway the frame would have to go to the gateway's MAC, while path() looks up the
    // neighbour entry of the destination itself. Several next hops leave no single device to bind
    // to.
    if (!allowed || !f.has_route || f.route.type != RTN_UNICAST || f.route.gateway ||
        f.route.multipath || f.route.oif == 0)
        return {};
    if (configured_ifindex != 0 && f.route.oif != configured_ifindex)
        return {};
    const device_fact &d = f.device;
    // The facts come from separate requests, so the device is checked against the route's
    // interface again, as is the neighbour entry below.
    if (!f.has_device || d.ifindex != f.route.oif || d.type != ARPHRD_ETHER ||
        (d.flags & IFF_UP) == 0 || (d.flags & IFF_RUNNING) == 0 || !d.has_mac)
        return {};
    const neigh_fact &n = f.neigh;
    if (!f.has_neigh || n.ifindex != f.route.oif || (n.state & VALID_NUD) == 0 || !n.has_mac)
        return {};
    return {f.route.oif, d.mac, n.mac};
}

std::string mac_string(const mac_address &mac) {
    // Six pairs of digits, five colons and the NUL: 12 + 5 + 1 = 18.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return buf;
}

int parse_route_msg(std::span<const uint8_t> msg, route_fact *out) {
    nlmsghdr hdr;
    if (!header_of(msg, sizeof(rtmsg), &hdr) || !is_route_type(hdr.nlmsg_type))
        return -EBADMSG;
    const auto rt = load<rtmsg>(msg.data() + NLMSG_HDRLEN);
    route_fact r;
    r.type = rt.rtm_type;
    const bool ok = walk_attrs(msg, hdr, sizeof(rtmsg), [&r](uint16_t type, auto v) {
        if (type == RTA_OIF) {
            if (v.size() != sizeof(uint32_t))
                return false;
            r.oif = load<uint32_t>(v.data());
        } else if (type == RTA_GATEWAY || type == RTA_VIA) {
            // RTA_VIA is a next hop that may be of another address family; here only its presence
            // counts.
            r.gateway = true;
        } else if (type == RTA_MULTIPATH) {
            r.multipath = true;
        }
        return true;
    });
    if (!ok)
        return -EBADMSG;
    *out = r;
    return 0;
}

int parse_route_prefix(std::span<const uint8_t> msg, route_prefix *out) {
    nlmsghdr hdr;
    if (!header_of(msg, sizeof(rtmsg), &hdr) || !is_route_type(hdr.nlmsg_type))
        return -EBADMSG;
    const auto rt = load<rtmsg>(msg.data() + NLMSG_HDRLEN);
    route_prefix p;
    // The limit on the length also protects prefix_covers, which indexes the address bytes by it.
    if (!family_v6(rt.rtm_family, &p.v6) || rt.rtm_dst_len > (p.v6 ? 128 : 32))
        return -EBADMSG;
    p.len = rt.rtm_dst_len;
    p.dst.v6 = p.v6;
    bool has_dst = false;
    const bool ok = walk_attrs(msg, hdr, sizeof(rtmsg), [&](uint16_t type, auto v) {
        if (type != RTA_DST)
            return true;
        has_dst = true;
        return read_address(v, p.v6, &p.dst);
    });
    // A default route has length 0 and carries no RTA_DST; with any other length a missing address
    // makes the message malformed.
    if (!ok || (!has_dst && p.len != 0))
        return -EBADMSG;
    *out = p;
    return 0;
}

bool prefix_covers(const route_prefix &p, const client::ip_address &addr) {
    if (p.v6 != addr.v6)
        return false;
    const unsigned whole = p.len / 8;
    if (std::memcmp(p.dst.bytes.data(), addr.bytes.data(), whole) != 0)
        return false;
    const unsigned rest = p.len % 8;
    // Full-length prefixes (/32, /128) end here, so the byte after the address is not read.
    if (rest == 0)
        return true;
    const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return ((p.dst.bytes[whole] ^ addr.bytes[whole]) & mask) == 0;
}

int parse_device_msg(std::span<const uint8_t> msg, device_fact *out) {
    nlmsghdr hdr;
    if (!header_of(msg, sizeof(ifinfomsg), &hdr) || !is_link_type(hdr.nlmsg_type))
        return -EBADMSG;
    const auto ifi = load<ifinfomsg>(msg.data() + NLMSG_HDRLEN);
    // The kernel's index is signed; 0 is refused too, because it stands for "no device" in
    // route_fact and link_tx.
    if (ifi.ifi_index <= 0)
        return -EBADMSG;
    device_fact d;
    d.ifindex = static_cast<uint32_t>(ifi.ifi_index);
    d.type = ifi.ifi_type;
    d.flags = ifi.ifi_flags;
    const bool ok = walk_attrs(msg, hdr, sizeof(ifinfomsg), [&d](uint16_t type, auto v) {
        // Devices of other kinds have addresses of other sizes: those are no MAC address.
        if (type == IFLA_ADDRESS && v.size() == d.mac.size()) {
            d.has_mac = true;
            std::memcpy(d.mac.data(), v.data(), v.size());
        }
        return true;
    });
    if (!ok)
        return -EBADMSG;
    *out = d;
    return 0;
}

// Accepts new and deleted entries alike. A deleted one gets state 0, which matches no bit of
// VALID_NUD, so decide_link_tx turns it down even if the message still carries a MAC. An entry
// without NDA_DST parses, with has_dst false.
int parse_neigh_msg(std::span<const uint8_t> msg, neigh_fact *out) {
    nlmsghdr hdr;
    if (!header_of(msg, sizeof(ndmsg), &hdr) || !is_neigh_type(hdr.nlmsg_type))
        return -EBADMSG;
    const auto nd = load<ndmsg>(msg.data() + NLMSG_HDRLEN);
    neigh_fact n;
    bool v6 = false;
    if (!family_v6(nd.ndm_family, &v6) || nd.ndm_ifindex <= 0)
        return -EBADMSG;
    n.ifindex = static_cast<uint32_t>(nd.ndm_ifindex);
    n.state = nd.ndm_state;
    const bool ok = walk_attrs(msg, hdr, sizeof(ndmsg), [&](uint16_t type, auto v) {
        if (type == NDA_DST) {
            n.has_dst = true;
            return read_address(v, v6, &n.dst);
        }
        if (type == NDA_LLADDR && v.size() == n.mac.size()) {
            n.has_mac = true;
            std::memcpy(n.mac.data(), v.data(), v.size());
        }
        return true;
    });
    if (!ok)
        return -EBADMSG;
    if (hdr.nlmsg_type == RTM_DELNEIGH)
        n.state = 0;  // gone: no valid state
    *out = n;
    return 0;
}

// Appends to the lists without removing duplicates. Devices and routes are recorded without saying
// whether they were added, changed or deleted, so a reader must query the current facts to learn
// which.
void collect_changes(std::span<const uint8_t> datagram, rtnl_changes *out) {
    for_each_message(datagram, [out](const nlmsghdr &hdr, std::span<const uint8_t> msg) {
        if (is_neigh_type(hdr.nlmsg_type)) {
            neigh_fact n;
            // Without a destination the entry could not be matched to an address.
            if (parse_neigh_msg(msg, &n) == 0 && n.has_dst)
                out->neighbours.push_back(n);
        } else if (is_link_type(hdr.nlmsg_type)) {
            device_fact d;
            if (parse_device_msg(msg, &d) == 0)
                out->devices.push_back(d.ifindex);
        } else if (is_route_type(hdr.nlmsg_type)) {
            route_prefix p;
            if (parse_route_prefix(msg, &p) == 0)
                out->routes.push_back(p);
        }
    });
}

rtnl_socket::~rtnl_socket() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Builds the new socket completely before replacing the old one, so a failed open leaves a socket
// opened earlier in use.
int rtnl_socket::open(const std::string &path, bool watch) {
    int fd = -1;
    const int err = in_netns(path, [&fd, watch]() {
        fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (watch ? SOCK_NONBLOCK : 0),
                      NETLINK_ROUTE);
        if (fd < 0)
            return errno_result();
        // Port ID 0 lets the kernel assign a unique one, so several of these sockets can exist in
        // one process.
        sockaddr_nl sa{};
        sa.nl_family = AF_NETLINK;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            return errno_result();
        if (!watch) {
            // Bounds each wait in ask() to one second, should an answer never come.
            const timeval tv{1, 0};
            return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0
                                                                                  : errno_result();
        }
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &WATCH_RCVBUF, sizeof WATCH_RCVBUF);
        // Groups are joined by number, one at a time. A watch that misses one of them would
        // overlook changes, so a single failure fails the open.
        for (uint32_t g : WATCH_GROUPS)
            if (::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g, sizeof g) != 0)
                return errno_result();
        return 0;
    });
    // The lambda may fail after it created the socket; fd, captured by reference, then still has
    // to be closed here.
    if (err != 0) {
        if (fd >= 0)
            ::close(fd);
        return err;
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    buf_.resize(RECV_BUF);
    return 0;
}

int rtnl_socket::ask(std::span<uint8_t> req, uint16_t reply_type, std::span<const uint8_t> *reply) {
    // A fresh number for each request lets the loop below skip a late answer to an earlier request
    // that timed out.
    const uint32_t seq = ++seq_;
    nlmsghdr h = load<nlmsghdr>(req.data());
    h.nlmsg_len = static_cast<uint32_t>(req.size());
    h.nlmsg_seq = seq;
    std::memcpy(req.data(), &h, sizeof h);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(req.size()))
        return errno_result();
    for (;;) {
        // MSG_TRUNC makes recv return the datagram's real length even when it exceeds the buffer,
        // which is how the check below notices a cut answer.
        const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_TRUNC);
        // EAGAIN here means that the receive time-out set in open ran out.
        if (n < 0)
            return errno == EAGAIN ? -ETIMEDOUT : errno_result();
        if (static_cast<size_t>(n) > buf_.size())
            return -EMSGSIZE;
        // Real results are 0 or negative, so 1 is free to mark a datagram that held nothing for
        // this request; the loop then receives again.
        int result = 1;  // not yet answered
        for_each_message(std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n)),
                         [&](const nlmsghdr &m, std::span<const uint8_t> msg) {
                             if (m.nlmsg_seq != seq || result != 1)
                                 return;
                             if (m.nlmsg_type == NLMSG_ERROR) {
                                 int32_t e = -EBADMSG;
                                 if (msg.size() >= NLMSG_HDRLEN + sizeof e)
                                     e = load<int32_t>(msg.data() + NLMSG_HDRLEN);
                                 // An error message with code 0 is a bare acknowledgement. It
                                 // carries no object, so it counts as a bad answer.
                                 result = e < 0 ? e : -EBADMSG;
                             } else if (m.nlmsg_type == reply_type) {
                                 *reply = msg;
                                 result = 0;
                             }
                         });
        if (result != 1)
            return result;
    }
}

// Three requests in a fixed order, since the later two need the route's interface. A time-out or
// an oversized answer aborts, because nothing was learned; another error, such as the kernel
// having no entry, just leaves that has_ flag false and goes on. Each reply points into buf_ and
// is parsed before the next ask() overwrites it.
int rtnl_socket::path(const client::ip_address &src, const client::ip_address &dst, uint32_t oif,
                      path_facts *out) {
    if (fd_ < 0)
        return -EBADF;
    *out = {};
    const size_t alen = dst.v6 ? 16 : 4;
    const uint8_t family = dst.v6 ? AF_INET6 : AF_INET;
    std::span<const uint8_t> reply;

    rtmsg rt{};
    rt.rtm_family = family;
    // A lookup for a single host: 4 * 8 = 32 bits or 16 * 8 = 128.
    rt.rtm_dst_len = static_cast<unsigned char>(alen * 8);
    std::vector<uint8_t> req = request(RTM_GETROUTE, rt);
    put_attr(&req, RTA_DST, dst.bytes.data(), alen);
    // The family and address length come from dst, so a source of the other family cannot be
    // expressed and is left out.
    if (src.v6 == dst.v6) {
        // request() has already copied rt, so the source length is set in the buffer itself.
        reinterpret_cast<rtmsg *>(req.data() + NLMSG_HDRLEN)->rtm_src_len =
            static_cast<unsigned char>(alen * 8);
        put_attr(&req, RTA_SRC, src.bytes.data(), alen);
    }
    if (oif != 0)
        put_attr(&req, RTA_OIF, &oif, sizeof oif);
    int err = ask(req, RTM_NEWROUTE, &reply);
    if (err == 0)
        out->has_route = parse_route_msg(reply, &out->route) == 0;
    else if (err == -ETIMEDOUT || err == -EMSGSIZE)
        return err;
    if (!out->has_route || out->route.oif == 0)
        return 0;  // the kernel has no route: IP-level

    ifinfomsg ifi{};
    ifi.ifi_index = static_cast<int>(out->route.oif);
    req = request(RTM_GETLINK, ifi);
    err = ask(req, RTM_NEWLINK, &reply);
    if (err == 0)
        out->has_device = parse_device_msg(reply, &out->device) == 0;
    else if (err == -ETIMEDOUT || err == -EMSGSIZE)
        return err;

    // A lookup of one neighbour entry needs both the interface and the address as its key.
    ndmsg nd{};
    nd.ndm_family = family;
    nd.ndm_ifindex = static_cast<int>(out->route.oif);
    req = request(RTM_GETNEIGH, nd);
    put_attr(&req, NDA_DST, dst.bytes.data(), alen);
    err = ask(req, RTM_NEWNEIGH, &reply);
    if (err == 0)
        out->has_neigh = parse_neigh_msg(reply, &out->neigh) == 0;
    else if (err == -ETIMEDOUT || err == -EMSGSIZE)
        return err;
    return 0;
}

int rtnl_socket::read_changes(rtnl_changes *out) {
    int result = 0;
    for (;;) {
        // MSG_DONTWAIT ends the loop once the queue is empty, whatever mode the socket was opened
        // in.
        const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
        if (n < 0 && errno == ENOBUFS) {
            // The kernel dropped messages: nothing said since can be trusted to be complete.
            out->everything = true;
            result = -ENOBUFS;
            // The error is cleared once reported, so reading goes on and empties the queue; result
            // keeps the loss for the caller.
            continue;
        }
        if (n <= 0)
            return result;  // nothing more (EAGAIN), or an error the next read meets again
        collect_changes(std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n)), out);
    }
}

}  // namespace lumo::agent
