// The receive path of a namespace: whole frames from AF_PACKET rings, checked as the stack
// checks a datagram before local delivery, handed to the UDP socket of their port.
//
// Rings: a TPACKET_V3 ring per namespace, on an AF_PACKET socket bound to no device, so that
// its size and set-up do not depend on the number of devices. Such a socket sees a frame once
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
// The devices and their masters are followed through rtnetlink (RTM_NEWLINK/RTM_DELLINK), the
// local addresses likewise (RTM_NEWADDR/RTM_DELADDR).
//
// Filter (classic BPF, on both rings): frames addressed to this host (PACKET_HOST, and
// PACKET_BROADCAST or PACKET_MULTICAST frames, which the stack also delivers when their IP
// destination is local: micro-BFD sends to a multicast MAC address; never outgoing ones or
// another host's), without a VLAN tag still on them (those are received again on their VLAN
// device), IPv4 without fragmentation or IPv6 with UDP as the next header, to one of the bound
// ports; on the main ring, in a pass on a device other than the enslaved ones and the bonds
// and teams (SKF_AD_IFINDEX), on the second ring in a pass on a bond or team. It is rebuilt
// when the bound ports or those sets of devices change, and replaced on the live sockets. The
// same rule is applied to every frame read, against the devices as the receive thread knows
// them, so that a filter a moment behind an enslavement never lets a frame through twice.
//
// Checks before delivery, as the stack makes them: frame_check.h. The delivered buffer
// holds the frame from its link-layer header; its data is the UDP payload; skb_iif is the
// pass's device and member_ifindex the member link (0 when the frame did not come through a
// bond or team).
//
// Threads: every namespace is served by one receive thread (one per receive CPU, pinned,
// softirq context, SCHED_FIFO like the softirq threads), chosen round robin; it reads the
// rings and the rtnetlink socket of its namespaces. Set-up happens in the thread that binds the
// first port; tear-down is done by the receive thread (asked and waited for). Setting up a ring
// (PACKET_RX_RING) and closing one each wait for an RCU grace period in the kernel, tens of
// milliseconds on a busy machine, which would stall the other namespaces a receive thread
// serves. So the main ring is set up once, with the namespace, by the thread that binds its
// first port, and a receive thread never closes a ring: it hands retired rings to the ring
// worker, an ordinary thread that unmaps and closes them. The one set-up left on a receive
// thread is the ring of the bonds and teams, when a namespace's first one appears.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/linux/clock_internal.h"
#include "platform/linux/frame_check.h"
#include "platform/linux/netns.h"
#include "platform/linux/packet_rx.h"
#include "platform/linux/runtime.h"
#include "platform/log.h"
#include "platform/rx_backlog.h"

