// The control channel's common half: endpoints and connections, port ids, groups, the request
// loop and acknowledgements, unicast and broadcast, transport requests and the dump driver.
// The transport (how buffers reach a connection) is the backend's; see netlink_core.h.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/netlink_core.h"

namespace lumo::plat {

namespace {

// Size of a dump buffer unless the dump asks for more; about a page, as netlink's.
constexpr uint32_t NL_DUMP_ALLOC = 4096;

std::atomic<status_provider_fn> status_provider{nullptr};

// A running dump. cb comes first: nl_client::dump points at it.
struct nl_dump {
    netlink_callback cb;
    nl_client *client = nullptr;
    unsigned char *request = nullptr;  // copy of the request message; cb.nlh points into it
    uint32_t alloc = 0;                // size of each dump buffer
    sk_buff *pending = nullptr;        // built but not yet delivered (the queue was full)
    bool dump_finished = false;        // dump() returned 0 or an error
    int done_errno = 0;                // payload of NLMSG_DONE
    bool done_queued = false;          // NLMSG_DONE is in `pending` or already delivered
    bool delivered = false;            // at least one buffer went out
};
static_assert(offsetof(nl_dump, cb) == 0);

nl_dump *dump_of(nl_client *c) {
    return reinterpret_cast<nl_dump *>(c->dump);
}

nl_client *find_client_locked(nl_sock *sk, uint32_t portid) LUMO_REQUIRES(sk->lock) {
    for (nl_client *c = sk->clients; c != nullptr; c = c->next) {
        if (c->portid == portid) {
            return c;
        }
    }
    return nullptr;
}

// Hands a private buffer to the transport of connection `c` of `sk`. Consumes it unless the
// queue is full (-EAGAIN).
int deliver_locked(nl_sock *sk, nl_client *c, sk_buff *skb) LUMO_REQUIRES(sk->lock) {
    (void)sk;
    return transport_deliver(c, skb);
}

// Delivers `skb` (private) to connection `c`, consuming it in every case.
int deliver(nl_client *c, sk_buff *skb) {
    int err;
    {
        spin_guard_bh g(c->owner->lock);
        err = deliver_locked(c->owner, c, skb);
    }
    if (err != 0) {
        kfree_skb(skb);
    }
    return err;
}

// A buffer the transport may queue as its own: the buffer itself when nobody else holds it,
// else a private copy (the original reference is then dropped). nullptr when memory is short.
sk_buff *make_private(sk_buff *skb) {
    if (!skb_shared(skb)) {
        return skb;
    }
    sk_buff *copy = skb_copy(skb, GFP_ATOMIC);
    consume_skb(skb);
    return copy;
}

// One message with a copy of `payload` (answer to a request of connection `c`).
sk_buff *build_message(uint32_t portid, uint32_t seq, uint16_t type, const void *payload,
                       uint32_t len, uint16_t flags) {
    sk_buff *skb = nlmsg_new(len, GFP_KERNEL);
    if (skb == nullptr) {
        return nullptr;
    }
    lumo_nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, len, flags);
    std::memcpy(nlmsg_data(nlh), payload, len);
    return skb;
}

void send_error(nl_client *c, const lumo_nlmsghdr &req, int err) {
    lumo_nlmsgerr e{err, req};
    if (sk_buff *skb =
            build_message(c->portid, req.nlmsg_seq, LUMO_NLMSG_ERROR, &e, sizeof(e), 0)) {
        deliver(c, skb);
    }
}

// Group membership and status: one NLMSG_NOOP request alone in its buffer.
void transport_request(nl_client *c, const lumo_nlmsghdr &req, const unsigned char *payload,
                       bool privileged) {
    if (nlmsg_payload_len(&req) != sizeof(lumo_group_request)) {
        send_error(c, req, -EINVAL);
        return;
    }
    lumo_group_request gr;
    std::memcpy(&gr, payload, sizeof(gr));
    nl_sock *sk = c->owner;
    switch (gr.op) {
        case LUMO_GROUP_JOIN:
        case LUMO_GROUP_LEAVE: {
            if (gr.op == LUMO_GROUP_JOIN && !privileged) {
                send_error(c, req, -EPERM);
                return;
            }
            if (gr.group == 0 || gr.group > sk->groups || gr.group > 32) {
                send_error(c, req, -EINVAL);
                return;
            }
            {
                spin_guard_bh g(sk->lock);
                uint32_t bit = 1u << (gr.group - 1);
                c->groups = gr.op == LUMO_GROUP_JOIN ? (c->groups | bit) : (c->groups & ~bit);
            }
            send_error(c, req, 0);
            return;
        }
        case LUMO_TRANSPORT_STATUS: {
            status_provider_fn fn = status_provider.load(std::memory_order_acquire);
            if (fn == nullptr) {
                send_error(c, req, -EOPNOTSUPP);
                return;
            }
            lumo_status_record rec{};
            // group: 0 for this namespace, else the identifier of another one.
            if (int err = fn(sk->ns, gr.group, &rec); err != 0) {
                send_error(c, req, err);
                return;
            }
            if (sk_buff *skb = build_message(c->portid, req.nlmsg_seq, LUMO_NLMSG_NOOP, &rec,
                                             sizeof(rec), 0)) {
                deliver(c, skb);
            }
            return;
        }
        default:
            send_error(c, req, -EINVAL);
            return;
    }
}

// Whether the buffer is exactly one NLMSG_NOOP request: the transport's own requests.
bool is_transport_request(const unsigned char *data, size_t len, lumo_nlmsghdr *out) {
    if (len < LUMO_NLMSG_HDRLEN) {
        return false;
    }
    std::memcpy(out, data, sizeof(*out));
    return out->nlmsg_type == LUMO_NLMSG_NOOP && (out->nlmsg_flags & LUMO_NLM_F_REQUEST) != 0 &&
           out->nlmsg_len >= LUMO_NLMSG_HDRLEN && out->nlmsg_len <= len &&
           lumo_nlmsg_align(out->nlmsg_len) >= len;
}

void put_done(nl_dump *d, sk_buff *skb) {
    uint32_t portid = d->cb.skb != nullptr ? netlink_portid(d->cb.skb) : 0;
    uint32_t seq = d->cb.nlh != nullptr ? d->cb.nlh->nlmsg_seq : 0;
    lumo_nlmsghdr *nlh =
        nlmsg_put(skb, portid, seq, LUMO_NLMSG_DONE, sizeof(int32_t), LUMO_NLM_F_MULTI);
    int32_t err = d->done_errno;
    std::memcpy(nlmsg_data(nlh), &err, sizeof(err));
    d->done_queued = true;
}

void free_dump(nl_dump *d) {
    if (d->cb.done != nullptr) {
        d->cb.done(&d->cb);
    }
    kfree_skb(d->pending);
    kfree_skb(d->cb.skb);
    kfree(d->request);
    kdelete(d);
}

void end_dump(nl_client *c) {
    nl_dump *d = dump_of(c);
    c->dump = nullptr;
    free_dump(d);
}

// Runs dump steps while the connection has room: fill a buffer, deliver it, and after the
// last one deliver NLMSG_DONE (in the last buffer when it fits, as netlink does) and end.
// -ENOMEM when it ended for want of a buffer before delivering anything, else 0.
int run_dump(nl_client *c) {
    while (c->dump != nullptr) {
        nl_dump *d = dump_of(c);
        if (d->pending != nullptr) {
            int err;
            {
                spin_guard_bh g(c->owner->lock);
                err = deliver_locked(c->owner, c, d->pending);
            }
            if (err != 0) {
                return 0;  // still full: writable() resumes
            }
            d->pending = nullptr;
            d->delivered = true;
            if (d->done_queued) {
                end_dump(c);
                return 0;
            }
            continue;
        }
        if (!transport_has_room(c, d->alloc)) {
            return 0;
        }
        sk_buff *skb = alloc_skb(d->alloc, GFP_KERNEL);
        if (skb == nullptr) {
            // Without a buffer even NLMSG_DONE cannot be sent: the dump ends here.
            bool delivered = d->delivered;
            end_dump(c);
            return delivered ? 0 : -ENOMEM;
        }
        if (!d->dump_finished) {
            int n = d->cb.dump(skb, &d->cb);
            if (n > 0 && skb->len != 0) {
                d->pending = skb;
                continue;
            }
            // A positive result with nothing written would repeat forever: a record larger
            // than a whole buffer.
            d->done_errno = n > 0 ? -EMSGSIZE : n;
            d->dump_finished = true;
        }
        if (skb_tailroom(skb) >= lumo_nlmsg_space(sizeof(int32_t))) {
            put_done(d, skb);
        }
        d->pending = skb;
    }
    return 0;
}

}  // namespace

