// Namespaces, the netdevice notifier, receive and transmit sockets, transmit capture and the
// links that carry transmitted packets from one namespace to the receive sockets of another.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/log.h"
#include "platform/sim/world.h"

namespace lumo::sim {

namespace {

// Length without a VLAN tag; route() adds 4 for a tagged frame.
constexpr uint32_t ETH_HLEN = 14;
constexpr uint32_t UDP_HLEN = 8;

// Outside users (tests and agents) and reference-holding sockets each keep a namespace from being
// torn down.
bool has_users(const plat::net *ns) {
    return ns->outside_users != 0 || ns->sock_refs != 0;
}

// Discards the notifier's verdict, for events where a refusal changes nothing.
void notify(plat::notifier_block *nb, unsigned long event, plat::net_device *dev) {
    (void)nb->notifier_call(nb, event, dev);
}

void notify_all(plat::net *ns, unsigned long event, const char *name, int ifindex) {
    // Lives on the stack, so a notifier must not keep the pointer after it returns.
    plat::net_device dev{name, ifindex, ns};
    // A copy: a notifier may unregister itself.
    std::vector<plat::notifier_block *> nbs = w().notifiers;
    for (plat::notifier_block *nb : nbs) {
        notify(nb, event, &dev);
    }
}

// Announces the registration of ns's "lo" to `nbs` in order. A refusal stops the chain and the
// notifiers before it are told of the unregistration. 0 or the refusal's errno.
int announce_register(plat::net *ns, const std::vector<plat::notifier_block *> &nbs) {
    plat::net_device dev{"lo", ns->lo_ifindex, ns};
    for (size_t i = 0; i < nbs.size(); ++i) {
        const int ret = nbs[i]->notifier_call(nbs[i], plat::NETDEV_REGISTER, &dev);
        const int err = plat::notifier_to_errno(ret);
        if (err != 0) {
            // The refusing notifier gets no unregistration itself. If the third one refuses (i =
            // 2), those at 0 and 1 are told.
            for (size_t j = 0; j < i; ++j) {
                notify(nbs[j], plat::NETDEV_UNREGISTER, &dev);
            }
            return err;
        }
        // A stop without an errno ends the chain early but still counts as a successful
        // registration.
        if ((ret & plat::NOTIFY_STOP_MASK) != 0) {
            break;
        }
    }
    return 0;
}

// Records the outcome of a registration: a refusal for want of resources is tried again a
// virtual second later; the first refusal of a streak and the recovery are logged.
void registration_done(plat::net *ns, int err) {
    const int before = ns->register_error;
    ns->register_error = err;
    if (err == 0) {
        if (before != 0) {
            plat::log_info("sim: namespace %u registered after all", ns->id);
        }
        return;
    }
    // Set for every refusal, yet retry_registrations acts only on errors that
    // transient_register_error accepts; others leave the namespace refused.
    ns->retry_at = w().jiffies + w().cfg.hz;
    if (before == 0) {
        plat::log_info("sim: namespace %u refused (%d)%s", ns->id, err,
                       plat::transient_register_error(err) ? ": retrying" : "");
    }
}

void register_net(plat::net *ns) {
    // A copy: a notifier may unregister itself.
    const std::vector<plat::notifier_block *> nbs = w().notifiers;
    registration_done(ns, announce_register(ns, nbs));
}

// Queues the namespace for teardown once nothing uses it any more.
void maybe_dying(plat::net *ns) {
    // The dying flag keeps a namespace from being queued twice.
    if (ns->alive && !ns->dying && !has_users(ns)) {
        ns->dying = true;
        w().dying.push_back(ns);
    }
}

plat::socket *bound_socket(plat::net *ns, uint16_t port) {
    for (plat::socket *s : w().sockets) {
        if (s->ns == ns && s->port == port) {
            return s;
        }
    }
    return nullptr;
}

// Queues `frame` on the socket of `port` and runs its data-ready callback in softirq context.
bool deliver_frame(plat::net *ns, uint16_t port, const std::vector<uint8_t> &frame, uint32_t l2_len,
                   uint32_t l3_len, uint32_t iif, uint32_t member, int cpu) {
    plat::socket *s = bound_socket(ns, port);
    // Summed in 64 bits, so large header lengths cannot wrap round and pass the size check. A
    // frame that ends right after its headers is accepted with an empty payload.
    uint64_t headers = uint64_t{l2_len} + l3_len + UDP_HLEN;
    if (s == nullptr || frame.size() < headers) {
        return false;
    }
    plat::sk_buff *skb;
    {
        no_faults nf;  // the network's buffer, not the engine's
        skb = plat::alloc_skb(static_cast<uint32_t>(frame.size()), plat::GFP_ATOMIC);
    }
    plat::skb_put_data(skb, frame.data(), static_cast<uint32_t>(frame.size()));
    // Offsets count from the start of the frame, while the pull below moves the data to the UDP
    // payload. For untagged IPv4 without options the network header is at 14, the transport header
    // at 34 and the payload at 42.
    skb->mac_header = 0;
    skb->network_header = static_cast<int32_t>(l2_len);
    skb->transport_header = static_cast<int32_t>(l2_len + l3_len);
    (void)plat::skb_pull(skb, static_cast<uint32_t>(headers));
    skb->skb_iif = iif;
    skb->member_ifindex = member;
    // The sim sees nothing ahead: its hint is the datagram itself, just before delivery.
    if (s->rx_prefetch != nullptr) {
        run_in(ctx_kind::softirq, cpu, s, [&] { s->rx_prefetch(s, skb->data, skb->len); });
    }
    // Queued before the callback runs, because a receiver that calls skb_recv_udp from data_ready
    // must find it.
    s->queue.push_back(skb);
    if (s->data_ready != nullptr) {
        run_in(ctx_kind::softirq, cpu, s, [&] { s->data_ready(s); });
    }
    return true;
}

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Sends a transmitted packet over the namespace's links: the UDP destination port picks the
// receive socket; an IP-level packet gets a synthesised Ethernet header.
void route(plat::net *from, int sock_type, const uint8_t *data, uint32_t len) {
    std::vector<uint8_t> frame;
    uint32_t l2 = 0;
    if (sock_type == 0) {
        if (len < 1) {
            return;
        }
        // The high nibble of the first byte is the IP version. Anything but 6 is labelled IPv4
        // here, and a version that is neither is dropped by the checks below.
        uint16_t ethertype = (data[0] >> 4) == 6 ? 0x86DD : 0x0800;
        // Fixed, locally administered MAC addresses, destination first, then the EtherType in
        // network order.
        frame = {0x02,
                 0,
                 0,
                 0,
                 0,
                 0x02,
                 0x02,
                 0,
                 0,
                 0,
                 0,
                 0x01,
                 static_cast<uint8_t>(ethertype >> 8),
                 static_cast<uint8_t>(ethertype)};
        frame.insert(frame.end(), data, data + len);
        l2 = ETH_HLEN;
    } else {
        frame.assign(data, data + len);
        if (len < ETH_HLEN) {
            return;
        }
        // Allows for one 802.1Q tag, so the IP header starts at byte 18 instead of 14.
        l2 = be16(data + 12) == 0x8100 ? ETH_HLEN + 4 : ETH_HLEN;
    }
    if (frame.size() < l2 + 1) {
        return;
    }
    const uint8_t *ip = frame.data() + l2;
    size_t ip_len = frame.size() - l2;
    uint32_t l3 = 0;
    if ((ip[0] >> 4) == 4) {
        // The low nibble counts 32-bit words: 5 gives the minimum of 20 bytes, and 6 gives 24 with
        // options.
        l3 = (ip[0] & 0x0f) * 4u;
        if (ip_len < 20 || l3 < 20 || ip[9] != 17) {
            return;
        }
    } else if ((ip[0] >> 4) == 6) {
        // Only the fixed header is understood. A packet with an extension header has another value
        // than 17 at byte 6 and is not routed.
        l3 = 40;
        if (ip_len < 40 || ip[6] != 17) {
            return;
        }
    } else {
        return;
    }
    if (ip_len < l3 + UDP_HLEN) {
        return;
    }
    uint16_t port = be16(ip + l3 + 2);
    // Each linked namespace gets its own copy. The frames are queued, not delivered, so the
    // receiver's callbacks don't run inside the sender's call; process_frames delivers them later
    // on the CPU that sent them.
    for (const auto &[ends, link] : w().links) {
        if (ends.first == from && ends.second->alive) {
            w().frames.push_back({ends.second, port, frame, l2, l3, link.ifindex,
                                  link.member_ifindex, plat::smp_processor_id()});
        }
    }
}

// Compares addresses without dereferencing the argument, so a pointer to an already released
// socket can be looked up and reported.
plat::socket *find_socket(const plat::socket *sock) {
    for (plat::socket *s : w().sockets) {
        if (s == sock) {
            return s;
        }
    }
    return nullptr;
}

// Backs both sock_create_kern and sock_create; they differ only in holds_ref, which decides
// whether the socket keeps its namespace alive.
int create_socket(plat::net *ns, int family, int type, int protocol, plat::socket **out,
                  bool holds_ref) {
    might_sleep("sock_create");
    *out = nullptr;
    world &wd = w();
    if (ns == nullptr || !ns->alive) {
        return -EINVAL;
    }
    sock_kind kind = sock_kind::rx_udp;
    // An unrecognised combination still yields a socket, but it can be neither bound nor sent on,
    // and it takes no part in fault counting. Its kind then carries no meaning.
    bool other = false;
    if (family == plat::LUMO_AF_INET6 && type == plat::LUMO_SOCK_DGRAM) {
        kind = sock_kind::rx_udp;
    } else if (family == plat::LUMO_AF_INET6 && type == plat::LUMO_SOCK_RAW &&
               protocol == plat::LUMO_IPPROTO_RAW) {
        kind = sock_kind::tx_raw_ip;
    } else if (family == plat::LUMO_AF_PACKET && type == plat::LUMO_SOCK_RAW) {
        kind = sock_kind::tx_packet;
    } else {
        other = true;
    }
    if (!other) {
        // Counted per kind, and before the allocation, so failed attempts use up numbers as well.
        uint64_t n = ++wd.sock_creates[kind];
        for (const world::sock_fault &f : wd.sock_faults[kind]) {
            if (f.at == n) {
                return f.err;
            }
        }
    }
    plat::socket *s = plat::knew<plat::socket>(plat::GFP_KERNEL);
    if (s == nullptr) {
        return -ENOMEM;
    }
    s->ns = ns;
    s->kind = kind;
    s->other_kind = other;
    s->family = family;
    s->type = type;
    s->protocol = protocol;
    s->holds_ref = holds_ref;
    if (holds_ref) {
        ++ns->sock_refs;
    }
    wd.sockets.push_back(s);
    *out = s;
    return 0;
}

// Leaves the world's socket list alone; the caller has to take the socket out of it.
void free_socket(plat::socket *s) {
    for (plat::sk_buff *skb : s->queue) {
        plat::kfree_skb(skb);
    }
    s->queue.clear();
    plat::kdelete(s);
}

}  // namespace

// Must run before any create_net, since init_net() is simply the first entry of the list.
void create_initial_net() {
    world &wd = w();
    auto ns = std::make_unique<plat::net>();
    ns->id = wd.next_net_id++;
    ns->outside_users = 1;  // the initial namespace never goes
    wd.nets.push_back(std::move(ns));
}

void reset_net() {
    world &wd = w();
    for (plat::socket *s : wd.sockets) {
        free_socket(s);
    }
    wd.sockets.clear();
    wd.frames.clear();
}

// Runs until the queue is empty, including frames queued by the receivers it wakes. If A's packet
// makes B answer, the answer is delivered in the same call.
void process_frames() {
    world &wd = w();
    while (!wd.frames.empty()) {
        // Moved out and popped first, because the callbacks below may append to the queue.
        pending_frame f = std::move(wd.frames.front());
        wd.frames.pop_front();
        // The target may have been torn down since the packet was sent; its frames are then
        // dropped.
        if (f.to->alive) {
            (void)deliver_frame(f.to, f.port, f.frame, f.l2_len, f.l3_len, f.iif, f.member_ifindex,
                                f.cpu);
        }
    }
}

// Rechecks each queued namespace, since it may have gained a user after it was queued. Dead
// namespaces stay in the world's list, so pointers held by agents and tests remain valid.
void process_dying_nets() {
    world &wd = w();
    while (!wd.dying.empty()) {
        plat::net *ns = wd.dying.front();
        wd.dying.erase(wd.dying.begin());
        // Cleared before the check, so a namespace that is skipped now can be queued again when
        // its last user leaves.
        ns->dying = false;
        if (!ns->alive || has_users(ns)) {
            continue;
        }
        // Teardown runs in process context, like the kernel's namespace cleanup work. A "lo"
        // whose registration was refused was never registered.
        if (ns->register_error == 0) {
            run_in(ctx_kind::worker, 0, ns,
                   [&] { notify_all(ns, plat::NETDEV_UNREGISTER, "lo", ns->lo_ifindex); });
        }
        // Cleared after the notifiers have run, so they still see a live namespace while they
        // clean up.
        ns->alive = false;
        // The engine's kernel sockets hold no reference: they must be gone by now.
        size_t open = ns->endpoints.size();
        for (const plat::socket *s : wd.sockets) {
            open += s->ns == ns ? 1 : 0;
        }
        if (open != 0) {
            error("namespace %u died with %zu sockets or endpoints still open", ns->id, open);
        }
        for (auto it = wd.links.begin(); it != wd.links.end();) {
            it = (it->first.first == ns || it->first.second == ns) ? wd.links.erase(it)
                                                                   : std::next(it);
        }
    }
}

// Returns whether anything was tried, even if it was refused again. An attempt is due once the
// clock reaches retry_at, not one jiffy later.
bool retry_registrations() {
    world &wd = w();
    bool retried = false;
    // Goes by index because a notifier run from here may add namespaces and reallocate the list.
    for (size_t i = 0; i < wd.nets.size(); ++i) {
        plat::net *ns = wd.nets[i].get();
        if (ns->alive && plat::transient_register_error(ns->register_error) &&
            !plat::time_after(ns->retry_at, wd.jiffies)) {
            // In process context, as the kernel would run it from a work item.
            run_in(ctx_kind::worker, 0, ns, [&] { register_net(ns); });
            retried = true;
        }
    }
    return retried;
}

plat::net *init_net() {
    return w().nets.front().get();
}

// The caller holds one outside user, given back with release_net. A refused registration still
// returns a live namespace.
plat::net *create_net(const net_options &opts) {
    world &wd = w();
    auto owned = std::make_unique<plat::net>();
    plat::net *ns = owned.get();
    ns->id = wd.next_net_id++;
    ns->outside_users = 1;
    ns->occupied.insert(opts.occupied_ports.begin(), opts.occupied_ports.end());
    wd.nets.push_back(std::move(owned));
    // Comes after the push, so the notifiers find the namespace in the world's list and its
    // occupied ports in place.
    register_net(ns);
    return ns;
}

void release_net(plat::net *ns) {
    if (ns == init_net()) {
        error("release_net: the initial namespace cannot be released");
        return;
    }
    if (ns->outside_users == 0) {
        error("release_net(%u): the namespace has no outside user left", ns->id);
        return;
    }
    --ns->outside_users;
    maybe_dying(ns);
    // From inside a callback the namespace stays queued, and its teardown waits for a later
    // process_dying_nets.
    if (w().current == &w().test_ctx) {
        process_dying_nets();
    }
}

// Each call needs a matching release_net, or the namespace is not torn down.
void add_net_user(plat::net *ns) {
    ++ns->outside_users;
}

bool net_alive(const plat::net *ns) {
    return ns->alive;
}

unsigned net_socket_refs(const plat::net *ns) {
    return ns->sock_refs;
}

void netdev_event(plat::net *ns, unsigned long event, const char *name, int ifindex) {
    notify_all(ns, event, name, ifindex);
}

// Relative to the creations of this kind so far: after 5 of them, n = 3 makes the 8th return
// `err`.
void fail_socket_create(sock_kind kind, uint64_t n, int err) {
    if (n != 0) {
        w().sock_faults[kind].push_back({w().sock_creates[kind] + n, err});
    }
}

// Makes later binds to the port fail with -EADDRINUSE; a socket already bound to it is not
// disturbed.
void occupy_port(plat::net *ns, uint16_t port) {
    ns->occupied.insert(port);
}

bool port_bound(plat::net *ns, uint16_t port) {
    return bound_socket(ns, port) != nullptr;
}

std::vector<socket_info> sockets(plat::net *ns) {
    std::vector<socket_info> out;
    for (const plat::socket *s : w().sockets) {
        if (s->ns == ns) {
            out.push_back(
                {s->family, s->type, s->protocol, !s->holds_ref, s->port, s->sndbuf, s->priority});
        }
    }
    return out;
}

// Delivers at once on the current CPU, unlike linked traffic, which waits for process_frames.
// False means a dead namespace, no socket on the port, or a frame shorter than its headers.
bool inject(plat::net *ns, uint16_t port, const std::vector<uint8_t> &frame, uint32_t l2_len,
            uint32_t l3_len, uint32_t iif, uint32_t member_ifindex) {
    if (!ns->alive) {
        return false;
    }
    return deliver_frame(ns, port, frame, l2_len, l3_len, iif, member_ifindex, w().current->cpu);
}

// Signals data without queuing any, so a receiver's handling of a wake-up with an empty queue can
// be tested. True means only that a socket is bound.
bool wake_empty(plat::net *ns, uint16_t port) {
    plat::socket *s = bound_socket(ns, port);
    if (s == nullptr) {
        return false;
    }
    if (s->data_ready != nullptr) {
        run_in(ctx_kind::softirq, w().current->cpu, s, [&] { s->data_ready(s); });
    }
    return true;
}

const std::vector<sent_packet> &sent() {
    return w().sent;
}

void clear_sent() {
    w().sent.clear();
}

// Every successful send moves the clock on by this much, which lets a test model slow
// transmission.
void set_send_jiffies(unsigned long jiffies) {
    w().send_jiffies = jiffies;
}

// A negative value fails sends without recording them. A positive one is returned in place of the
// length, though the packet is still captured and routed. Zero gives the normal result, the
// message length.
void set_send_result(int result) {
    w().send_result = result;
}

void fail_send(uint64_t n, int result) {
    w().send_faults[w().sends + n] = result;
}

// Works in both directions, and whichever side receives sees the same two interface indexes.
// Linking a pair again replaces them.
void link(plat::net *from, plat::net *to, uint32_t ifindex, uint32_t member_ifindex) {
    w().links[{from, to}] = {ifindex, member_ifindex};
    w().links[{to, from}] = {ifindex, member_ifindex};
}

// Stops new packets only; frames already queued are still delivered.
void unlink(plat::net *from, plat::net *to) {
    w().links.erase({from, to});
    w().links.erase({to, from});
}

}  // namespace lumo::sim

