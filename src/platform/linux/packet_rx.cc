// The receive path of a namespace: whole frames from AF_PACKET rings, checked as the stack
// checks a datagram before local delivery, handed to the UDP socket of their port.
//
// Rings: a TPACKET_V3 ring per namespace (or --rx-rings of them in a fanout group by receiving
// CPU), on an AF_PACKET socket bound to no device, so that its size and set-up do not depend
// on the number of devices. Such a socket sees a frame once
// per pass of the stack's receive loop: on the device it came in on, again on a bond or team
// when that device is their member, again on a VLAN device once the tag is taken off, and so
// on. The pass that counts is the one on the device the IP stack itself receives from: a device
// not enslaved to a bond, team, bridge or the like (a VRF's devices still receive), carrying no
// VLAN tag any more. The ring's sll_ifindex is the pass's device (no PACKET_ORIGDEV).
//
// A frame received on a bond or team must also say which member link it came in on. The frame
// header holds one interface index, so the passes on bonds and teams go to a second ring of the
// namespace, opened while it has one, with PACKET_ORIGDEV: its sll_ifindex is the device the
// frame came in on, the member, whose master is the pass's device. (A VLAN device on a bond is
// received on by the main ring: its member link is not known, member_ifindex is 0.)
//
// The devices, their masters and the local addresses are followed through rtnetlink
// (link_track.h); the rings themselves, their block walk and the backlog hook: packet_ring.h.
//
// Filter (classic BPF, on both rings; packet_filter.h): besides what is not BFD to a bound
// port, the main ring's skips the passes on enslaved devices and, while the second ring is
// open, on the bonds and teams; the second ring's takes the passes on bonds and teams only. It
// is rebuilt when the bound ports or those sets of devices change, and replaced on the live
// sockets. The same rule is applied to every frame read, against the devices as the receive
// thread knows them, so that a filter a moment behind an enslavement never lets a frame
// through twice.
//
// Checks before delivery, as the stack makes them: frame_check.h. The delivered buffer
// holds the frame from its link-layer header; its data is the UDP payload; skb_iif is the
// pass's device and member_ifindex the member link (0 when the frame did not come through a
// bond or team).
//
// Threads: every namespace is served by one receive thread (one per receive CPU, pinned,
// softirq context, SCHED_FIFO like the softirq threads), chosen round robin among the CPUs
// without a transmit wheel when there are any (receive_cpus(), runtime.h); it reads the
// rings and the rtnetlink socket of its namespaces. Set-up happens in the thread that binds the
// first port; tear-down is done by the receive thread (asked and waited for). Setting up a ring
// waits for a grace period in the kernel, which would stall the other namespaces a receive
// thread serves: so the main ring is set up once, with the namespace, by the thread that binds
// its first port, and the rings a receive thread retires go to the ring worker
// (packet_ring.h). The one set-up left on a receive thread is the ring of the bonds and teams,
// when a namespace's first one appears.
#include <linux/if_packet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/frame_check.h"
#include "platform/linux/ingress_drop.h"
#include "platform/linux/link_track.h"
#include "platform/linux/netns.h"
#include "platform/linux/packet_filter.h"
#include "platform/linux/packet_ring.h"
#include "platform/linux/packet_rx.h"
#include "platform/linux/runtime.h"
#include "platform/log.h"