// ---- endpoints and connections ----

nl_sock *netlink_kernel_create(net *ns, netlink_input_fn input, unsigned groups, int *err) {
    nl_sock *sk = knew<nl_sock>(GFP_KERNEL);
    int result = -ENOMEM;
    if (sk != nullptr) {
        sk->ns = ns;
        sk->input = input;
        sk->groups = std::min(groups, 32u);
        result = transport_listen(sk);
        if (result != 0) {
            kdelete(sk);
            sk = nullptr;
        }
    }
    if (err != nullptr) {
        *err = result;
    }
    return sk;
}

void netlink_kernel_release(nl_sock *sk) {
    if (sk == nullptr) {
        return;
    }
    transport_unlisten(sk);
    // The transport detached every connection; one it missed must not keep a dangling owner.
    for (;;) {
        nl_client *c;
        {
            spin_guard_bh g(sk->lock);
            c = sk->clients;
        }
        if (c == nullptr) {
            break;
        }
        nl_client_detach(c);
    }
    kdelete(sk);
}

net *sock_net(const nl_sock *sk) {
    return sk->ns;
}

bool nl_client_attach(nl_sock *sk, nl_client *c) {
    if (c->portid == 0) {
        return false;
    }
    spin_guard_bh g(sk->lock);
    if (find_client_locked(sk, c->portid) != nullptr) {
        return false;
    }
    c->owner = sk;
    c->groups = 0;
    c->dump = nullptr;
    c->next = sk->clients;
    sk->clients = c;
    return true;
}

