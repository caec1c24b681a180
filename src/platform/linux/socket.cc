// Receive and transmit sockets of a namespace on Linux.
//
// Receive: a real UDP socket on [::]:port (IPV6_V6ONLY off) created inside the namespace, so
// the port is claimed exactly as a bind would claim it and a port in use fails. It carries a
// drop-all filter: nothing ever queues on it. Its datagrams come, as whole frames, from the
// namespace's receive rings (packet_rx.cc), which queue them here and call the data-ready
// callback in the receive thread.
//
// Transmit: type 0 holds an IPv4 raw socket (IPPROTO_RAW: header included) and an IPv6 raw
// socket with IPV6_HDRINCL; a send goes to the IPv4 one when its destination is a v4-mapped
// address, with an IPV6_PKTINFO control message turned into the IP_PKTINFO it stands for, and
// to the IPv6 one otherwise. Type 1 is a packet socket of protocol 0 (it receives nothing).
// Both are ordinary sockets: each counts in its namespace's use count until released.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux/futex.h"
#include "platform/linux/netns.h"
#include "platform/linux/packet_filter.h"
#include "platform/linux/packet_rx.h"
#include "platform/linux/socket_internal.h"
#include "platform/log.h"

#ifndef IPV6_HDRINCL
#define IPV6_HDRINCL 36
#endif