namespace lumo::plat::linux_backend {

namespace {

constexpr unsigned k_block_size = 1u << 16;
constexpr unsigned k_frame_size = 2048;
constexpr unsigned k_block_timeout_ms = 1;
constexpr uint64_t k_drop_check_ns = 1000000000;
constexpr uint32_t k_snap_len = 2048;
constexpr size_t k_max_ports = 16;
constexpr size_t k_headroom = 64;

struct packet_rx_thread;

enum class source_kind { ring, rtnl, command };

struct io_source {
    source_kind kind;
};

struct ring : io_source {
    packet_rx *owner = nullptr;
    bool aggregates = false;  // the second ring: passes on bonds and teams, PACKET_ORIGDEV
    int fd = -1;
    unsigned char *map = nullptr;
    std::atomic<unsigned> next_block{0};  // written by the receive thread only
    // How far the receive thread got in the block at next_block: that block's sequence number
    // (its low 48 bits) above the number of its frames handled (16 bits). Released after each
    // frame, read by the receive-backlog hook.
    std::atomic<uint64_t> progress{0};
    bool closed = false;
    unsigned blocks = 0;            // of k_block_size bytes each (lumod's --rx-ring-kib)
    uint64_t drops_checked_ns = 0;  // when the kernel's drop count was last read
    // The kernel's statistics of the ring summed over its reads (each read resets them): frames
    // that passed the filter, and those of them dropped because the ring was full.
    uint64_t frames_total = 0;
    uint64_t drops_total = 0;
    ring *registry_next = nullptr;  // under g_rings_lock
};

struct device {
    std::string kind;        // IFLA_INFO_KIND of the device itself
    std::string slave_kind;  // IFLA_INFO_SLAVE_KIND when enslaved
    int master = 0;
};

struct port_entry {
    uint16_t port;
    socket *sock;
};

}  // namespace

// Locking: `mutex` guards the rings and the filter (the receive thread changes rings under it,
// port changes attach filters under it); ports_lock guards the port table, which the receive
// thread reads per frame. devices and the address lists belong to the receive thread once the
// set-up is done.
struct packet_rx : io_source {
    net *ns = nullptr;
    packet_rx_thread *thread = nullptr;
    int rtnl_fd = -1;
    uint32_t rtnl_seq = 0;
    std::mutex mutex;
    std::map<int, device> devices;
    std::vector<ring *> rings;  // the main ring, then the aggregates' ring while open
    ring *main_ring = nullptr;
    ring *aggregate_ring = nullptr;
    std::vector<uint16_t> filter_ports;
    std::vector<int> skipped;     // devices whose passes the main ring skips
    std::vector<int> aggregates;  // the bonds and teams the stack receives on
    local_addresses addrs;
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

spinlock_t g_rings_lock{0, "packet_rx.rings"};
ring *g_rings LUMO_GUARDED_BY(g_rings_lock) = nullptr;

// The ring worker unmaps, closes and frees the rings that receive threads retired: a close
// waits for a grace period in the kernel, which a receive thread must not.
struct ring_worker {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ring *> jobs;  // retired rings
    bool stop = false;
    bool accepting = true;  // false while the receive threads stop: callers do the work
    std::thread thread;
};

ring_worker &g_ring_worker = *new ring_worker;

// ---- the filter ----

// A classic BPF program with symbolic jump targets.
class bpf_program {
  public:
    static constexpr int NEXT = -1;
    int label() {
        labels_.push_back(-1);
        return static_cast<int>(labels_.size()) - 1;
    }
    void bind(int label) { labels_[label] = static_cast<int>(items_.size()); }
    void stmt(uint16_t code, uint32_t k) { items_.push_back({BPF_STMT(code, k), NEXT, NEXT}); }
    void jump(uint16_t code, uint32_t k, int on_true, int on_false) {
        items_.push_back({BPF_JUMP(code, k, 0, 0), on_true, on_false});
    }
    std::vector<sock_filter> code() const {
        std::vector<sock_filter> out;
        for (size_t i = 0; i < items_.size(); ++i) {
            sock_filter insn = items_[i].insn;
            auto offset = [&](int label) {
                return label == NEXT ? 0 : static_cast<uint8_t>(labels_[label] - i - 1);
            };
            if (BPF_CLASS(insn.code) == BPF_JMP && BPF_OP(insn.code) != BPF_JA) {
                insn.jt = offset(items_[i].on_true);
                insn.jf = offset(items_[i].on_false);
            }
            out.push_back(insn);
        }
        return out;
    }

  private:
    struct item {
        sock_filter insn;
        int on_true;
        int on_false;
    };
    std::vector<item> items_;
    std::vector<int> labels_;
};

// Longest list of devices a filter names: two instructions each, within the kernel's 4,096.
// Beyond it the filter does not look at the device, and the receive thread skips the passes.
constexpr size_t k_max_filter_devices = 1800;

// Accepts (up to k_snap_len bytes) the frames described at the head of the file: for the main
// ring (`aggregates` false) in a pass on a device other than `devices`, for the aggregates'
// ring in a pass on one of `devices`.
std::vector<sock_filter> build_filter(const std::vector<uint16_t> &ports,
                                      const std::vector<int> &devices, bool aggregates) {
    constexpr auto NEXT = bpf_program::NEXT;
    const auto net = static_cast<uint32_t>(SKF_NET_OFF);
    bpf_program p;
    int drop = p.label();
    int accept = p.label();
    int v4 = p.label();
    int v6 = p.label();
    p.stmt(BPF_LD | BPF_B | BPF_ABS, SKF_AD_OFF + SKF_AD_PKTTYPE);
    p.jump(BPF_JMP | BPF_JGT | BPF_K, PACKET_MULTICAST, drop, NEXT);
    p.stmt(BPF_LD | BPF_B | BPF_ABS, SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, NEXT, drop);
    p.stmt(BPF_LD | BPF_H | BPF_ABS, SKF_AD_OFF + SKF_AD_PROTOCOL);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, v4, NEXT);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, v6, drop);
    auto port_checks = [&] {
        for (uint16_t port : ports) {
            p.jump(BPF_JMP | BPF_JEQ | BPF_K, port, accept, NEXT);
        }
        p.stmt(BPF_RET | BPF_K, 0);
    };
    p.bind(v4);
    p.stmt(BPF_LD | BPF_B | BPF_ABS, net + IPV4_PROTOCOL);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, NEXT, drop);
    p.stmt(BPF_LD | BPF_H | BPF_ABS, net + IPV4_FRAG_OFF);
    p.jump(BPF_JMP | BPF_JSET | BPF_K, IPV4_FRAGMENT_MASK, drop, NEXT);
    p.stmt(BPF_LDX | BPF_B | BPF_MSH, net);            // X = IPv4 header length
    p.stmt(BPF_LD | BPF_H | BPF_IND, net + UDP_DEST);  // UDP destination port
    port_checks();
    p.bind(v6);
    p.stmt(BPF_LD | BPF_B | BPF_ABS, net + IPV6_NEXT_HEADER);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, NEXT, drop);
    p.stmt(BPF_LD | BPF_H | BPF_ABS, net + IPV6_HEADER_LEN + UDP_DEST);
    port_checks();
    p.bind(accept);
    if (aggregates || (!devices.empty() && devices.size() <= k_max_filter_devices)) {
        const uint32_t listed = aggregates ? k_snap_len : 0;
        p.stmt(BPF_LD | BPF_W | BPF_ABS, SKF_AD_OFF + SKF_AD_IFINDEX);
        for (int ifindex : devices) {
            int other = p.label();
            p.jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(ifindex), NEXT, other);
            p.stmt(BPF_RET | BPF_K, listed);
            p.bind(other);
        }
        p.stmt(BPF_RET | BPF_K, k_snap_len - listed);
    } else {
        p.stmt(BPF_RET | BPF_K, k_snap_len);
    }
    p.bind(drop);
    p.stmt(BPF_RET | BPF_K, 0);
    return p.code();
}