bool nl_portid_in_use(nl_sock *sk, uint32_t portid) {
    spin_guard_bh g(sk->lock);
    return find_client_locked(sk, portid) != nullptr;
}

void nl_client_greet(nl_client *c) {
    lumo_greeting gr{LUMO_PROTOCOL_VERSION};
    if (sk_buff *skb = build_message(c->portid, 0, LUMO_NLMSG_NOOP, &gr, sizeof(gr), 0)) {
        deliver(c, skb);
    }
}

void nl_client_input(nl_client *c, const void *data, size_t len, bool sender_ok) {
    sk_buff *skb = nullptr;
    if (len <= LUMO_MAX_MESSAGE) {
        skb = alloc_skb(static_cast<uint32_t>(len), GFP_KERNEL);
        if (skb != nullptr) {
            skb_put_data(skb, data, static_cast<uint32_t>(len));
        }
    }
    if (skb == nullptr) {
        // Oversized, or no memory for it: refuse it with the first header it carries.
        lumo_nlmsghdr req{};
        std::memcpy(&req, data, std::min<size_t>(len, sizeof(req)));
        send_error(c, req, len > LUMO_MAX_MESSAGE ? -EMSGSIZE : -ENOMEM);
        return;
    }
    nl_client_input_skb(c, skb, sender_ok);
}

void nl_client_input_skb(nl_client *c, sk_buff *skb, bool sender_ok) {
    const bool privileged = c->net_admin && sender_ok;
    lumo_nlmsghdr req;
    if (skb->len > LUMO_MAX_MESSAGE) {
        std::memcpy(&req, skb->data, sizeof(req));
        send_error(c, req, -EMSGSIZE);
        kfree_skb(skb);
        return;
    }
    if (is_transport_request(skb->data, skb->len, &req)) {
        transport_request(c, req, skb->data + LUMO_NLMSG_HDRLEN, privileged);
        consume_skb(skb);
        return;
    }
    skb->portid = c->portid;
    skb->net_admin = privileged;
    skb->sk = c->owner;
    c->owner->input(skb);
    consume_skb(skb);
}

void nl_client_writable(nl_client *c) {
    (void)run_dump(c);
}

