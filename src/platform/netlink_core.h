// Shared control-channel machinery between the common code (netlink.cc) and a backend's
// transport. The engine never includes this file.
//
// The common code owns the endpoint and connection records, the port-id table, group
// membership, the request loop, acknowledgements and the dump driver. A backend supplies the
// transport: it listens for connections in a namespace, attaches each with a port id and the
// peer's privilege, hands every received buffer to nl_client_input(), calls
// nl_client_writable() when a connection's queue has room again and nl_client_detach() when it
// closes; and it implements the four transport_* functions below.
//
// Threading rules:
//  - nl_sock::lock (taken with bottom halves disabled) guards the connection list and every
//    connection's groups. Every call of transport_deliver() is made under it, so it must not
//    sleep and must not call back into this file.
//  - A connection's nl_client_input(), nl_client_writable() and nl_client_detach() are
//    serialised by the backend (one control context per connection at a time); they may run
//    concurrently for different connections of one endpoint. Dump steps run inside them, and
//    so do the endpoint's input function and the dump's dump() and done() callbacks.
//  - netlink_unicast() and netlink_broadcast() may be called from any context and thread
//    (softirq included), concurrently with all of the above. netlink_ack() allocates with
//    GFP_KERNEL: process context only (the request loop).
//  - netlink_kernel_release() runs once no input can arrive any more: transport_unlisten()
//    stops the endpoint's I/O and detaches every connection before it returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/lock.h"
#include "platform/netlink.h"

namespace lumo::plat {

struct nl_client {
    nl_sock *owner = nullptr;
    uint32_t portid = 0;
    bool net_admin = false;            // the connection's privilege, fixed when it was attached
    uint32_t groups = 0;               // bit (g - 1) for group g; guarded by owner->lock
    netlink_callback *dump = nullptr;  // running dump; control context only
    void *transport = nullptr;         // the backend's connection state
    nl_client *next = nullptr;         // owner's list; guarded by owner->lock
};

struct nl_sock {
    net *ns = nullptr;
    netlink_input_fn input = nullptr;
    unsigned groups = 0;
    spinlock_t lock{0, "nl_sock.lock"};
    nl_client *clients LUMO_GUARDED_BY(lock) = nullptr;
    void *transport = nullptr;  // the backend's endpoint state
};

// ---- implemented by the backend ----
// Starts listening for connections in sk->ns. 0 or a negative errno.
[[nodiscard]] int transport_listen(nl_sock *sk);
// Stops listening and closes every connection (calling nl_client_detach for each).
void transport_unlisten(nl_sock *sk);
// Queues one complete buffer (one or more messages, at most LUMO_MAX_MESSAGE bytes) for a
// connection. Called with c->owner->lock held. The buffer is private (one reference, `next`
// free). Takes it on success (0); on -EAGAIN (queue full) the caller keeps it. Never sleeps.
[[nodiscard]] int transport_deliver(nl_client *c, sk_buff *skb);
// Whether the connection's queue can take `bytes` more now. Called without the lock, from the
// connection's control context.
[[nodiscard]] bool transport_has_room(nl_client *c, uint32_t bytes);

// ---- implemented by the common code, called by the backend ----
// Registers a connection; false when portid is 0 or taken (choose another).
[[nodiscard]] bool nl_client_attach(nl_sock *sk, nl_client *c);
[[nodiscard]] bool nl_portid_in_use(nl_sock *sk, uint32_t portid);
// Sends the greeting (NLMSG_NOOP with the port id and the protocol version).
void nl_client_greet(nl_client *c);
// One buffer from the client: a buffer that is exactly one NLMSG_NOOP request is a transport
// request (group join/leave, status) and is answered here; other buffers go to the endpoint's
// input function. Oversized buffers (len > LUMO_MAX_MESSAGE) are answered -EMSGSIZE with their
// first header; for those, `data` need only hold the first 16 bytes. `sender_ok`: the
// backend's verdict on this buffer's sender; the buffer is privileged when the connection is
// (net_admin) and its sender qualifies.
void nl_client_input(nl_client *c, const void *data, size_t len, bool sender_ok);
// The same for a buffer the backend allocated itself (its data is the client's bytes);
// consumes it.
void nl_client_input_skb(nl_client *c, sk_buff *skb, bool sender_ok);
// The connection has room again: runs the next step of its dump, if any.
void nl_client_writable(nl_client *c);
// Unregisters the connection and ends its dump (done runs). The record is the backend's.
void nl_client_detach(nl_client *c);

// The daemon's answer to LUMO_TRANSPORT_STATUS for an endpoint of namespace `ns`. Set once at
// start; without it the request is answered -EOPNOTSUPP.
using status_provider_fn = int (*)(net *ns, uint32_t namespace_id, lumo_status_record *out);
void nl_set_status_provider(status_provider_fn fn);

}  // namespace lumo::plat
