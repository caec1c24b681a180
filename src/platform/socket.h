// Receive and transmit sockets of a namespace.
//
// Receive: UDP sockets bound on [::]:port. Their data-ready callback runs in softirq context
// whenever a datagram is queued; skb_recv_udp() takes one. A received buffer's data is the UDP
// payload; its mac_header and network_header are set (link-layer header, IP header), skb_iif is
// the arrival interface and member_ifindex the member link (0 outside a bond or team).
//
// Transmit: type 0 is an IP-level raw socket with the header included (family AF_INET6,
// protocol IPPROTO_RAW; the v4-mapped destination selects IPv4), type 1 a link-level packet
// socket. Created "as an ordinary socket", each holds a reference on its namespace.
#pragma once

#include <cstdint>

#include "platform/skbuff.h"

namespace lumo::plat {

struct net;
struct socket;

inline constexpr int LUMO_AF_INET = 2;
inline constexpr int LUMO_AF_INET6 = 10;
inline constexpr int LUMO_AF_PACKET = 17;
inline constexpr int LUMO_SOCK_DGRAM = 2;
inline constexpr int LUMO_SOCK_RAW = 3;
inline constexpr int LUMO_IPPROTO_RAW = 255;
inline constexpr unsigned LUMO_MSG_CONFIRM = 0x800;
inline constexpr unsigned LUMO_MSG_DONTWAIT = 0x40;

// A kernel-internal socket: holds no reference on the namespace. 0 or a negative errno.
[[nodiscard]] int sock_create_kern(net *ns, int family, int type, int protocol, socket **out);
// An ordinary socket: holds a reference on the namespace until released.
[[nodiscard]] int sock_create(net *ns, int family, int type, int protocol, socket **out);
// Binds an AF_INET6 datagram socket to [::]:port (port in host order). 0 or a negative errno.
[[nodiscard]] int kernel_bind_in6_any(socket *sock, uint16_t port);
// Closes the socket. Once it returns no data-ready callback of it runs or will run.
void sock_release(socket *sock);

// Installs the data-ready callback and its user data (a receive socket's VRF).
void sock_set_data_ready(socket *sock, void (*fn)(socket *sock), void *user_data);
[[nodiscard]] void *sock_user_data(const socket *sock);
// Takes one queued datagram without blocking; nullptr with *err = -EAGAIN when none.
[[nodiscard]] sk_buff *skb_recv_udp(socket *sock, unsigned flags, int *err);

// A receive socket's prefetch hook: the platform's guess of a datagram to come, so that the
// engine can start fetching what it will need for it while it handles the one before. The
// platform calls fn(sock, payload, len) with the UDP payload of a datagram it has seen and not
// delivered yet (linux: the frame two places ahead in the receive ring's block, called while
// a frame before it is delivered to `sock`, a socket of the same namespace, before that
// frame's data-ready callback; the payload is not checked yet and may never be delivered, or
// be delivered to another socket of the namespace; sim: each datagram, just before it is
// queued). The call runs in the data-ready callback's context; the payload may be read during
// the call only. The hook must take no lock and change nothing but hints of its own: it may
// only warm caches. nullptr removes it. Installed after the data-ready callback: a hook the
// platform sees has the user data set before it.
using rx_prefetch_fn = void (*)(socket *sock, const uint8_t *payload, uint32_t len);
void sock_set_rx_prefetch(socket *sock, rx_prefetch_fn fn);

// Transmit-socket settings. 0 or a negative errno.
int sock_set_sndbuf_force(socket *sock, int bytes);
int sock_set_priority(socket *sock, int priority);

// One send: name and control are the bytes of a sockaddr and of a control-message buffer as
// Linux lays them out (sockaddr_in6 / sockaddr_ll, cmsghdr + in_pktinfo / in6_pktinfo).
struct send_desc {
    const void *name = nullptr;
    uint32_t namelen = 0;
    const void *control = nullptr;
    uint32_t controllen = 0;
    const void *data = nullptr;
    uint32_t len = 0;
    unsigned flags = 0;
};
// Bytes sent or a negative errno. Never blocks.
[[nodiscard]] int kernel_sendmsg(socket *sock, const send_desc &msg);
// The n sends of msgs on one socket, in order, with as few system calls as the platform
// allows. results[i] receives what kernel_sendmsg would have returned for msgs[i]: the bytes
// sent or a negative errno; a failed send does not stop the ones after it. Never blocks.
void kernel_sendmsg_batch(socket *sock, const send_desc *msgs, unsigned n, int *results);

}  // namespace lumo::plat