namespace lumo::plat::linux_backend {

namespace {

constexpr size_t k_headroom = 64;

struct packet_rx_thread;

struct port_entry {
    uint16_t port;
    socket *sock;
};

}  // namespace

// Locking: `mutex` guards the rings and the filter (the receive thread changes rings under it,
// port changes attach filters under it); ports_lock guards the port table, which the receive
// thread reads per frame. The link table belongs to the receive thread once the set-up is done.
struct packet_rx : io_source {
    net *ns = nullptr;
    packet_rx_thread *thread = nullptr;
    link_table links;
    std::mutex mutex;
    std::vector<ring *> rings;       // the main rings, then the aggregates' ring while open
    std::vector<ring *> main_rings;  // one, or the fanout group of --rx-rings
    ring *aggregate_ring = nullptr;
    std::vector<uint16_t> filter_ports;
    std::vector<int> skipped;     // devices whose passes the main ring skips
    std::vector<int> aggregates;  // the bonds and teams the stack receives on
    ingress_drop drop;            // under mutex
    spinlock_t ports_lock{0, "packet_rx.ports_lock"};
    port_entry ports[k_max_ports] LUMO_GUARDED_BY(ports_lock) = {};
    size_t nports LUMO_GUARDED_BY(ports_lock) = 0;
    bool closed = false;
};

namespace {

struct request {
    packet_rx *prx = nullptr;
    bool add = false;
    bool done = false;
};

struct packet_rx_thread {
    int cpu = 0;
    std::vector<ring *> retired_rings;
    int epoll_fd = -1;
    int command_fd = -1;
    io_source command{source_kind::command};
    std::mutex mutex;
    std::condition_variable done_cv;
    std::vector<request *> requests;
    std::vector<packet_rx *> retired;
    bool stop = false;
    std::thread thread;
};

std::mutex g_mutex;  // threads and namespace set-up
std::vector<packet_rx_thread *> &g_threads = *new std::vector<packet_rx_thread *>;
unsigned g_next_thread = 0;
thread_local packet_rx_thread *t_rx_thread = nullptr;

// ---- rings and filters ----

std::vector<sock_filter> filter_of(const packet_rx *prx, bool aggregates) {
    return build_filter(prx->filter_ports, aggregates ? prx->aggregates : prx->skipped, aggregates);
}

// Takes a ring out of use and frees it: on a receive thread, out of its epoll set, and by the
// ring worker after its event batch (the batch may still name it); elsewhere at once.
void retire_ring(ring *r) {
    detach_ring(r);
    if (t_rx_thread != nullptr) {
        epoll_ctl(t_rx_thread->epoll_fd, EPOLL_CTL_DEL, r->fd, nullptr);
        t_rx_thread->retired_rings.push_back(r);
    } else {
        free_ring(r);
    }
}

void attach_filters_locked(packet_rx *prx) {
    for (ring *r : prx->rings) {
        int err = attach_filter(r->fd, filter_of(prx, r->aggregates));
        if (err != 0) {
            log_warn("lumo platform: receive filter not attached in namespace %u: %d",
                     net_id(prx->ns), err);
        }
    }
}

// Follows the devices: opens the aggregates' ring while the namespace has a bond or team the
// stack receives on, closes it after, and replaces the filters when the devices they name
// change.
void update_receive_locked(packet_rx *prx) {
    std::vector<int> aggregates = aggregates_of(prx->links);
    if (!aggregates.empty() && prx->aggregate_ring == nullptr && !prx->main_rings.empty()) {
        prx->aggregates = aggregates;
        ring *r = nullptr;
        if (int err = open_ring(prx->ns, prx, true, filter_of(prx, true), &r); err != 0) {
            log_info("lumo platform: no receive ring for the bonds and teams of namespace %u: %d",
                     net_id(prx->ns), err);
        } else {
            prx->aggregate_ring = r;
            prx->rings.push_back(r);
            if (t_rx_thread != nullptr && !prx->closed) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.ptr = static_cast<io_source *>(r);
                epoll_ctl(t_rx_thread->epoll_fd, EPOLL_CTL_ADD, r->fd, &ev);
            }
        }
    } else if (aggregates.empty() && prx->aggregate_ring != nullptr) {
        ring *r = prx->aggregate_ring;
        prx->aggregate_ring = nullptr;
        std::erase(prx->rings, r);
        retire_ring(r);
    }
    std::vector<int> skipped = skipped_of(prx->links, prx->aggregate_ring != nullptr);
    if (skipped != prx->skipped || aggregates != prx->aggregates) {
        prx->skipped = std::move(skipped);
        prx->aggregates = std::move(aggregates);
        attach_filters_locked(prx);
    }
}

// Reads the link events (and the answers of a dump `seq`, see read_link_events()) and follows
// the devices when links changed.
int read_links(packet_rx *prx, uint32_t seq) {
    bool links_changed = false;
    int r = read_link_events(&prx->links, seq, &links_changed);
    std::lock_guard<std::mutex> g(prx->mutex);
    if (links_changed) {
        update_receive_locked(prx);
    }
    ingress_drop_sync_links(&prx->drop, prx->links);  // addresses may have changed too
    return r;
}

// Learns the devices and addresses from scratch and follows them.
int resync(packet_rx *prx) {
    bool links_changed = false;
    int err = resync_link_table(&prx->links, &links_changed);
    std::lock_guard<std::mutex> g(prx->mutex);
    if (links_changed) {
        update_receive_locked(prx);
    }
    ingress_drop_sync_links(&prx->drop, prx->links);
    return err;
}

// ---- frames ----

// Takes a callback reference on the socket bound to `port`, or returns null.
socket *socket_of_port(packet_rx *prx, uint16_t port) {
    spin_guard g(prx->ports_lock);
    for (size_t i = 0; i < prx->nports; ++i) {
        if (prx->ports[i].port == port) {
            socket *s = prx->ports[i].sock;
            s->callbacks.fetch_add(1);
            return s;
        }
    }
    return nullptr;
}

// The UDP payload of a frame not checked yet, for the prefetch hook: false when the frame is
// too short for the headers it claims. Reads nothing beyond the frame's captured bytes.
bool unchecked_payload(const tpacket3_hdr *h, const unsigned char **payload, uint32_t *len) {
    if (h->tp_net < h->tp_mac || h->tp_snaplen <= uint32_t{h->tp_net} - h->tp_mac) {
        return false;
    }
    const uint32_t l3_len = h->tp_snaplen - (h->tp_net - h->tp_mac);
    const unsigned char *ip = reinterpret_cast<const unsigned char *>(h) + h->tp_net;
    const uint32_t ip_len = ip_version(ip) == IPV6_VERSION ? IPV6_HEADER_LEN : ipv4_header_len(ip);
    if (l3_len < ip_len + UDP_HEADER_LEN) {
        return false;
    }
    *payload = ip + ip_len + UDP_HEADER_LEN;
    *len = l3_len - ip_len - UDP_HEADER_LEN;
    return true;
}

// Checks frame `h` and delivers it to the socket of its port. `ahead`, a frame to be handled
// later (or null), goes to that socket's prefetch hook first, so that the engine fetches what
// that frame needs while it handles the ones before.
void handle_frame(ring *r, const tpacket3_hdr *h, const tpacket3_hdr *ahead) {
    packet_rx *prx = r->owner;
    if (h->tp_snaplen != h->tp_len || h->tp_net < h->tp_mac) {
        return;
    }
    const auto *base = reinterpret_cast<const unsigned char *>(h);
    const auto *sll =
        reinterpret_cast<const sockaddr_ll *>(base + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
    if (sll->sll_pkttype > PACKET_MULTICAST) {
        return;
    }
    const unsigned char *frame = base + h->tp_mac;
    const uint32_t l2 = h->tp_net - h->tp_mac;
    if (l2 > h->tp_snaplen) {
        return;
    }
    // The pass's device and the member link, from the devices the receive thread knows: a
    // pass the filter would have skipped with them is not the one that counts.
    int iif = sll->sll_ifindex;
    int member = 0;
    auto &devices = prx->links.devices;
    auto d = devices.find(iif);
    if (d == devices.end()) {
        return;
    }
    if (!r->aggregates) {
        if (main_ring_skips(d->second, prx->aggregate_ring != nullptr)) {
            return;
        }
    } else {
        if (is_lag_member(prx->links, d->second)) {
            member = iif;  // PACKET_ORIGDEV: the device the frame came in on
            iif = d->second.master;
            d = devices.find(iif);
        }
        if (d == devices.end() || !is_aggregate(d->second) || !receives_itself(d->second)) {
            return;
        }
    }
    const bool csum_done = (h->tp_status & (TP_STATUS_CSUM_VALID | TP_STATUS_CSUMNOTREADY)) != 0;
    udp_datagram dgram{};
    if (!check_udp_delivery(prx->links.addrs, {frame + l2, h->tp_snaplen - l2}, iif, csum_done,
                            &dgram)) {
        return;
    }
    socket *s = socket_of_port(prx, dgram.dport);
    if (s == nullptr) {
        return;
    }
    const uint32_t l3 = dgram.ip_header_len;
    const uint32_t ulen = dgram.udp_len;
    const uint32_t frame_len = l2 + l3 + ulen;
    sk_buff *skb = alloc_skb(static_cast<uint32_t>(k_headroom) + frame_len, GFP_ATOMIC);
    if (skb != nullptr) {
        skb_reserve(skb, k_headroom);
        skb_put_data(skb, frame, frame_len);
        skb_reset_mac_header(skb);
        skb->network_header = skb->mac_header + static_cast<int32_t>(l2);
        skb->transport_header = skb->network_header + static_cast<int32_t>(l3);
        (void)skb_pull(skb, l2 + l3 + UDP_HEADER_LEN);
        skb->skb_iif = static_cast<uint32_t>(iif);
        skb->member_ifindex = static_cast<uint32_t>(member);
    }
    const unsigned char *payload = nullptr;
    uint32_t payload_len = 0;
    if (ahead != nullptr && unchecked_payload(ahead, &payload, &payload_len)) {
        // s is referenced (its callbacks count), so it and its hook stay valid here.
        // Acquire: the user data, set before the hook, is visible to it.
        if (rx_prefetch_fn fn = s->rx_prefetch.load(std::memory_order_acquire)) {
            fn(s, payload, payload_len);
        }
    }
    socket_deliver(s, skb);
    if (!d->second.ingress_drop_offered) {
        d->second.ingress_drop_offered = true;
        std::lock_guard<std::mutex> g(prx->mutex);
        ingress_drop_attach(&prx->drop, prx->ns, prx->links, prx->filter_ports, iif);
    }
}

// ---- set-up, tear-down and the receive threads ----

void set_filter_locked(packet_rx *prx) {
    std::vector<uint16_t> ports;
    {
        spin_guard g(prx->ports_lock);
        for (size_t i = 0; i < prx->nports; ++i) {
            ports.push_back(prx->ports[i].port);
        }
    }
    prx->filter_ports = std::move(ports);
    attach_filters_locked(prx);
    ingress_drop_sync_ports(&prx->drop, prx->filter_ports);
}

void teardown(packet_rx_thread *t, packet_rx *prx) {
    std::lock_guard<std::mutex> g(prx->mutex);
    prx->closed = true;
    ingress_drop_close(&prx->drop);
    if (prx->links.fd >= 0) {
        epoll_ctl(t->epoll_fd, EPOLL_CTL_DEL, prx->links.fd, nullptr);
        close_link_table(&prx->links);
    }
    for (ring *r : prx->rings) {
        retire_ring(r);
    }
    prx->rings.clear();
    prx->main_rings.clear();
    prx->aggregate_ring = nullptr;
    t->retired.push_back(prx);
}

void handle_requests(packet_rx_thread *t) {
    uint64_t count;
    ssize_t rd = read(t->command_fd, &count, sizeof(count));
    (void)rd;
    std::vector<request *> todo;
    {
        std::lock_guard<std::mutex> g(t->mutex);
        todo.swap(t->requests);
    }
    for (request *req : todo) {
        packet_rx *prx = req->prx;
        if (req->add) {
            std::lock_guard<std::mutex> g(prx->mutex);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = static_cast<io_source *>(prx);
            epoll_ctl(t->epoll_fd, EPOLL_CTL_ADD, prx->links.fd, &ev);
            for (ring *r : prx->rings) {
                ev.data.ptr = static_cast<io_source *>(r);
                epoll_ctl(t->epoll_fd, EPOLL_CTL_ADD, r->fd, &ev);
            }
        } else {
            teardown(t, prx);
        }
    }
    std::lock_guard<std::mutex> g(t->mutex);
    for (request *req : todo) {
        if (req->add) {
            delete req;
        } else {
            req->done = true;
        }
    }
    t->done_cv.notify_all();
}

void free_retired(packet_rx_thread *t) {
    for (ring *r : t->retired_rings) {
        close_ring_later(r);
    }
    t->retired_rings.clear();
    for (packet_rx *prx : t->retired) {
        delete prx;
    }
    t->retired.clear();
}

void thread_main(packet_rx_thread *t) {
    setup_thread("lumo_rx/" + std::to_string(t->cpu), t->cpu, thread_policy::softirq, true);
    t_rx_thread = t;
    epoll_event events[64];
    // With frames always waiting the thread never sleeps: it yields each turn to the timers
    // of its CPU, the detection timers among them.
    fifo_turn turn;
    turn.woke();
    for (;;) {
        int n = epoll_wait(t->epoll_fd, events, 64, 0);
        if (n == 0) {
            n = epoll_wait(t->epoll_fd, events, 64, -1);
            turn.woke();
        } else {
            turn.check();
        }
        for (int i = 0; i < n; ++i) {
            auto *src = static_cast<io_source *>(events[i].data.ptr);
            if (src->kind == source_kind::command) {
                handle_requests(t);
            } else if (src->kind == source_kind::rtnl) {
                auto *prx = static_cast<packet_rx *>(src);
                if (!prx->closed && read_links(prx, 0) == -ENOBUFS) {
                    log_info("lumo platform: link events lost in namespace %u, resynchronising",
                             net_id(prx->ns));
                    (void)resync(prx);
                }
            } else {
                auto *r = static_cast<ring *>(src);
                if ((events[i].events & EPOLLERR) != 0 && !r->closed) {
                    // A pending socket error (a packet socket bound to a device gets ENETDOWN
                    // when it goes down; these are bound to none): reading it clears it.
                    int err = 0;
                    socklen_t len = sizeof(err);
                    getsockopt(r->fd, SOL_SOCKET, SO_ERROR, &err, &len);
                }
                if (!r->closed && !r->owner->closed) {
                    read_ring(r, handle_frame, &turn);
                    if (r->fanout) {
                        for (ring *other : r->owner->main_rings) {
                            if (other != r && !other->closed) {
                                report_ring_drops(other);
                            }
                        }
                    }
                }
            }
        }
        free_retired(t);
        std::lock_guard<std::mutex> g(t->mutex);
        if (t->stop && t->requests.empty()) {
            break;
        }
    }
    t_rx_thread = nullptr;
}

// Hands a request to the thread; waits for a tear-down to be done.
void post(packet_rx_thread *t, request *req) {
    std::unique_lock<std::mutex> lk(t->mutex);
    t->requests.push_back(req);
    uint64_t one = 1;
    ssize_t w = write(t->command_fd, &one, sizeof(one));
    (void)w;
    if (!req->add) {
        t->done_cv.wait(lk, [req] { return req->done; });
    }
}

// The receive thread for a new namespace, started if needed. g_mutex held. Null, with the
// errno in *err, when a new thread's descriptors cannot be made (without them it would spin
// and never take a request).
packet_rx_thread *next_thread_locked(int *err) {
    int n = cpu_count();
    if (g_threads.size() != static_cast<size_t>(n)) {
        g_threads.resize(static_cast<size_t>(n), nullptr);
    }
    // Namespaces take the receive CPUs in turn (off the wheels' CPUs when there are others).
    const std::vector<int> cpus = receive_cpus();
    int cpu = cpus[g_next_thread++ % cpus.size()];
    packet_rx_thread *&t = g_threads[static_cast<size_t>(cpu)];
    if (t == nullptr) {
        auto *made = new packet_rx_thread;
        made->cpu = cpu;
        made->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        made->command_fd = made->epoll_fd >= 0 ? eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
        if (made->command_fd < 0) {
            *err = -errno;
            if (made->epoll_fd >= 0) {
                close(made->epoll_fd);
            }
            delete made;
            return nullptr;
        }
        t = made;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &t->command;
        epoll_ctl(t->epoll_fd, EPOLL_CTL_ADD, t->command_fd, &ev);
    }
    if (!t->thread.joinable()) {
        t->stop = false;
        t->thread = std::thread(thread_main, t);
    }
    return t;
}

packet_rx *setup_locked(net *ns, socket *first, int *result) {
    packet_rx_thread *thread = next_thread_locked(result);
    if (thread == nullptr) {
        log_info("lumo platform: no receive thread for namespace %u: %d", net_id(ns), *result);
        return nullptr;
    }
    auto *prx = new packet_rx;
    prx->kind = source_kind::rtnl;
    prx->ns = ns;
    {
        spin_guard g(prx->ports_lock);
        prx->ports[0] = {first->port.load(), first};
        prx->nports = 1;
    }
    int err = open_link_table(ns, &prx->links);
    if (err == 0) {
        std::lock_guard<std::mutex> g(prx->mutex);
        set_filter_locked(prx);
        const unsigned n = std::max(1u, current_options().rx_rings);
        int fanout = -1;
        for (unsigned i = 0; i < n && err == 0; ++i) {
            ring *r = nullptr;
            err =
                open_ring(ns, prx, false, filter_of(prx, false), &r, n > 1 ? &fanout : nullptr, i);
            if (err == 0) {
                prx->main_rings.push_back(r);
                prx->rings.push_back(r);
            }
        }
    }
    if (err == 0) {
        err = resync(prx);
    }
    if (err != 0) {
        log_info("lumo platform: no receive path in namespace %u: %d", net_id(ns), err);
        std::lock_guard<std::mutex> g(prx->mutex);
        for (ring *r : prx->rings) {
            detach_ring(r);
            free_ring(r);
        }
        close_link_table(&prx->links);
        delete prx;
        *result = err;
        return nullptr;
    }
    prx->thread = thread;
    post(prx->thread, new request{prx, true, false});
    return prx;
}

}  // namespace

int packet_rx_add_port(socket *sock) {
    std::lock_guard<std::mutex> g(g_mutex);
    net *ns = sock->ns;
    if (ns->rx == nullptr) {
        int err = 0;
        ns->rx = setup_locked(ns, sock, &err);
        return ns->rx != nullptr ? 0 : err;
    }
    packet_rx *prx = ns->rx;
    std::lock_guard<std::mutex> g2(prx->mutex);
    {
        spin_guard g3(prx->ports_lock);
        if (prx->nports == k_max_ports) {
            return -ENOSPC;
        }
        prx->ports[prx->nports++] = {sock->port.load(), sock};
    }
    set_filter_locked(prx);
    return 0;
}

void packet_rx_remove_port(socket *sock) {
    std::lock_guard<std::mutex> g(g_mutex);
    net *ns = sock->ns;
    packet_rx *prx = ns->rx;
    if (prx == nullptr) {
        return;
    }
    bool last;
    {
        std::lock_guard<std::mutex> g2(prx->mutex);
        {
            spin_guard g3(prx->ports_lock);
            for (size_t i = 0; i < prx->nports; ++i) {
                if (prx->ports[i].sock == sock) {
                    prx->ports[i] = prx->ports[--prx->nports];
                    break;
                }
            }
            last = prx->nports == 0;
        }
        if (!last) {
            set_filter_locked(prx);
        }
    }
    if (!last) {
        return;
    }
    ns->rx = nullptr;
    if (t_rx_thread == prx->thread) {
        teardown(prx->thread, prx);
    } else {
        request req{prx, false, false};
        post(prx->thread, &req);
    }
}

void stop_receive_threads() {
    std::lock_guard<std::mutex> g(g_mutex);
    // The ring worker finishes its jobs first; what the receive threads retire while they stop
    // they close themselves.
    stop_ring_worker();
    for (packet_rx_thread *t : g_threads) {
        if (t == nullptr || !t->thread.joinable()) {
            continue;
        }
        {
            std::lock_guard<std::mutex> g2(t->mutex);
            t->stop = true;
            uint64_t one = 1;
            ssize_t w = write(t->command_fd, &one, sizeof(one));
            (void)w;
        }
        t->thread.join();
    }
    resume_ring_worker();
}

}  // namespace lumo::plat::linux_backend
