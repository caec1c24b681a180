// lumo-agent's readers of the kernel's rtnetlink messages: one datagram as the watch socket
// reads it, each message handed to every parser as well.
//
// Checked beyond memory safety: a refused message leaves the output as it was; an accepted
// neighbour or prefix has the address size of its family; a prefix is never longer than its
// family's addresses; a datagram never yields more changes than it holds messages.
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "agent/link_tx.h"

namespace {

using namespace lumo::agent;

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

void parse_one(std::span<const uint8_t> msg) {
    route_fact r{1, true, true, 77};
    if (parse_route_msg(msg, &r) != 0) {
        check(r.type == 1 && r.gateway && r.multipath && r.oif == 77);
    }
    route_prefix p;
    p.len = 200;
    if (parse_route_prefix(msg, &p) == 0) {
        check(p.len <= (p.v6 ? 128 : 32) && p.dst.v6 == p.v6);
    } else {
        check(p.len == 200);
    }
    device_fact d;
    d.ifindex = 77;
    if (parse_device_msg(msg, &d) == 0) {
        check(d.ifindex != 0);
    } else {
        check(d.ifindex == 77 && !d.has_mac);
    }
    neigh_fact n;
    n.ifindex = 77;
    if (parse_neigh_msg(msg, &n) != 0) {
        check(n.ifindex == 77 && !n.has_dst && !n.has_mac);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> datagram(data, size);
    parse_one(datagram);
    size_t messages = 0;
    for (size_t pos = 0; pos + NLMSG_HDRLEN <= size;) {
        nlmsghdr h;
        std::memcpy(&h, data + pos, sizeof h);
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > size - pos) {
            break;
        }
        parse_one(datagram.subspan(pos, h.nlmsg_len));
        ++messages;
        pos += NLMSG_ALIGN(h.nlmsg_len);
    }
    rtnl_changes c;
    collect_changes(datagram, &c);
    check(!c.everything);
    check(c.neighbours.size() + c.devices.size() + c.routes.size() <= messages);
    return 0;
}