int attach_filter(int fd, const std::vector<sock_filter> &f) {
    sock_fprog prog{static_cast<unsigned short>(f.size()), const_cast<sock_filter *>(f.data())};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0 ? 0 : -errno;
}

// ---- rings ----

std::vector<sock_filter> filter_of(const packet_rx *prx, bool aggregates) {
    return build_filter(prx->filter_ports, aggregates ? prx->aggregates : prx->skipped, aggregates);
}

// Lists a ring in use in the registry that rings_pending() reads.
void register_ring(ring *r) {
    spin_guard g(g_rings_lock);
    r->registry_next = g_rings;
    g_rings = r;
}

// Opens a ring of the namespace bound to no device: the main one, or the aggregates' ring.
int open_ring(packet_rx *prx, bool aggregates, ring **out) {
    int fd = run_in_namespace(prx->ns, [] {
        int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        return s < 0 ? -errno : s;
    });
    if (fd < 0) {
        return fd;
    }
    int version = TPACKET_V3;
    int one = 1;
    const unsigned blocks =
        static_cast<unsigned>(current_options().rx_ring_kib * 1024 / k_block_size);
    tpacket_req3 req{};
    req.tp_block_size = k_block_size;
    req.tp_block_nr = blocks;
    req.tp_frame_size = k_frame_size;
    req.tp_frame_nr = k_block_size * blocks / k_frame_size;
    req.tp_retire_blk_tov = k_block_timeout_ms;
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    const size_t map_len = size_t{k_block_size} * blocks;
    void *map = MAP_FAILED;
    int err = 0;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0 ||
        (aggregates && setsockopt(fd, SOL_PACKET, PACKET_ORIGDEV, &one, sizeof(one)) != 0)) {
        err = -errno;
    } else if ((err = attach_filter(fd, filter_of(prx, aggregates))) == 0) {
        // Outgoing frames never pass the filter: without this the kernel would still clone
        // every frame the namespace sends for the ring to refuse. Older kernels lack it.
        (void)setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
        map = mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            err = -errno;
        }
    }
    if (err != 0) {
        if (map != MAP_FAILED) {
            munmap(map, map_len);
        }
        close(fd);
        return err;
    }
    auto *r = new ring;
    r->kind = source_kind::ring;
    r->owner = prx;
    r->aggregates = aggregates;
    r->fd = fd;
    r->map = static_cast<unsigned char *>(map);
    r->blocks = blocks;
    r->drops_checked_ns = ktime_get_raw_ns();
    register_ring(r);
    *out = r;
    return 0;
}

const char *ring_name(const ring *r) {
    return r->aggregates ? "receive ring of the bonds and teams" : "receive ring";
}

