// The link and address tracking described in link_track.h.
#include "platform/linux/link_track.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/netns.h"

namespace lumo::plat::linux_backend {

// Keeps a link_table in step with the kernel and derives from it which devices each receive ring
// takes or skips. open_link_table subscribes the socket to changes, and resync_link_table then
// empties the table and refills it through two dumps. Dump answers and live events take the same
// path: read_link_events passes each message to parse_link or parse_addr, which replace what they
// know rather than add to it, so hearing something twice does no harm. When read_link_events
// returns -ENOBUFS, the table may have missed changes until a resync succeeds.
bool is_lag_member(const link_table &t, const device &d) {
    if (d.slave_kind == "bond" || d.slave_kind == "team") {
        return true;
    }
    auto m = t.devices.find(d.master);
    return d.master != 0 && m != t.devices.end() &&
           (m->second.kind == "bond" || m->second.kind == "team");
}

bool receives_itself(const device &d) {
    return d.master == 0 || d.slave_kind == "vrf";
}

bool is_aggregate(const device &d) {
    return d.kind == "bond" || d.kind == "team";
}

// A bond inside a VRF receives for itself, so it is skipped only while aggregate_ring is true; a
// bond that is a bridge port is skipped either way.
bool main_ring_skips(const device &d, bool aggregate_ring) {
    return !receives_itself(d) || (aggregate_ring && is_aggregate(d));
}

std::vector<int> aggregates_of(const link_table &t) {
    std::vector<int> out;
    for (const auto &[ifindex, d] : t.devices) {
        // This must stay the exact condition that aggregate_ring adds in main_ring_skips;
        // otherwise a device would be taken by both rings or by neither.
        if (receives_itself(d) && is_aggregate(d)) {
            out.push_back(ifindex);
        }
    }
    return out;
}

std::vector<int> skipped_of(const link_table &t, bool aggregate_ring) {
    std::vector<int> out;
    for (const auto &[ifindex, d] : t.devices) {
        if (main_ring_skips(d, aggregate_ring)) {
            out.push_back(ifindex);
        }
    }
    return out;
}

namespace {

void forget_device(link_table *t, int ifindex) {
    auto it = t->devices.find(ifindex);
    if (it == t->devices.end()) {
        return;
    }
    t->devices.erase(it);
    // Addresses go with their device, so a later device that gets the same index does not inherit
    // them.
    std::erase_if(t->addrs.v4, [ifindex](const local_v4 &a) { return a.ifindex == ifindex; });
    std::erase_if(t->addrs.v6, [ifindex](const local_v6 &a) { return a.ifindex == ifindex; });
    if (t->addrs.loopback_ifindex == ifindex) {
        t->addrs.loopback_ifindex = 0;
    }
}

void parse_link(link_table *t, const nlmsghdr *h) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        return;
    }
    const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
    if (h->nlmsg_type == RTM_DELLINK) {
        forget_device(t, ifi->ifi_index);
        return;
    }
    auto [it, added] = t->devices.try_emplace(ifi->ifi_index);
    device &d = it->second;
    // The message describes the link's full state, and an absent attribute means there is no such
    // value. A device that left its bond comes without IFLA_MASTER, so without this reset it would
    // still count as a member.
    d.master = 0;
    d.ingress_drop_offered = false;
    d.kind.clear();
    d.slave_kind.clear();
    if ((ifi->ifi_flags & IFF_LOOPBACK) != 0) {
        t->addrs.loopback_ifindex = ifi->ifi_index;
    }
    // Signed, because RTA_NEXT subtracts the padded length: a last attribute of 5 bytes with 5
    // left takes off 8 and leaves -3, which RTA_OK must see as the end.
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (const rtattr *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFLA_MASTER && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
            uint32_t m;
            std::memcpy(&m, RTA_DATA(a), sizeof(m));
            d.master = static_cast<int>(m);
        } else if (a->rta_type == IFLA_LINKINFO) {
            int inner = static_cast<int>(RTA_PAYLOAD(a));
            for (const rtattr *b = static_cast<const rtattr *>(RTA_DATA(a)); RTA_OK(b, inner);
                 b = RTA_NEXT(b, inner)) {
                const char *str = static_cast<const char *>(RTA_DATA(b));
                // Bounded by the payload, so a string without a terminating NUL is not read past
                // its attribute.
                size_t n = strnlen(str, RTA_PAYLOAD(b));
                if (b->rta_type == IFLA_INFO_KIND) {
                    d.kind.assign(str, n);
                } else if (b->rta_type == IFLA_INFO_SLAVE_KIND) {
                    d.slave_kind.assign(str, n);
                }
            }
        }
    }
}