void nl_client_detach(nl_client *c) {
    nl_sock *sk = c->owner;
    if (sk == nullptr) {
        return;
    }
    {
        spin_guard_bh g(sk->lock);
        for (nl_client **pp = &sk->clients; *pp != nullptr; pp = &(*pp)->next) {
            if (*pp == c) {
                *pp = c->next;
                break;
            }
        }
        c->next = nullptr;
        c->groups = 0;
    }
    if (c->dump != nullptr) {
        end_dump(c);
    }
    c->owner = nullptr;
}

void nl_set_status_provider(status_provider_fn fn) {
    status_provider.store(fn, std::memory_order_release);
}

// ---- the request loop (netlink_rcv_skb of the kernel) ----

int netlink_rcv_skb(sk_buff *skb, netlink_msg_fn cb) {
    while (skb->len >= LUMO_NLMSG_HDRLEN) {
        auto *nlh = reinterpret_cast<lumo_nlmsghdr *>(skb->data);
        if (nlh->nlmsg_len < LUMO_NLMSG_HDRLEN || skb->len < nlh->nlmsg_len) {
            return 0;
        }
        int err = 0;
        if ((nlh->nlmsg_flags & LUMO_NLM_F_REQUEST) != 0 &&
            nlh->nlmsg_type >= LUMO_NLMSG_MIN_TYPE) {
            err = cb(skb, nlh, nullptr);
        }
        if (err != -EINTR && ((nlh->nlmsg_flags & LUMO_NLM_F_ACK) != 0 || err != 0)) {
            netlink_ack(skb, nlh, err);
        }
        uint32_t msglen = std::min(lumo_nlmsg_align(nlh->nlmsg_len), skb->len);
        (void)skb_pull(skb, msglen);
    }
    return 0;
}

void netlink_ack(sk_buff *in_skb, const lumo_nlmsghdr *nlh, int err) {
    if (in_skb->sk == nullptr) {
        return;
    }
    lumo_nlmsgerr e{err, *nlh};
    sk_buff *skb =
        build_message(in_skb->portid, nlh->nlmsg_seq, LUMO_NLMSG_ERROR, &e, sizeof(e), 0);
    if (skb != nullptr) {
        // Like netlink's own acknowledgements: dropped when the sender's queue is full.
        (void)netlink_unicast(in_skb->sk, skb, in_skb->portid, true);
    }
}

// ---- delivery ----

int netlink_try_unicast(nl_sock *sk, sk_buff *skb, uint32_t portid) {
    if (skb->len > LUMO_MAX_MESSAGE) {
        return -EMSGSIZE;
    }
    spin_guard_bh g(sk->lock);
    nl_client *c = find_client_locked(sk, portid);
    return c == nullptr ? -ECONNREFUSED : deliver_locked(sk, c, skb);
}

int netlink_unicast(nl_sock *sk, sk_buff *skb, uint32_t portid, bool nonblock) {
    (void)nonblock;  // deliveries never block
    if (skb->len > LUMO_MAX_MESSAGE) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    if (skb_shared(skb)) {
        // The transport needs a buffer of its own; an unknown port is still refused first.
        if (!nl_portid_in_use(sk, portid)) {
            kfree_skb(skb);
            return -ECONNREFUSED;
        }
        skb = make_private(skb);
        if (skb == nullptr) {
            return -ENOMEM;
        }
    }
    const int err = netlink_try_unicast(sk, skb, portid);
    if (err != 0) {
        kfree_skb(skb);
    }
    return err;
}

int netlink_broadcast(nl_sock *sk, sk_buff *skb, uint32_t exclude_portid, uint32_t group,
                      gfp_t gfp) {
    (void)gfp;  // copies are made under the endpoint's lock, so always atomically
    if (skb->len > LUMO_MAX_MESSAGE) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    if (group == 0 || group > sk->groups) {
        consume_skb(skb);
        return -ESRCH;
    }
    uint32_t bit = 1u << (group - 1);
    bool delivered = false;
    bool failure = false;
    {
        spin_guard_bh g(sk->lock);
        unsigned members = 0;
        for (nl_client *c = sk->clients; c != nullptr; c = c->next) {
            members += (c->groups & bit) != 0 && c->portid != exclude_portid ? 1 : 0;
        }
        for (nl_client *c = sk->clients; c != nullptr; c = c->next) {
            if ((c->groups & bit) == 0 || c->portid == exclude_portid) {
                continue;
            }
            // The last member gets the buffer itself when nobody else holds it.
            sk_buff *b;
            if (--members == 0 && !skb_shared(skb)) {
                b = skb;
                skb = nullptr;
            } else {
                b = skb_copy(skb, GFP_ATOMIC);
            }
            if (b == nullptr || deliver_locked(sk, c, b) != 0) {
                kfree_skb(b);
                failure = true;
            } else {
                delivered = true;
            }
        }
    }
    consume_skb(skb);
    if (failure) {
        return -ENOBUFS;
    }
    return delivered ? 0 : -ESRCH;
}