// Reads (and so resets) the kernel's statistics of the ring into its totals; the drops since
// the last read, or 0.
uint32_t read_ring_stats(ring *r) {
    tpacket_stats_v3 st{};
    socklen_t len = sizeof(st);
    if (getsockopt(r->fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) {
        return 0;
    }
    r->frames_total += st.tp_packets;  // the kernel counts the dropped frames in
    r->drops_total += st.tp_drops;
    return st.tp_drops;
}

// Takes a ring out of use: out of the registry and, on a receive thread, out of its epoll set.
// What reached the ring in its life is logged, so that what lumod handled can be checked
// against it.
void detach_ring(ring *r) {
    (void)read_ring_stats(r);
    if (r->frames_total != 0) {
        log_info(
            "lumo platform: %s of namespace %u closed: %llu frames reached it, %llu of them "
            "dropped",
            ring_name(r), net_id(r->owner->ns), static_cast<unsigned long long>(r->frames_total),
            static_cast<unsigned long long>(r->drops_total));
    }
    {
        spin_guard g(g_rings_lock);
        for (ring **pp = &g_rings; *pp != nullptr; pp = &(*pp)->registry_next) {
            if (*pp == r) {
                *pp = r->registry_next;
                break;
            }
        }
    }
    r->closed = true;
    if (t_rx_thread != nullptr) {
        epoll_ctl(t_rx_thread->epoll_fd, EPOLL_CTL_DEL, r->fd, nullptr);
    }
}

// Unmaps, closes and frees a detached ring (the close waits for a grace period).
void free_ring(ring *r) {
    munmap(r->map, size_t{k_block_size} * r->blocks);
    close(r->fd);
    delete r;
}

// ---- the ring worker ----

void ring_worker_main() {
    setup_thread("lumo_rxring", -1, thread_policy::normal, false);
    ring_worker &w = g_ring_worker;
    std::unique_lock<std::mutex> lk(w.mutex);
    for (;;) {
        w.cv.wait(lk, [&w] { return w.stop || !w.jobs.empty(); });
        if (w.jobs.empty()) {
            break;  // stopping, every job done
        }
        std::vector<ring *> jobs;
        jobs.swap(w.jobs);
        lk.unlock();
        for (ring *r : jobs) {
            free_ring(r);
        }
        lk.lock();
    }
}

// Hands a retired ring to the ring worker, started if needed; false when it takes none
// (stopping).
bool submit_ring_job(ring *r) {
    ring_worker &w = g_ring_worker;
    std::lock_guard<std::mutex> g(w.mutex);
    if (!w.accepting) {
        return false;
    }
    if (!w.thread.joinable()) {
        w.stop = false;
        w.thread = std::thread(ring_worker_main);
    }
    w.jobs.push_back(r);
    w.cv.notify_one();
    return true;
}

// Frees a detached ring: on a receive thread after its event batch (the batch may still name
// it), by the ring worker; elsewhere at once.
void retire_ring(ring *r) {
    if (t_rx_thread != nullptr) {
        t_rx_thread->retired_rings.push_back(r);
    } else {
        free_ring(r);
    }
}

tpacket_block_desc *block(ring *r, unsigned i) {
    return reinterpret_cast<tpacket_block_desc *>(r->map + size_t{i} * k_block_size);
}

// ---- the receive backlog ----
//
// A frame waits for the receive thread in a block the kernel handed over (TP_STATUS_USER) from
// next_block on, past the `progress` the thread made in the first of them, or in the block the
// kernel is still filling (the first one after them), which it hands over when the block is full
// or 1 ms after it opened it. Each frame carries the kernel's CLOCK_REALTIME timestamp of its
// reception. The receive thread zeroes the frames of a block before it gives the block back, so
// that a frame the kernel is still writing reads as not yet received (timestamp 0) rather than
// as a stale frame of the block's previous round.

constexpr uint64_t k_progress_seq_mask = (uint64_t{1} << 48) - 1;

uint64_t progress_of(uint64_t seq, uint32_t handled) {
    return (seq & k_progress_seq_mask) << 16 | handled;
}

// Whether the frame at `off` of block `b` is one of session `disc` (its BFD Your Discriminator,
// after an IPv4 or IPv6 and a UDP header) received at or before `limit_ns`. Every offset is
// checked against the block: the kernel may be rewriting it.
bool frame_is_backlog(const unsigned char *b, uint32_t off, uint32_t disc_be, uint64_t limit_ns) {
    const auto *h = reinterpret_cast<const tpacket3_hdr *>(b + off);
    const uint32_t sec = __atomic_load_n(&h->tp_sec, __ATOMIC_RELAXED);
    const uint32_t nsec = __atomic_load_n(&h->tp_nsec, __ATOMIC_RELAXED);
    if (sec == 0 || nsec == 0) {
        return false;  // not written yet
    }
    if (uint64_t{sec} * 1000000000ULL + nsec > limit_ns) {
        return false;
    }
    const uint32_t net = off + __atomic_load_n(&h->tp_net, __ATOMIC_RELAXED);
    constexpr uint32_t your_at = 8 + 8;  // after the UDP header, at byte 8 of the BFD packet
    if (net + 1 > k_block_size) {
        return false;
    }
    const unsigned char *ip = b + net;
    const uint32_t l3 = (ip[0] >> 4) == 6 ? 40u : (ip[0] & 0x0fu) * 4u;
    uint32_t your;
    if (net + l3 + your_at + sizeof(your) > k_block_size) {
        return false;
    }
    std::memcpy(&your, ip + l3 + your_at, sizeof(your));
    return your == disc_be;
}

// The index (from `skip` on) of the first of the `frames` frames of block `b` that is backlog
// of the session, or -1.
int find_backlog(const unsigned char *b, uint32_t frames, uint32_t skip, uint32_t disc_be,
                 uint64_t limit_ns) {
    const auto *desc = reinterpret_cast<const tpacket_block_desc *>(b);
    uint32_t off = __atomic_load_n(&desc->hdr.bh1.offset_to_first_pkt, __ATOMIC_RELAXED);
    for (uint32_t n = 0; n < frames; ++n) {
        if (off < sizeof(tpacket_block_desc) || off + sizeof(tpacket3_hdr) > k_block_size) {
            return -1;
        }
        if (n >= skip && frame_is_backlog(b, off, disc_be, limit_ns)) {
            return static_cast<int>(n);
        }
        const uint32_t next = __atomic_load_n(
            &reinterpret_cast<const tpacket3_hdr *>(b + off)->tp_next_offset, __ATOMIC_RELAXED);
        if (next == 0) {
            return -1;
        }
        off += next;
    }
    return -1;
}

// Whether ring `r` holds a frame of session `disc` received at or before `limit_ns`
// (CLOCK_REALTIME) that the receive thread has not handled. g_rings_lock held, which keeps the
// ring mapped. A block that the thread finishes (or the kernel reopens) during the walk is
// detected by its sequence number, count or progress and then holds nothing pending.
bool ring_backlog(ring *r, uint32_t disc_be, uint64_t limit_ns) {
    const unsigned first = r->next_block.load(std::memory_order_acquire);
    for (unsigned k = 0; k < r->blocks; ++k) {
        tpacket_block_desc *b = block(r, (first + k) % r->blocks);
        auto *raw = reinterpret_cast<const unsigned char *>(b);
        const uint32_t status = __atomic_load_n(&b->hdr.bh1.block_status, __ATOMIC_ACQUIRE);
        const uint64_t seq = __atomic_load_n(&b->hdr.bh1.seq_num, __ATOMIC_RELAXED);
        const uint32_t frames = __atomic_load_n(&b->hdr.bh1.num_pkts, __ATOMIC_ACQUIRE);
        const bool handed_over = (status & TP_STATUS_USER) != 0;
        int n = -1;
        while ((n = find_backlog(raw, frames, static_cast<uint32_t>(n + 1), disc_be, limit_ns)) >=
               0) {
            std::atomic_thread_fence(std::memory_order_acquire);
            if (__atomic_load_n(&b->hdr.bh1.seq_num, __ATOMIC_RELAXED) != seq ||
                __atomic_load_n(&b->hdr.bh1.num_pkts, __ATOMIC_RELAXED) < frames) {
                break;  // handled and given back meanwhile
            }
            if (!handed_over) {
                return true;  // still in the kernel's block: the thread cannot have seen it
            }
            // Sequence numbers grow block by block: the thread is before, in or past the block.
            const uint64_t p = r->progress.load(std::memory_order_acquire);
            const uint64_t at = p >> 16;
            const uint64_t here = seq & k_progress_seq_mask;
            const auto handled = static_cast<int>(p & 0xffff);
            if (at > here) {
                break;
            }
            if (at < here || handled <= n) {
                return true;
            }
            n = handled - 1;  // the search goes on after what the thread handled
        }
        if (!handed_over) {
            return false;  // the kernel's open block: nothing comes after it
        }
    }
    return false;
}

// ---- devices and addresses ----

bool is_lag_member(const packet_rx *prx, const device &d) {
    if (d.slave_kind == "bond" || d.slave_kind == "team") {
        return true;
    }
    auto m = prx->devices.find(d.master);
    return d.master != 0 && m != prx->devices.end() &&
           (m->second.kind == "bond" || m->second.kind == "team");
}

// The IP stack receives on a device unless it is enslaved (a VRF's devices still receive).
bool receives_itself(const device &d) {
    return d.master == 0 || d.slave_kind == "vrf";
}

bool is_aggregate(const device &d) {
    return d.kind == "bond" || d.kind == "team";
}

// Whether the main ring skips the passes on the device: those of enslaved devices, and those
// of bonds and teams while the aggregates' ring takes them.
bool main_ring_skips(const packet_rx *prx, const device &d) {
    return !receives_itself(d) || (prx->aggregate_ring != nullptr && is_aggregate(d));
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
    std::vector<int> aggregates;
    for (const auto &[ifindex, d] : prx->devices) {
        if (receives_itself(d) && is_aggregate(d)) {
            aggregates.push_back(ifindex);
        }
    }
    if (!aggregates.empty() && prx->aggregate_ring == nullptr && prx->main_ring != nullptr) {
        prx->aggregates = aggregates;
        ring *r = nullptr;
        if (int err = open_ring(prx, true, &r); err != 0) {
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
        detach_ring(r);
        retire_ring(r);
    }
    std::vector<int> skipped;
    for (const auto &[ifindex, d] : prx->devices) {
        if (main_ring_skips(prx, d)) {
            skipped.push_back(ifindex);
        }
    }
    if (skipped != prx->skipped || aggregates != prx->aggregates) {
        prx->skipped = std::move(skipped);
        prx->aggregates = std::move(aggregates);
        attach_filters_locked(prx);
    }
}

void forget_device_locked(packet_rx *prx, int ifindex) {
    auto it = prx->devices.find(ifindex);
    if (it == prx->devices.end()) {
        return;
    }
    prx->devices.erase(it);
    std::erase_if(prx->addrs.v4, [ifindex](const local_v4 &a) { return a.ifindex == ifindex; });
    std::erase_if(prx->addrs.v6, [ifindex](const local_v6 &a) { return a.ifindex == ifindex; });
    if (prx->addrs.loopback_ifindex == ifindex) {
        prx->addrs.loopback_ifindex = 0;
    }
}

void parse_link(packet_rx *prx, const nlmsghdr *h) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        return;
    }
    const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
    std::lock_guard<std::mutex> g(prx->mutex);
    if (h->nlmsg_type == RTM_DELLINK) {
        forget_device_locked(prx, ifi->ifi_index);
        return;
    }
    auto [it, added] = prx->devices.try_emplace(ifi->ifi_index);
    device &d = it->second;
    d.master = 0;
    d.kind.clear();
    d.slave_kind.clear();
    if ((ifi->ifi_flags & IFF_LOOPBACK) != 0) {
        prx->addrs.loopback_ifindex = ifi->ifi_index;
    }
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

void parse_addr(packet_rx *prx, const nlmsghdr *h) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        return;
    }
    const auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
    const void *local = nullptr;
    const void *address = nullptr;
    const void *broadcast = nullptr;
    size_t want = ifa->ifa_family == AF_INET ? 4 : 16;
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
    const void *addr = local != nullptr ? local : address;
    if (addr == nullptr) {
        return;
    }
    const int ifindex = static_cast<int>(ifa->ifa_index);
    const bool add = h->nlmsg_type == RTM_NEWADDR;
    if (ifa->ifa_family == AF_INET) {
        local_v4 e{};
        std::memcpy(&e.addr, addr, 4);
        if (broadcast != nullptr) {
            std::memcpy(&e.broadcast, broadcast, 4);
        }
        e.prefix = ifa->ifa_prefixlen;
        e.ifindex = ifindex;
        std::erase_if(prx->addrs.v4, [&e](const local_v4 &o) {
            return o.addr == e.addr && o.ifindex == e.ifindex;
        });
        if (add) {
            prx->addrs.v4.push_back(e);
        }
    } else if (ifa->ifa_family == AF_INET6) {
        local_v6 e{};
        std::memcpy(&e.addr, addr, 16);
        e.ifindex = ifindex;
        std::erase_if(prx->addrs.v6, [&e](const local_v6 &o) {
            return std::memcmp(&o.addr, &e.addr, 16) == 0 && o.ifindex == e.ifindex;
        });
        if (add) {
            prx->addrs.v6.push_back(e);
        }
    }
}