void parse_addr(link_table *t, const nlmsghdr *h) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        return;
    }
    const auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
    const void *local = nullptr;
    const void *address = nullptr;
    const void *broadcast = nullptr;
    // 4 bytes for IPv4, 16 otherwise. Shorter attributes are skipped below, which keeps the
    // fixed-size copies further down inside the payload.
    size_t want = ifa->ifa_family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (const rtattr *a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (RTA_PAYLOAD(a) < want) {
            continue;
        }
        if (a->rta_type == IFA_LOCAL) {
            local = RTA_DATA(a);
        } else if (a->rta_type == IFA_ADDRESS) {
            address = RTA_DATA(a);
        } else if (a->rta_type == IFA_BROADCAST) {
            broadcast = RTA_DATA(a);
        }
    }
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL our own, so
    // IFA_LOCAL wins. IPv6 addresses commonly come with IFA_ADDRESS alone.
    const void *addr = local != nullptr ? local : address;
    if (addr == nullptr) {
        return;
    }
    const int ifindex = static_cast<int>(ifa->ifa_index);
    const bool add = h->nlmsg_type == RTM_NEWADDR;
    if (ifa->ifa_family == AF_INET) {
        local_v4 e{};
        std::memcpy(&e.addr, addr, sizeof(e.addr));
        if (broadcast != nullptr) {
            std::memcpy(&e.broadcast, broadcast, sizeof(e.broadcast));
        }
        e.prefix = ifa->ifa_prefixlen;
        e.ifindex = ifindex;
        // Erasing first serves both message types: for a removal it is the whole work, and for an
        // addition it keeps an address reported by both an event and a dump from being listed
        // twice.
        std::erase_if(t->addrs.v4, [&e](const local_v4 &o) {
            return o.addr == e.addr && o.ifindex == e.ifindex;
        });
        if (add) {
            t->addrs.v4.push_back(e);
        }
    } else if (ifa->ifa_family == AF_INET6) {
        local_v6 e{};
        std::memcpy(&e.addr, addr, sizeof(e.addr));
        e.ifindex = ifindex;
        std::erase_if(t->addrs.v6, [&e](const local_v6 &o) {
            return std::memcmp(&o.addr, &e.addr, sizeof(e.addr)) == 0 && o.ifindex == e.ifindex;
        });
        if (add) {
            t->addrs.v6.push_back(e);
        }
    }
}

// Dumps links or addresses and handles the answer (and the events read on the way).
int dump(link_table *t, uint16_t type, bool *links_changed) {
    struct {
        nlmsghdr h;
        ifinfomsg body;  // ifaddrmsg is smaller and starts with the family as well
    } req{};
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Incremented before use, so the first dump carries 1; 0 tells read_link_events that no dump
    // is awaited.
    req.h.nlmsg_seq = ++t->seq;
    req.h.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg));
    req.body.ifi_family = AF_UNSPEC;
    if (send(t->fd, &req, req.h.nlmsg_len, 0) < 0) {
        return -errno;
    }
    for (;;) {
        pollfd p{t->fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            return -ETIMEDOUT;
        }
        // 0 means the socket is drained but the dump has not ended, so the loop polls again, with
        // a fresh 5 s.
        int r = read_link_events(t, req.h.nlmsg_seq, links_changed);
        if (r == 1) {
            return 0;
        }
        if (r < 0) {
            return r;
        }
    }
}

}  // namespace

int read_link_events(link_table *t, uint32_t seq, bool *links_changed) {
    alignas(nlmsghdr) unsigned char buf[32768];
    for (;;) {
        ssize_t n = recv(t->fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) {
            // ENOBUFS is the kernel's sign that the receive buffer overflowed and messages were
            // dropped. EAGAIN, the normal end of the loop, gives 0.
            return errno == ENOBUFS ? -ENOBUFS : 0;
        }
        auto len = static_cast<unsigned>(n);
        bool ended = false;
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
            switch (h->nlmsg_type) {
                case RTM_NEWLINK:
                case RTM_DELLINK:
                    parse_link(t, h);
                    *links_changed = true;
                    break;
                case RTM_NEWADDR:
                case RTM_DELADDR:
                    parse_addr(t, h);
                    break;
                case NLMSG_DONE:
                case NLMSG_ERROR:
                    // Only the awaited sequence number counts, so the late end of an abandoned
                    // dump is ignored. The rest of the buffer is still handled before returning;
                    // later datagrams stay queued for the next call.
                    ended = ended || (seq != 0 && h->nlmsg_seq == seq);
                    break;
                default:
                    break;
            }
        }
        if (ended) {
            return 1;
        }
    }
}

int resync_link_table(link_table *t, bool *links_changed) {
    // Events were lost: a device deleted meanwhile is in no dump, so nothing known is kept.
    t->devices.clear();
    t->addrs.v4.clear();
    t->addrs.v6.clear();
    t->addrs.loopback_ifindex = 0;
    *links_changed = true;
    int err = dump(t, RTM_GETLINK, links_changed);
    if (err == 0) {
        // Started only after the link dump has ended, since a netlink socket runs one dump at a
        // time. If either fails, the table is left partly filled.
        err = dump(t, RTM_GETADDR, links_changed);
    }
    return err;
}

int open_link_table(net *ns, link_table *t) {
    // A socket stays in the namespace it was created in, so only its creation has to run there.
    int fd = run_in_namespace(ns, [] {
        int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        return s < 0 ? -errno : s;
    });
    if (fd < 0) {
        return fd;
    }
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    int rcvbuf = 1 << 20;
    // SO_RCVBUFFORCE may exceed the system's limit but needs CAP_NET_ADMIN; the fallback is
    // capped. A smaller buffer only makes lost events, and so resyncs, more likely.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    }
    // Binding joins the multicast groups. It comes before any dump, so a change made during one is
    // queued as an event instead of being missed.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = -errno;
        close(fd);
        return err;
    }
    t->fd = fd;
    return 0;
}

void close_link_table(link_table *t) {
    if (t->fd >= 0) {
        close(t->fd);
        // Makes a second call do nothing; the descriptor number may by then belong to another
        // file.
        t->fd = -1;
    }
}

}  // namespace lumo::plat::linux_backend