namespace lumo::plat {
namespace {

using linux_backend::net_hold;
using linux_backend::net_unhold;
using linux_backend::run_in_namespace;

// A receive socket holds at most this many datagrams (the callback takes each at once).
constexpr uint32_t k_rx_queue_limit = 1024;

// A v4-mapped IPv6 address (::ffff:a.b.c.d, RFC 4291 section 2.5.5.2) holds the IPv4
// address in its last four bytes.
constexpr size_t k_v4_mapped_offset = sizeof(in6_addr) - sizeof(in_addr);

thread_local socket *t_in_callback = nullptr;

int create_in(net *ns, int family, int type, int protocol) {
    return run_in_namespace(ns, [=] {
        int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
        return fd < 0 ? -errno : fd;
    });
}

int set_int(int fd, int level, int name, int value) {
    if (fd < 0) {
        return 0;
    }
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : -errno;
}

void purge_rx_queue(socket *s) {
    sk_buff *q;
    {
        spin_guard g(s->rx_lock);
        q = s->rx_head;
        s->rx_head = nullptr;
        s->rx_tail = nullptr;
        s->rx_count = 0;
    }
    kfree_skb_list(q);
}

void finish_release(socket *s) {
    if (s->fd >= 0) {
        close(s->fd);
    }
    if (s->fd4 >= 0) {
        close(s->fd4);
    }
    purge_rx_queue(s);
    net_unhold(s->ns, s->kind != socket_kind::rx_udp);
    delete s;
}

// The IP_PKTINFO message for an IPv4 send, from the message the caller gave.
size_t ipv4_control(const send_desc &msg, unsigned char *out, size_t out_len) {
    if (msg.control == nullptr || msg.controllen < sizeof(cmsghdr)) {
        return 0;
    }
    cmsghdr in{};
    std::memcpy(&in, msg.control, sizeof(in));
    if (in.cmsg_len > msg.controllen || in.cmsg_len < CMSG_LEN(0)) {
        return 0;
    }
    const auto *payload = static_cast<const unsigned char *>(msg.control) + CMSG_LEN(0);
    size_t payload_len = in.cmsg_len - CMSG_LEN(0);
    in_pktinfo info{};
    if (in.cmsg_level == SOL_IP && in.cmsg_type == IP_PKTINFO &&
        payload_len >= sizeof(in_pktinfo)) {
        std::memcpy(&info, payload, sizeof(info));
    } else if (in.cmsg_level == SOL_IPV6 && in.cmsg_type == IPV6_PKTINFO &&
               payload_len >= sizeof(in6_pktinfo)) {
        in6_pktinfo v6;
        std::memcpy(&v6, payload, sizeof(v6));
        info.ipi_ifindex = static_cast<int>(v6.ipi6_ifindex);
        if (IN6_IS_ADDR_V4MAPPED(&v6.ipi6_addr)) {
            std::memcpy(&info.ipi_spec_dst, &v6.ipi6_addr.s6_addr[12], 4);
        }
    } else {
        return 0;
    }
    if (out_len < CMSG_SPACE(sizeof(in_pktinfo))) {
        return 0;
    }
    std::memset(out, 0, CMSG_SPACE(sizeof(in_pktinfo)));
    auto *c = reinterpret_cast<cmsghdr *>(out);
    c->cmsg_level = SOL_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    return CMSG_SPACE(sizeof(in_pktinfo));
}

// What a send on the IPv4 socket needs beyond the caller's message.
struct v4_extra {
    sockaddr_in dst;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
};

int send_flags(const send_desc &msg) {
    return MSG_DONTWAIT | MSG_NOSIGNAL | static_cast<int>(msg.flags & LUMO_MSG_CONFIRM);
}

// Fills *m (its one vector in *iov, an IPv4 send's address and control in *x) for the send of
// msg on s; the descriptor to send on, or a negative errno. *m points into msg and *x, which
// must outlive the send.
int prepare_send(socket *s, const send_desc &msg, msghdr *m, iovec *iov, v4_extra *x) {
    *iov = {const_cast<void *>(msg.data), msg.len};
    *m = {};
    m->msg_iov = iov;
    m->msg_iovlen = 1;
    const void *name = msg.name;
    socklen_t namelen = static_cast<socklen_t>(msg.namelen);
    const void *control = msg.control;
    size_t controllen = msg.controllen;
    int fd = s->fd;
    switch (s->kind) {
        case socket_kind::tx_packet:
            break;
        case socket_kind::tx_ip: {
            sockaddr_in6 dst{};
            if (msg.name == nullptr || msg.namelen < sizeof(dst)) {
                return -EINVAL;
            }
            std::memcpy(&dst, msg.name, sizeof(dst));
            if (dst.sin6_family != AF_INET6) {
                return -EAFNOSUPPORT;
            }
            namelen = sizeof(dst);
            if (IN6_IS_ADDR_V4MAPPED(&dst.sin6_addr)) {
                x->dst = {};
                x->dst.sin_family = AF_INET;
                std::memcpy(&x->dst.sin_addr, dst.sin6_addr.s6_addr + k_v4_mapped_offset,
                            sizeof(in_addr));
                name = &x->dst;
                namelen = sizeof(x->dst);
                controllen = ipv4_control(msg, x->control, sizeof(x->control));
                control = x->control;
                fd = s->fd4;
            }
            break;
        }
        case socket_kind::rx_udp:
            return -EOPNOTSUPP;
    }
    m->msg_name = const_cast<void *>(name);
    m->msg_namelen = namelen;
    m->msg_control = controllen != 0 ? const_cast<void *>(control) : nullptr;
    m->msg_controllen = controllen;
    return fd;
}

// Sends n prepared messages on fd with as few sendmmsg calls as their results allow. sendmmsg
// stops at the first message that fails and reports only those sent before it, so the send is
// resumed there: a call whose first message fails yields that message's errno.
void send_run(int fd, mmsghdr *mm, unsigned n, int flags, int *results) {
    unsigned i = 0;
    while (i < n) {
        const int r = sendmmsg(fd, mm + i, n - i, flags);
        if (r <= 0) {
            results[i] = r < 0 ? -errno : -EIO;
            ++i;
            continue;
        }
        for (unsigned j = 0; j < static_cast<unsigned>(r); ++j) {
            results[i + j] = static_cast<int>(mm[i + j].msg_len);
        }
        i += static_cast<unsigned>(r);
    }
}

// At most this many messages are prepared at once (their headers live on the stack).
constexpr unsigned k_batch_chunk = 64;

}  // namespace

int sock_create_kern(net *ns, int family, int type, int protocol, socket **out) {
    if (family != LUMO_AF_INET6 || type != LUMO_SOCK_DGRAM || (protocol != 0 && protocol != 17)) {
        return -EAFNOSUPPORT;
    }
    int fd = create_in(ns, AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        return fd;
    }
    // Nothing may queue on it: its datagrams reach the engine through the receive rings.
    if (int err = linux_backend::attach_filter(fd, {BPF_STMT(BPF_RET | BPF_K, 0)}); err != 0) {
        close(fd);
        return err;
    }
    auto *s = new socket;
    s->kind = socket_kind::rx_udp;
    s->ns = ns;
    s->fd = fd;
    net_hold(ns, false);
    *out = s;
    return 0;
}

int sock_create(net *ns, int family, int type, int protocol, socket **out) {
    auto *s = new socket;
    s->ns = ns;
    if (family == LUMO_AF_INET6 && type == LUMO_SOCK_RAW && protocol == LUMO_IPPROTO_RAW) {
        s->kind = socket_kind::tx_ip;
        s->fd4 = create_in(ns, AF_INET, SOCK_RAW, IPPROTO_RAW);
        s->fd = create_in(ns, AF_INET6, SOCK_RAW, IPPROTO_RAW);
        if (s->fd >= 0) {
            (void)set_int(s->fd, SOL_IPV6, IPV6_HDRINCL, 1);
        }
    } else if (family == LUMO_AF_PACKET && type == LUMO_SOCK_RAW && protocol == 0) {
        s->kind = socket_kind::tx_packet;
        s->fd = create_in(ns, AF_PACKET, SOCK_RAW, 0);
    } else {
        delete s;
        return -EAFNOSUPPORT;
    }
    int err = s->fd < 0 ? s->fd : (s->kind == socket_kind::tx_ip && s->fd4 < 0 ? s->fd4 : 0);
    if (err != 0) {
        if (s->fd >= 0) {
            close(s->fd);
        }
        if (s->fd4 >= 0) {
            close(s->fd4);
        }
        delete s;
        return err;
    }
    net_hold(ns, true);
    *out = s;
    return 0;
}

int kernel_bind_in6_any(socket *sock, uint16_t port) {
    if (sock->kind != socket_kind::rx_udp || sock->port.load() != 0) {
        return -EINVAL;
    }
    int err = set_int(sock->fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    if (err != 0) {
        return err;
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    if (bind(sock->fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        return -errno;
    }
    sock->port.store(port);
    return linux_backend::packet_rx_add_port(sock);
}

void sock_release(socket *sock) {
    if (sock == nullptr) {
        return;
    }
    if (sock->kind == socket_kind::rx_udp) {
        sock->dead.store(true);
        if (sock->port.load() != 0) {
            linux_backend::packet_rx_remove_port(sock);
        }
        if (t_in_callback == sock) {
            // Released from its own callback: the delivery finishes the release.
            sock->release_deferred = true;
            return;
        }
        // From here the delivery that ends the last call wakes us (socket_deliver).
        uint32_t n = sock->callbacks.fetch_or(k_callbacks_released) | k_callbacks_released;
        while (n != k_callbacks_released) {
            linux_backend::futex_wait(&sock->callbacks, n);
            n = sock->callbacks.load();
        }
    }
    finish_release(sock);
}

void sock_set_data_ready(socket *sock, void (*fn)(socket *sock), void *user_data) {
    sock->user_data.store(user_data);
    sock->data_ready.store(fn);
}

void *sock_user_data(const socket *sock) {
    return sock->user_data.load();
}

void sock_set_rx_prefetch(socket *sock, rx_prefetch_fn fn) {
    sock->rx_prefetch.store(fn);
}

sk_buff *skb_recv_udp(socket *sock, unsigned /*flags*/, int *err) {
    spin_guard g(sock->rx_lock);
    sk_buff *skb = sock->rx_head;
    if (skb == nullptr) {
        *err = -EAGAIN;
        return nullptr;
    }
    sock->rx_head = skb->next;
    if (sock->rx_head == nullptr) {
        sock->rx_tail = nullptr;
    }
    --sock->rx_count;
    skb->next = nullptr;
    *err = 0;
    return skb;
}

int sock_set_sndbuf_force(socket *sock, int bytes) {
    for (int fd : {sock->fd, sock->fd4}) {
        if (fd >= 0 && set_int(fd, SOL_SOCKET, SO_SNDBUFFORCE, bytes) != 0) {
            int err = set_int(fd, SOL_SOCKET, SO_SNDBUF, bytes);
            if (err != 0) {
                return err;
            }
        }
    }
    return 0;
}

int sock_set_priority(socket *sock, int priority) {
    for (int fd : {sock->fd, sock->fd4}) {
        int err = set_int(fd, SOL_SOCKET, SO_PRIORITY, priority);
        if (err != 0) {
            return err;
        }
    }
    return 0;
}

int kernel_sendmsg(socket *sock, const send_desc &msg) {
    msghdr m;
    iovec iov;
    v4_extra extra;
    const int fd = prepare_send(sock, msg, &m, &iov, &extra);
    if (fd < 0) {
        return fd;
    }
    const ssize_t n = sendmsg(fd, &m, send_flags(msg));
    return n < 0 ? -errno : static_cast<int>(n);
}

void kernel_sendmsg_batch(socket *sock, const send_desc *msgs, unsigned n, int *results) {
    mmsghdr mm[k_batch_chunk];
    iovec iov[k_batch_chunk];
    v4_extra extra[k_batch_chunk];
    int fds[k_batch_chunk];
    for (unsigned first = 0; first < n; first += k_batch_chunk) {
        const unsigned count = std::min(n - first, k_batch_chunk);
        const send_desc *msg = msgs + first;
        int *result = results + first;
        for (unsigned i = 0; i < count; ++i) {
            fds[i] = prepare_send(sock, msg[i], &mm[i].msg_hdr, &iov[i], &extra[i]);
            mm[i].msg_len = 0;
            if (fds[i] < 0) {
                result[i] = fds[i];
            }
        }
        // Runs of consecutive messages on one descriptor with the same flags go out together.
        for (unsigned i = 0; i < count;) {
            if (fds[i] < 0) {
                ++i;
                continue;
            }
            const int flags = send_flags(msg[i]);
            unsigned end = i + 1;
            while (end < count && fds[end] == fds[i] && send_flags(msg[end]) == flags) {
                ++end;
            }
            send_run(fds[i], mm + i, end - i, flags, result + i);
            i = end;
        }
    }
}

}  // namespace lumo::plat

namespace lumo::plat::linux_backend {

void socket_deliver(socket *s, sk_buff *skb) {
    void (*fn)(socket *) = s->data_ready.load();
    bool queued = false;
    if (skb != nullptr && fn != nullptr && !s->dead.load()) {
        spin_guard g(s->rx_lock);
        if (s->rx_count < k_rx_queue_limit) {
            skb->next = nullptr;
            if (s->rx_tail != nullptr) {
                s->rx_tail->next = skb;
            } else {
                s->rx_head = skb;
            }
            s->rx_tail = skb;
            ++s->rx_count;
            queued = true;
        }
    }
    if (!queued) {
        kfree_skb(skb);
    } else {
        socket *outer = t_in_callback;
        t_in_callback = s;
        fn(s);
        t_in_callback = outer;
    }
    if (s->release_deferred) {
        s->callbacks.fetch_sub(1);
        finish_release(s);
        return;
    }
    // A release may free the socket as soon as the count is 0, so nothing of it is read after
    // the decrement: whether a release waits comes with the count itself, and the wake takes
    // only the word's address.
    if (s->callbacks.fetch_sub(1) == (k_callbacks_released | 1)) {
        futex_wake_all(&s->callbacks);
    }
}

}  // namespace lumo::plat::linux_backend