// Handles what the rtnetlink socket holds. Returns 1 when the dump `seq` ended, -ENOBUFS when
// events were lost (the caller resynchronises), else 0 (nothing more to read now).
int read_rtnl(packet_rx *prx, uint32_t seq) {
    alignas(nlmsghdr) unsigned char buf[32768];
    for (;;) {
        ssize_t n = recv(prx->rtnl_fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) {
            return errno == ENOBUFS ? -ENOBUFS : 0;
        }
        auto len = static_cast<unsigned>(n);
        bool ended = false;
        bool links = false;
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
            switch (h->nlmsg_type) {
                case RTM_NEWLINK:
                case RTM_DELLINK:
                    parse_link(prx, h);
                    links = true;
                    break;
                case RTM_NEWADDR:
                case RTM_DELADDR:
                    parse_addr(prx, h);
                    break;
                case NLMSG_DONE:
                case NLMSG_ERROR:
                    ended = ended || (seq != 0 && h->nlmsg_seq == seq);
                    break;
                default:
                    break;
            }
        }
        if (links) {
            std::lock_guard<std::mutex> g(prx->mutex);
            update_receive_locked(prx);
        }
        if (ended) {
            return 1;
        }
    }
}

// Dumps links or addresses and handles the answer (and the events read on the way).
int dump(packet_rx *prx, uint16_t type) {
    struct {
        nlmsghdr h;
        ifinfomsg body;  // ifaddrmsg is smaller and starts with the family as well
    } req{};
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++prx->rtnl_seq;
    req.h.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg));
    req.body.ifi_family = AF_UNSPEC;
    if (send(prx->rtnl_fd, &req, req.h.nlmsg_len, 0) < 0) {
        return -errno;
    }
    for (;;) {
        pollfd p{prx->rtnl_fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            return -ETIMEDOUT;
        }
        int r = read_rtnl(prx, req.h.nlmsg_seq);
        if (r == 1) {
            return 0;
        }
        if (r < 0) {
            return r;
        }
    }
}

