// The control channel as the engine sees it: one kernel-side endpoint per namespace, the
// standard request loop, unicast, broadcast to groups 1..3, dumps and acknowledgements.
//
// Message construction helpers follow the netlink conventions: nlmsg_new() sizes a buffer for
// one message, nlmsg_put() appends a header (nullptr when the buffer lacks room).
#pragma once

#include <cstdint>

#include "lumo/protocol.h"
#include "platform/alloc.h"
#include "platform/skbuff.h"

namespace lumo::plat {

struct net;
struct nl_sock;

// Per-dump state; args are the six cursor slots, all 0 at the start of a dump.
struct netlink_callback {
    sk_buff *skb = nullptr;              // the request buffer, or null (no requester)
    const lumo_nlmsghdr *nlh = nullptr;  // the request header, or null
    int (*dump)(sk_buff *skb, netlink_callback *cb) = nullptr;
    int (*done)(netlink_callback *cb) = nullptr;
    void *data = nullptr;
    uint32_t min_dump_alloc = 0;
    long args[6] = {};
};

struct netlink_dump_control {
    int (*dump)(sk_buff *skb, netlink_callback *cb) = nullptr;
    int (*done)(netlink_callback *cb) = nullptr;
    void *data = nullptr;
    uint32_t min_dump_alloc = 0;
};

using netlink_input_fn = void (*)(sk_buff *skb);
using netlink_msg_fn = int (*)(sk_buff *skb, lumo_nlmsghdr *nlh, void *extack);

// Creates the namespace's endpoint; nullptr on failure, with the negative errno in *err when
// err is given. The input function runs synchronously for every buffer a client sends, in the
// control context of the namespace; it borrows the buffer (the caller frees it afterwards; a
// dump keeps a reference of its own).
[[nodiscard]] nl_sock *netlink_kernel_create(net *ns, netlink_input_fn input, unsigned groups,
                                             int *err = nullptr);
// Closes the endpoint and every connection to it (their dumps end, done runs).
void netlink_kernel_release(nl_sock *sk);
[[nodiscard]] net *sock_net(const nl_sock *sk);

// The request loop: walks the messages of `skb`; for each with NLM_F_REQUEST and a type of 16
// or more calls cb; a non-zero result other than -EINTR is acknowledged with NLMSG_ERROR, 0 only
// with NLM_F_ACK; -EINTR (a started dump) is not acknowledged. A malformed length ends the walk.
int netlink_rcv_skb(sk_buff *skb, netlink_msg_fn cb);

// Sends `skb` to one connection, consuming it. 0, -ECONNREFUSED (no such port id), -EAGAIN
// (its queue is full), -EMSGSIZE (more than LUMO_MAX_MESSAGE bytes) or -ENOMEM (a shared
// buffer, which the connection gets a private copy of, could not be copied). Never blocks.
int netlink_unicast(nl_sock *sk, sk_buff *skb, uint32_t portid, bool nonblock);
// Sends an unshared `skb` to one connection without consuming it on failure: 0 when the
// connection took it; -ECONNREFUSED, -EAGAIN or -EMSGSIZE with the buffer still the caller's
// and unchanged, so that it can be sent another way (a broadcast) without a copy.
[[nodiscard]] int netlink_try_unicast(nl_sock *sk, sk_buff *skb, uint32_t portid);
// Sends `skb` to every member of `group` except `exclude_portid`, consuming it. 0; -ESRCH when
// the group has no member; -ENOBUFS when a member's queue was full (or its copy could not be
// made); -EMSGSIZE for more than LUMO_MAX_MESSAGE bytes. Never sleeps, whatever gfp says.
int netlink_broadcast(nl_sock *sk, sk_buff *skb, uint32_t exclude_portid, uint32_t group,
                      gfp_t gfp);
// Starts a dump answering the request `skb`/`nlh`: dump() is called for the first buffer now and
// for each next one when the client has room; a result > 0 sends the buffer and goes on, 0 (or
// an error) sends NLMSG_DONE and ends it; done() runs at the end or when the client goes.
// Returns -EINTR when the dump started (the request loop then sends no acknowledgement), or a
// negative errno (-ENOMEM, -EBUSY when the connection already runs a dump, -ECONNREFUSED when
// the requester has gone). done() also runs when the dump does not start, so that the caller's
// data is released in every case: the caller must not free it after a failed start.
// Dump buffers are max(min_dump_alloc, 4096) bytes (at most LUMO_MAX_MESSAGE); NLMSG_DONE
// carries the dump's final result (0 or its error) and shares the last buffer when it fits.
int netlink_dump_start(nl_sock *sk, sk_buff *skb, const lumo_nlmsghdr *nlh,
                       const netlink_dump_control &control);
// Sends an NLMSG_ERROR for the request header to the buffer's sender.
void netlink_ack(sk_buff *in_skb, const lumo_nlmsghdr *nlh, int err);

// Whether the sender of a request buffer has CAP_NET_ADMIN.
[[nodiscard]] inline bool netlink_net_admin(const sk_buff *skb) {
    return skb->net_admin;
}
[[nodiscard]] inline uint32_t netlink_portid(const sk_buff *skb) {
    return skb->portid;
}

// ---- message helpers ----
[[nodiscard]] sk_buff *nlmsg_new(uint32_t payload, gfp_t gfp);
lumo_nlmsghdr *nlmsg_put(sk_buff *skb, uint32_t portid, uint32_t seq, uint16_t type,
                         uint32_t payload, uint16_t flags);
void nlmsg_cancel(sk_buff *skb, lumo_nlmsghdr *nlh);
[[nodiscard]] inline void *nlmsg_data(const lumo_nlmsghdr *nlh) {
    return reinterpret_cast<unsigned char *>(const_cast<lumo_nlmsghdr *>(nlh)) + LUMO_NLMSG_HDRLEN;
}
// Payload length of a message whose nlmsg_len has been checked against the buffer.
[[nodiscard]] inline uint32_t nlmsg_payload_len(const lumo_nlmsghdr *nlh) {
    return nlh->nlmsg_len >= LUMO_NLMSG_HDRLEN ? nlh->nlmsg_len - LUMO_NLMSG_HDRLEN : 0;
}

}  // namespace lumo::plat