namespace lumo::plat {

using sim::w;

int register_netdevice_notifier(notifier_block *nb) {
    sim::might_sleep("register_netdevice_notifier");
    sim::world &wd = w();
    // Works once: the fault is cleared as it is reported, so the next registration goes ahead.
    if (wd.notifier_fault != 0) {
        int err = wd.notifier_fault;
        wd.notifier_fault = 0;
        return err;
    }
    if (std::find(wd.notifiers.begin(), wd.notifiers.end(), nb) != wd.notifiers.end()) {
        return -EEXIST;
    }
    // Keeps the list in descending priority, with equals in registration order. Adding priority 5
    // to 10, 5, 0 puts it after the existing 5.
    auto pos = std::find_if(wd.notifiers.begin(), wd.notifiers.end(),
                            [&](const notifier_block *o) { return o->priority < nb->priority; });
    wd.notifiers.insert(pos, nb);
    // Replays the namespaces that already exist, so a late notifier learns of them as if it had
    // been there from the start.
    for (size_t i = 0; i < wd.nets.size(); ++i) {
        net *ns = wd.nets[i].get();
        if (!ns->alive || ns->register_error != 0) {
            continue;  // a refused registration is announced to every notifier when retried
        }
        if (int err = sim::announce_register(ns, {nb}); err != 0) {
            // Registered with every notifier or with none.
            net_device dev{"lo", ns->lo_ifindex, ns};
            for (notifier_block *other : std::vector<notifier_block *>(wd.notifiers)) {
                if (other != nb) {
                    sim::notify(other, NETDEV_UNREGISTER, &dev);
                }
            }
            // The refusal is stored on the namespace, not returned: the notifier stays registered,
            // and a transient error is retried with the whole chain.
            sim::registration_done(ns, err);
        }
    }
    return 0;
}

int unregister_netdevice_notifier(notifier_block *nb) {
    sim::might_sleep("unregister_netdevice_notifier");
    sim::world &wd = w();
    auto it = std::find(wd.notifiers.begin(), wd.notifiers.end(), nb);
    if (it == wd.notifiers.end()) {
        return -ENOENT;
    }
    // The leaving notifier is told that each registered namespace goes away, so it can release
    // what it keeps for them. Refused ones were never announced to it as registered.
    for (size_t i = 0; i < wd.nets.size(); ++i) {
        net *ns = wd.nets[i].get();
        if (ns->alive && ns->register_error == 0) {
            net_device dev{"lo", ns->lo_ifindex, ns};
            sim::notify(nb, NETDEV_UNREGISTER, &dev);
        }
    }
    // Looked up afresh because the callbacks above may have changed the list and invalidated the
    // iterator.
    wd.notifiers.erase(std::find(wd.notifiers.begin(), wd.notifiers.end(), nb));
    return 0;
}

uint32_t net_id(const net *ns) {
    return ns->id;
}

unsigned net_use_count(const net *ns) {
    return ns->outside_users + ns->sock_refs;
}

bool net_wake_on_use_drop(task_struct * /*t*/) {
    return false;  // tests change use counts directly: the cleanup thread polls them
}

int sock_create_kern(net *ns, int family, int type, int protocol, socket **out) {
    return sim::create_socket(ns, family, type, protocol, out, false);
}

int sock_create(net *ns, int family, int type, int protocol, socket **out) {
    return sim::create_socket(ns, family, type, protocol, out, true);
}

// Accepts only a receive socket that has no port yet, and takes no port zero, which marks an
// unbound socket.
int kernel_bind_in6_any(socket *sock, uint16_t port) {
    if (sock->kind != sim::sock_kind::rx_udp || sock->other_kind || port == 0 || sock->port != 0) {
        return -EINVAL;
    }
    if (sock->ns->occupied.count(port) != 0 || sim::bound_socket(sock->ns, port) != nullptr) {
        return -EADDRINUSE;
    }
    sock->port = port;
    return 0;
}

void sock_release(socket *sock) {
    if (sock == nullptr) {
        return;
    }
    sim::might_sleep("sock_release");
    sim::world &wd = w();
    socket *s = sim::find_socket(sock);
    if (s == nullptr) {
        sim::error("sock_release(%p): not an open socket", static_cast<void *>(sock));
        return;
    }
    wd.sockets.erase(std::find(wd.sockets.begin(), wd.sockets.end(), s));
    // Read before free_socket, which destroys the socket they come from.
    net *ns = s->ns;
    bool ref = s->holds_ref;
    sim::free_socket(s);
    if (ref) {
        --ns->sock_refs;
        // Only queues the namespace; its teardown runs later, from process_dying_nets.
        sim::maybe_dying(ns);
    }
}

void sock_set_data_ready(socket *sock, void (*fn)(socket *sock), void *user_data) {
    sock->data_ready = fn;
    sock->user_data = user_data;
}

void *sock_user_data(const socket *sock) {
    return sock->user_data;
}

void sock_set_rx_prefetch(socket *sock, rx_prefetch_fn fn) {
    sock->rx_prefetch = fn;
}

// Never waits: an empty queue gives null and -EAGAIN. A returned skb has left the socket, so the
// caller must free it.
sk_buff *skb_recv_udp(socket *sock, unsigned flags, int *err) {
    (void)flags;
    if (sock->queue.empty()) {
        *err = -EAGAIN;
        return nullptr;
    }
    sk_buff *skb = sock->queue.front();
    sock->queue.pop_front();
    *err = 0;
    return skb;
}

int sock_set_sndbuf_force(socket *sock, int bytes) {
    sock->sndbuf = bytes;
    return 0;
}

int sock_set_priority(socket *sock, int priority) {
    sock->priority = priority;
    return 0;
}

namespace {

// One send of kernel_sendmsg or of batch number `batch`.
int send_one(socket *sock, const send_desc &msg, uint64_t batch) {
    sim::world &wd = w();
    if (sock->other_kind || sock->kind == sim::sock_kind::rx_udp) {
        return -EOPNOTSUPP;
    }
    if ((msg.data == nullptr && msg.len != 0) || (msg.name == nullptr && msg.namelen != 0) ||
        (msg.control == nullptr && msg.controllen != 0)) {
        return -EFAULT;
    }
    if (msg.len > 65535) {
        return -EMSGSIZE;
    }
    // The injected result for this one send, if there is one, overrides the general setting. Calls
    // rejected by the checks above don't advance the send counter.
    int result = wd.send_result;
    const auto fault = wd.send_faults.find(++wd.sends);
    if (fault != wd.send_faults.end()) {
        result = fault->second;
        wd.send_faults.erase(fault);
    }
    if (result < 0) {
        return result;
    }
    // Copies the caller's buffers, which need not outlive the call. A null pointer with length
    // zero becomes an empty vector.
    auto bytes = [](const void *p, uint32_t n) {
        const auto *b = static_cast<const uint8_t *>(p);
        return n == 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(b, b + n);
    };
    int sock_type = sock->kind == sim::sock_kind::tx_raw_ip ? 0 : 1;
    wd.sent.push_back({sock->ns, sock_type, bytes(msg.name, msg.namelen),
                       bytes(msg.control, msg.controllen), bytes(msg.data, msg.len), msg.flags,
                       wd.jiffies, wd.current->cpu, batch});
    // Advanced after the capture, so the record carries the time at which the send began.
    wd.jiffies += wd.send_jiffies;
    if (msg.len != 0) {
        sim::route(sock->ns, sock_type, static_cast<const uint8_t *>(msg.data), msg.len);
    }
    return result > 0 ? result : static_cast<int>(msg.len);
}

}  // namespace

int kernel_sendmsg(socket *sock, const send_desc &msg) {
    return send_one(sock, msg, 0);
}

// Batches are numbered from 1, which leaves 0 to mark single sends in the capture. Each message
// gets its own result, and a failure doesn't stop the ones after it.
void kernel_sendmsg_batch(socket *sock, const send_desc *msgs, unsigned n, int *results) {
    const uint64_t batch = ++w().send_batches;
    for (unsigned i = 0; i < n; ++i) {
        results[i] = send_one(sock, msgs[i], batch);
    }
}

}  // namespace lumo::plat