// Learns the namespace's devices and addresses from scratch.
int resync(packet_rx *prx) {
    prx->addrs.v4.clear();
    prx->addrs.v6.clear();
    int err = dump(prx, RTM_GETLINK);
    if (err == 0) {
        err = dump(prx, RTM_GETADDR);
    }
    return err;
}

int open_rtnl(packet_rx *prx) {
    int fd = run_in_namespace(prx->ns, [] {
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
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = -errno;
        close(fd);
        return err;
    }
    prx->rtnl_fd = fd;
    return 0;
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

void handle_frame(packet_rx *prx, ring *r, const tpacket3_hdr *h) {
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
    auto d = prx->devices.find(iif);
    if (d == prx->devices.end()) {
        return;
    }
    if (!r->aggregates) {
        if (main_ring_skips(prx, d->second)) {
            return;
        }
    } else {
        if (is_lag_member(prx, d->second)) {
            member = iif;  // PACKET_ORIGDEV: the device the frame came in on
            iif = d->second.master;
            d = prx->devices.find(iif);
        }
        if (d == prx->devices.end() || !is_aggregate(d->second) || !receives_itself(d->second)) {
            return;
        }
    }
    const bool csum_done = (h->tp_status & (TP_STATUS_CSUM_VALID | TP_STATUS_CSUMNOTREADY)) != 0;
    udp_datagram dgram{};
    if (!check_udp_delivery(prx->addrs, {frame + l2, h->tp_snaplen - l2}, iif, csum_done, &dgram)) {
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
    socket_deliver(s, skb);
}

// Frames the kernel dropped because the ring was full are lost without a trace otherwise:
// their count is read (and reset) at most once a second, and logged when there were any.
void report_ring_drops(packet_rx *prx, ring *r) {
    const uint64_t now = ktime_get_raw_ns();
    if (now - r->drops_checked_ns < k_drop_check_ns) {
        return;
    }
    r->drops_checked_ns = now;
    if (const uint32_t drops = read_ring_stats(r); drops != 0) {
        log_warn(
            "lumo platform: %s of namespace %u dropped %u frames: the receive thread fell "
            "behind (%llu of %llu frames dropped since the ring opened)",
            ring_name(r), net_id(prx->ns), drops, static_cast<unsigned long long>(r->drops_total),
            static_cast<unsigned long long>(r->frames_total));
    }
}

void read_ring(packet_rx *prx, ring *r) {
    report_ring_drops(prx, r);
    for (unsigned blocks = 0; blocks < r->blocks && !r->closed; ++blocks) {
        unsigned i = r->next_block.load();
        tpacket_block_desc *b = block(r, i);
        if ((__atomic_load_n(&b->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
            return;
        }
        const auto *h = reinterpret_cast<const tpacket3_hdr *>(
            reinterpret_cast<const unsigned char *>(b) + b->hdr.bh1.offset_to_first_pkt);
        const uint32_t frames = b->hdr.bh1.num_pkts;
        const uint64_t seq = b->hdr.bh1.seq_num;
        r->progress.store(progress_of(seq, 0), std::memory_order_release);
        for (uint32_t n = 0; n < frames; ++n) {
            const auto *next = reinterpret_cast<const tpacket3_hdr *>(
                reinterpret_cast<const unsigned char *>(h) + h->tp_next_offset);
            // Another CPU wrote the ring: the next frame is fetched while this one is handled.
            if (n + 1 < frames) {
                __builtin_prefetch(next);
                __builtin_prefetch(reinterpret_cast<const unsigned char *>(next) + 64);
                __builtin_prefetch(reinterpret_cast<const unsigned char *>(next) + 128);
            }
            handle_frame(prx, r, h);
            r->progress.store(progress_of(seq, n + 1), std::memory_order_release);
            h = next;
        }
        // Zeroed, the block's frames read as not yet received until the kernel rewrites them
        // (the receive-backlog hook walks the block the kernel is filling).
        const uint32_t start = b->hdr.bh1.offset_to_first_pkt;
        const uint32_t used = std::min(b->hdr.bh1.blk_len, k_block_size);
        if (start < used) {
            std::memset(reinterpret_cast<unsigned char *>(b) + start, 0, used - start);
        }
        __atomic_store_n(&b->hdr.bh1.num_pkts, 0u, __ATOMIC_RELAXED);
        r->next_block.store((i + 1) % r->blocks);
        __atomic_store_n(&b->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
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
}

void teardown(packet_rx_thread *t, packet_rx *prx) {
    std::lock_guard<std::mutex> g(prx->mutex);
    prx->closed = true;
    if (prx->rtnl_fd >= 0) {
        epoll_ctl(t->epoll_fd, EPOLL_CTL_DEL, prx->rtnl_fd, nullptr);
        close(prx->rtnl_fd);
        prx->rtnl_fd = -1;
    }
    for (ring *r : prx->rings) {
        detach_ring(r);
        retire_ring(r);
    }
    prx->rings.clear();
    prx->main_ring = nullptr;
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
            epoll_ctl(t->epoll_fd, EPOLL_CTL_ADD, prx->rtnl_fd, &ev);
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
        if (!submit_ring_job(r)) {
            free_ring(r);
        }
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
    for (;;) {
        int n = epoll_wait(t->epoll_fd, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            auto *src = static_cast<io_source *>(events[i].data.ptr);
            if (src->kind == source_kind::command) {
                handle_requests(t);
            } else if (src->kind == source_kind::rtnl) {
                auto *prx = static_cast<packet_rx *>(src);
                if (!prx->closed && read_rtnl(prx, 0) == -ENOBUFS) {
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
                    read_ring(r->owner, r);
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

// The receive thread for a new namespace, started if needed. g_mutex held.
packet_rx_thread *next_thread_locked() {
    int n = cpu_count();
    if (g_threads.size() != static_cast<size_t>(n)) {
        g_threads.resize(static_cast<size_t>(n), nullptr);
    }
    int cpu = static_cast<int>(g_next_thread++ % static_cast<unsigned>(n));
    packet_rx_thread *&t = g_threads[static_cast<size_t>(cpu)];
    if (t == nullptr) {
        t = new packet_rx_thread;
        t->cpu = cpu;
        t->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        t->command_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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

packet_rx *setup_locked(net *ns, socket *first) {
    auto *prx = new packet_rx;
    prx->kind = source_kind::rtnl;
    prx->ns = ns;
    {
        spin_guard g(prx->ports_lock);
        prx->ports[0] = {first->port.load(), first};
        prx->nports = 1;
    }
    int err = open_rtnl(prx);
    if (err == 0) {
        std::lock_guard<std::mutex> g(prx->mutex);
        set_filter_locked(prx);
        err = open_ring(prx, false, &prx->main_ring);
        if (err == 0) {
            prx->rings.push_back(prx->main_ring);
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
        if (prx->rtnl_fd >= 0) {
            close(prx->rtnl_fd);
        }
        delete prx;
        return nullptr;
    }
    prx->thread = next_thread_locked();
    post(prx->thread, new request{prx, true, false});
    return prx;
}

}  // namespace

uint8_t rings_pending(const net *ns, uint32_t discriminator, int /*member_ifindex*/,
                      unsigned long expires) {
    // The rings' timestamps are CLOCK_REALTIME; jiffy `expires` ends at a CLOCK_MONOTONIC
    // instant. A frame is at or before the expiry when it was received before jiffy expires + 1
    // began, the monotonic instant moved to the wall clock by the offset between the clocks now.
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const uint64_t real_ns = ktime_get_real_ns();
    const auto ns_of = [](const timespec &t) {
        return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    };
    const int64_t limit =
        ns_of(jiffy_start(expires + 1)) - 1 + (static_cast<int64_t>(real_ns) - ns_of(mono));
    if (limit <= 0) {
        return 0;
    }
    const uint32_t disc_be = htonl(discriminator);
    spin_guard g(g_rings_lock);
    for (ring *r = g_rings; r != nullptr; r = r->registry_next) {
        if (r->owner->ns == ns && ring_backlog(r, disc_be, static_cast<uint64_t>(limit))) {
            return 1;
        }
    }
    return 0;
}

int packet_rx_add_port(socket *sock) {
    std::lock_guard<std::mutex> g(g_mutex);
    net *ns = sock->ns;
    if (ns->rx == nullptr) {
        ns->rx = setup_locked(ns, sock);
        return ns->rx != nullptr ? 0 : -ENOMEM;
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
    {
        std::lock_guard<std::mutex> g2(g_ring_worker.mutex);
        g_ring_worker.stop = true;
        g_ring_worker.accepting = false;
        g_ring_worker.cv.notify_one();
    }
    if (g_ring_worker.thread.joinable()) {
        g_ring_worker.thread.join();
    }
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
    std::lock_guard<std::mutex> g2(g_ring_worker.mutex);
    g_ring_worker.accepting = true;
}

}  // namespace lumo::plat::linux_backend

namespace lumo::plat {

rx_packets_pending_fn dma_rx_packets_pending = linux_backend::rings_pending;

}  // namespace lumo::plat