// ---- dumps ----

int netlink_dump_start(nl_sock *sk, sk_buff *skb, const lumo_nlmsghdr *nlh,
                       const netlink_dump_control &control) {
    // The caller's data is released by done() whether or not the dump starts.
    auto refuse = [&](int err) {
        if (control.done != nullptr) {
            netlink_callback cb;
            cb.skb = skb;
            cb.nlh = nlh;
            cb.dump = control.dump;
            cb.done = control.done;
            cb.data = control.data;
            cb.min_dump_alloc = control.min_dump_alloc;
            control.done(&cb);
        }
        return err;
    };
    nl_client *c;
    {
        spin_guard_bh g(sk->lock);
        c = find_client_locked(sk, skb->portid);
    }
    if (c == nullptr || control.dump == nullptr) {
        return refuse(c == nullptr ? -ECONNREFUSED : -EINVAL);
    }
    if (c->dump != nullptr) {
        return refuse(-EBUSY);
    }
    nl_dump *d = knew<nl_dump>(GFP_KERNEL);
    if (d == nullptr) {
        return refuse(-ENOMEM);
    }
    // The request as the loop checked it: within the buffer, at least its header.
    auto *at = reinterpret_cast<const unsigned char *>(nlh);
    bool inside = at >= skb->data && at + LUMO_NLMSG_HDRLEN <= skb->data + skb->len;
    uint32_t len = LUMO_NLMSG_HDRLEN;
    if (inside && nlh->nlmsg_len > len) {
        len = std::min<uint32_t>(nlh->nlmsg_len, static_cast<uint32_t>(skb->data + skb->len - at));
    }
    d->request = static_cast<unsigned char *>(kzalloc(len, GFP_KERNEL));
    if (d->request == nullptr) {
        kdelete(d);
        return refuse(-ENOMEM);
    }
    std::memcpy(d->request, nlh, len);
    d->client = c;
    d->cb.skb = skb_get(skb);
    d->cb.nlh = reinterpret_cast<const lumo_nlmsghdr *>(d->request);
    d->cb.dump = control.dump;
    d->cb.done = control.done;
    d->cb.data = control.data;
    d->cb.min_dump_alloc = control.min_dump_alloc;
    d->alloc = std::min(std::max(control.min_dump_alloc, NL_DUMP_ALLOC), LUMO_MAX_MESSAGE);
    c->dump = &d->cb;
    if (run_dump(c) == -ENOMEM) {
        return -ENOMEM;  // not even the first buffer: the dump has ended, done ran
    }
    return -EINTR;
}

// ---- message helpers ----

sk_buff *nlmsg_new(uint32_t payload, gfp_t gfp) {
    return alloc_skb(lumo_nlmsg_space(payload), gfp);
}

lumo_nlmsghdr *nlmsg_put(sk_buff *skb, uint32_t portid, uint32_t seq, uint16_t type,
                         uint32_t payload, uint16_t flags) {
    uint32_t space = lumo_nlmsg_space(payload);
    if (payload > LUMO_MAX_MESSAGE || skb_tailroom(skb) < space) {
        return nullptr;
    }
    auto *nlh = reinterpret_cast<lumo_nlmsghdr *>(skb_put_zero(skb, space));
    nlh->nlmsg_len = lumo_nlmsg_length(payload);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = seq;
    nlh->nlmsg_pid = portid;
    return nlh;
}

void nlmsg_cancel(sk_buff *skb, lumo_nlmsghdr *nlh) {
    auto *start = reinterpret_cast<unsigned char *>(nlh);
    if (start >= skb->data && start <= skb->data + skb->len) {
        skb_trim(skb, static_cast<uint32_t>(start - skb->data));
    }
}

}  // namespace lumo::plat
