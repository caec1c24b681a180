// The receive rings described in packet_ring.h.
#include "platform/linux/packet_ring.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "lumo/bfd.h"
#include "platform/clock.h"
#include "platform/linux/clock_internal.h"
#include "platform/linux/frame_check.h"
#include "platform/linux/netns.h"
#include "platform/linux/packet_filter.h"
#include "platform/linux/runtime.h"
#include "platform/lock.h"
#include "platform/log.h"
#include "platform/rx_backlog.h"

namespace lumo::plat::linux_backend {

namespace {

constexpr unsigned k_frame_size = 2048;
constexpr unsigned k_block_timeout_ms = 1;
constexpr uint64_t k_drop_check_ns = 1000000000;

// The rings in use, for the backlog hook.
spinlock_t g_rings_lock{0, "packet_rx.rings"};
ring *g_rings LUMO_GUARDED_BY(g_rings_lock) = nullptr;

// The ring worker unmaps, closes and frees the rings that receive threads retired.
struct ring_worker {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ring *> jobs;  // retired rings
    bool stop = false;
    bool accepting = true;  // false while the receive threads stop: callers do the work
    std::thread thread;
};

ring_worker &g_ring_worker = *new ring_worker;

void register_ring(ring *r) {
    spin_guard g(g_rings_lock);
    r->registry_next = g_rings;
    g_rings = r;
}

const char *ring_name(const ring *r) {
    return r->aggregates ? "receive ring of the bonds and teams" : "receive ring";
}

// " (ring 2)" after a log line of a ring of a fanout group, else nothing.
std::string ring_suffix(const ring *r) {
    return r->fanout ? " (ring " + std::to_string(r->index + 1) + ")" : std::string();
}

// Puts a bound ring socket into the namespace's fanout group of main rings, by the CPU a frame
// arrives on (the frames of one flow arrive on one CPU, so they stay in order), outgoing
// frames ignored as on a ring of its own. The first makes the group with an id the kernel
// picks, unique in the namespace, and stores it in *id. 0 or a negative errno.
int join_fanout(int fd, int *id) {
    constexpr int k_ignore_outgoing = 0x4000;  // PACKET_FANOUT_FLAG_IGNORE_OUTGOING (Linux 6.3)
    const int type = PACKET_FANOUT_CPU | k_ignore_outgoing;
    int arg = *id < 0 ? (type | PACKET_FANOUT_FLAG_UNIQUEID) << 16 : (*id & 0xffff) | type << 16;
    if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof(arg)) != 0) {
        return -errno;
    }
    if (*id < 0) {
        socklen_t len = sizeof(arg);
        if (getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, &len) != 0) {
            return -errno;
        }
        *id = arg & 0xffff;
    }
    return 0;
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

tpacket_block_desc *block(ring *r, unsigned i) {
    return reinterpret_cast<tpacket_block_desc *>(r->map + size_t{i} * k_block_size);
}

}  // namespace

void report_ring_drops(ring *r) {
    const uint64_t now = ktime_get_raw_ns();
    if (now - r->drops_checked_ns < k_drop_check_ns) {
        return;
    }
    r->drops_checked_ns = now;
    if (const uint32_t drops = read_ring_stats(r); drops != 0) {
        log_warn(
            "lumo platform: %s of namespace %u dropped %u frames: the receive thread fell "
            "behind (%llu of %llu frames dropped since the ring opened)%s",
            ring_name(r), net_id(r->ns), drops, static_cast<unsigned long long>(r->drops_total),
            static_cast<unsigned long long>(r->frames_total), ring_suffix(r).c_str());
    }
}

namespace {

// ---- the receive backlog ----

constexpr unsigned k_progress_frame_bits = 16;
constexpr uint64_t k_progress_seq_mask = (uint64_t{1} << (64 - k_progress_frame_bits)) - 1;
constexpr uint64_t k_progress_frames_mask = (uint64_t{1} << k_progress_frame_bits) - 1;

uint64_t progress_of(uint64_t seq, uint32_t handled) {
    return (seq & k_progress_seq_mask) << k_progress_frame_bits | handled;
}

// The Your Discriminator (network order; 0 when the headers do not fit the block) and the
// reception time of the frame at `off` of block `b`; false when it is not written yet.
bool frame_your_disc(const unsigned char *b, uint32_t off, uint32_t *your, uint64_t *ns) {
    const auto *h = reinterpret_cast<const tpacket3_hdr *>(b + off);
    const uint32_t sec = __atomic_load_n(&h->tp_sec, __ATOMIC_RELAXED);
    const uint32_t nsec = __atomic_load_n(&h->tp_nsec, __ATOMIC_RELAXED);
    if (sec == 0 || nsec == 0) {
        return false;
    }
    *ns = uint64_t{sec} * 1000000000ULL + nsec;
    *your = 0;
    const uint32_t net = off + __atomic_load_n(&h->tp_net, __ATOMIC_RELAXED);
    constexpr uint32_t your_at = UDP_HEADER_LEN + LUMO_BFD_OFF_YOUR_DISC;
    if (net + 1 <= k_block_size) {
        const unsigned char *ip = b + net;
        const uint32_t l3 = ip_version(ip) == IPV6_VERSION ? IPV6_HEADER_LEN : ipv4_header_len(ip);
        if (net + l3 + your_at + sizeof(*your) <= k_block_size) {
            std::memcpy(your, ip + l3 + your_at, sizeof(*your));
        }
    }
    return true;
}

}  // namespace

// Per session, the first and the last frame of the run of its frames the hook has read since
// the receive thread last had them all handled (block sequence number, index in the block,
// reception time), in an open-addressing table by Your Discriminator, and where the hook's
// reading of the ring stands. A frame costs a probe and two stores, so that reading the ring
// at its full rate during a burst of expiries stays cheap.
struct ring::backlog_index {
    struct frame {
        uint64_t seq;
        uint64_t ns;
        uint32_t n;
    };
    struct entry {
        uint32_t disc = 0;  // 0: free
        frame first{};
        frame last{};
    };
    std::vector<entry> table = std::vector<entry>(1024);
    size_t used = 0;
    bool positioned = false;
    unsigned block = 0;   // the block being read
    uint64_t seq = 0;     // its sequence number when reading began
    uint32_t frames = 0;  // its frames read
    uint32_t off = 0;     // where the next of them starts
};

namespace {

bool handled_by(uint64_t progress, uint64_t seq, uint32_t n) {
    const uint64_t at = progress >> k_progress_frame_bits;
    const auto handled = static_cast<uint32_t>(progress & k_progress_frames_mask);
    const uint64_t here = seq & k_progress_seq_mask;
    return at > here || (at == here && handled > n);
}

ring::backlog_index::entry *find_entry(ring::backlog_index *x, uint32_t disc, bool add) {
    // Fibonacci hashing, the product's high bits: the discriminators are in network order,
    // so consecutive ones differ in the high bits of the value.
    const size_t mask = x->table.size() - 1;
    const int bits = std::countr_zero(x->table.size());
    const auto start = static_cast<size_t>((uint64_t{disc} * 0x9e3779b97f4a7c15ULL) >> (64 - bits));
    for (size_t i = start;; i = (i + 1) & mask) {
        auto &e = x->table[i];
        if (e.disc == disc) {
            return &e;
        }
        if (e.disc == 0) {
            if (!add) {
                return nullptr;
            }
            e.disc = disc;
            ++x->used;
            return &e;
        }
    }
}

void index_frame(ring::backlog_index *x, uint32_t your, uint64_t progress,
                 const ring::backlog_index::frame &f) {
    if (2 * (x->used + 1) > x->table.size()) {
        std::vector<ring::backlog_index::entry> old(x->table.size() * 2);
        old.swap(x->table);
        x->used = 0;
        for (const auto &e : old) {
            if (e.disc != 0) {
                *find_entry(x, e.disc, true) = e;
            }
        }
    }
    auto *e = find_entry(x, your, true);
    if (e->first.ns == 0 || handled_by(progress, e->last.seq, e->last.n)) {
        e->first = f;  // a new run: what came before is handled
    }
    e->last = f;
}

// Reads the frames written since the last call into the index, from where the receive thread
// is when the index is behind it (what lies before is handled).
void update_backlog_index(ring *r) {
    auto *x = r->backlog;
    const uint64_t progress = r->progress.load(std::memory_order_acquire);
    if (!x->positioned || (x->seq & k_progress_seq_mask) < (progress >> k_progress_frame_bits)) {
        x->positioned = true;
        x->block = r->next_block.load(std::memory_order_acquire);
        x->frames = 0;
        x->seq = __atomic_load_n(&block(r, x->block)->hdr.bh1.seq_num, __ATOMIC_ACQUIRE);
    }
    for (unsigned k = 0; k <= r->blocks; ++k) {
        tpacket_block_desc *b = block(r, x->block);
        auto *raw = reinterpret_cast<const unsigned char *>(b);
        const uint32_t status = __atomic_load_n(&b->hdr.bh1.block_status, __ATOMIC_ACQUIRE);
        const uint64_t seq = __atomic_load_n(&b->hdr.bh1.seq_num, __ATOMIC_RELAXED);
        const uint32_t frames = __atomic_load_n(&b->hdr.bh1.num_pkts, __ATOMIC_ACQUIRE);
        if (seq != x->seq) {
            // Opened since (its frames read so far were of an older round, all handled).
            x->seq = seq;
            x->frames = 0;
        }
        if (x->frames == 0) {
            x->off = __atomic_load_n(&b->hdr.bh1.offset_to_first_pkt, __ATOMIC_RELAXED);
        }
        while (x->frames < frames) {
            if (x->off < sizeof(tpacket_block_desc) ||
                x->off + sizeof(tpacket3_hdr) > k_block_size) {
                return;
            }
            uint32_t your = 0;
            uint64_t ns = 0;
            if (!frame_your_disc(raw, x->off, &your, &ns)) {
                return;  // the kernel is still writing it
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            if (__atomic_load_n(&b->hdr.bh1.seq_num, __ATOMIC_RELAXED) != seq) {
                return;  // handed back and reopened under the read: read again next time
            }
            if (your != 0) {
                index_frame(x, your, progress, {seq, ns, x->frames});
            }
            const uint32_t next = __atomic_load_n(
                &reinterpret_cast<const tpacket3_hdr *>(raw + x->off)->tp_next_offset,
                __ATOMIC_RELAXED);
            if (next == 0 && x->frames + 1 < frames) {
                return;  // the chain of offsets is broken: read it again next time
            }
            ++x->frames;
            x->off += next;
        }
        if ((status & TP_STATUS_USER) == 0) {
            return;  // the kernel's open block: nothing comes after it yet
        }
        x->block = (x->block + 1) % r->blocks;
        x->seq = seq + 1;
        x->frames = 0;
    }
}

// Whether ring `r` holds a frame of session `disc_be` received at or before `limit_ns`
// (CLOCK_REALTIME) that the receive thread has not handled, from the index, brought up to date
// first. g_rings_lock held, which keeps the ring mapped. A block that the thread finishes (or
// the kernel reopens) during the reading is detected by its sequence number. When the thread
// is inside the run of the session's frames, past the first and not yet at the last, some of
// them wait: pending (exact when the last was received by the expiry; otherwise at worst a
// retry, never a failure while its frames wait).
bool indexed_backlog(ring *r, uint32_t disc_be, uint64_t limit_ns) {
    if (r->backlog == nullptr) {
        r->backlog = new ring::backlog_index;
    }
    update_backlog_index(r);
    const auto *e = find_entry(r->backlog, disc_be, false);
    const uint64_t progress = r->progress.load(std::memory_order_acquire);
    if (e == nullptr || e->first.ns == 0 || handled_by(progress, e->last.seq, e->last.n)) {
        return false;
    }
    if (!handled_by(progress, e->first.seq, e->first.n)) {
        return e->first.ns <= limit_ns;
    }
    return true;
}

}  // namespace

int open_ring(net *ns, packet_rx *owner, bool aggregates, const std::vector<sock_filter> &filter,
              ring **out, int *fanout, unsigned index) {
    int fd = run_in_namespace(ns, [] {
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
    } else if ((err = attach_filter(fd, filter)) == 0) {
        // Outgoing frames never pass the filter: without this the kernel would still clone
        // every frame the namespace sends for the ring to refuse. Older kernels lack it.
        (void)setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
        map = mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            err = -errno;
        } else if (fanout != nullptr) {
            err = join_fanout(fd, fanout);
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
    r->owner = owner;
    r->ns = ns;
    r->aggregates = aggregates;
    r->fanout = fanout != nullptr;
    r->index = index;
    r->fd = fd;
    r->map = static_cast<unsigned char *>(map);
    r->blocks = blocks;
    r->drops_checked_ns = ktime_get_raw_ns();
    register_ring(r);
    *out = r;
    return 0;
}

void detach_ring(ring *r) {
    (void)read_ring_stats(r);
    if (r->frames_total != 0) {
        log_info(
            "lumo platform: %s of namespace %u closed: %llu frames reached it, %llu of them "
            "dropped%s",
            ring_name(r), net_id(r->ns), static_cast<unsigned long long>(r->frames_total),
            static_cast<unsigned long long>(r->drops_total), ring_suffix(r).c_str());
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
}

void free_ring(ring *r) {
    delete r->backlog;
    munmap(r->map, size_t{k_block_size} * r->blocks);
    close(r->fd);
    delete r;
}

void close_ring_later(ring *r) {
    ring_worker &w = g_ring_worker;
    {
        std::lock_guard<std::mutex> g(w.mutex);
        if (w.accepting) {
            if (!w.thread.joinable()) {
                w.stop = false;
                w.thread = std::thread(ring_worker_main);
            }
            w.jobs.push_back(r);
            w.cv.notify_one();
            return;
        }
    }
    free_ring(r);
}

void stop_ring_worker() {
    ring_worker &w = g_ring_worker;
    {
        std::lock_guard<std::mutex> g(w.mutex);
        w.stop = true;
        w.accepting = false;
        w.cv.notify_one();
    }
    if (w.thread.joinable()) {
        w.thread.join();
    }
}

void resume_ring_worker() {
    std::lock_guard<std::mutex> g(g_ring_worker.mutex);
    g_ring_worker.accepting = true;
}

void read_ring(ring *r, void (*handle)(ring *, const tpacket3_hdr *, const tpacket3_hdr *),
               fifo_turn *turn) {
    report_ring_drops(r);
    for (unsigned blocks = 0; blocks < r->blocks && !r->closed; ++blocks) {
        if (blocks != 0) {
            turn->check();
        }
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
        // The frame k_ring_ahead places after h, while there is one in the block.
        const tpacket3_hdr *ahead = h;
        for (uint32_t k = 0; k < k_ring_ahead && k < frames; ++k) {
            ahead = reinterpret_cast<const tpacket3_hdr *>(
                reinterpret_cast<const unsigned char *>(ahead) + ahead->tp_next_offset);
        }
        for (uint32_t n = 0; n < frames; ++n) {
            const auto *next = reinterpret_cast<const tpacket3_hdr *>(
                reinterpret_cast<const unsigned char *>(h) + h->tp_next_offset);
            // Another CPU wrote the ring: the next frame is fetched while this one is handled.
            if (n + 1 < frames) {
                __builtin_prefetch(next);
                __builtin_prefetch(reinterpret_cast<const unsigned char *>(next) + 64);
                __builtin_prefetch(reinterpret_cast<const unsigned char *>(next) + 128);
            }
            const bool has_ahead = n + k_ring_ahead < frames;
            handle(r, h, has_ahead ? ahead : nullptr);
            r->progress.store(progress_of(seq, n + 1), std::memory_order_release);
            h = next;
            if (has_ahead && n + k_ring_ahead + 1 < frames) {
                ahead = reinterpret_cast<const tpacket3_hdr *>(
                    reinterpret_cast<const unsigned char *>(ahead) + ahead->tp_next_offset);
            }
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
        if (r->ns == ns && indexed_backlog(r, disc_be, static_cast<uint64_t>(limit))) {
            return 1;
        }
    }
    return 0;
}

}  // namespace lumo::plat::linux_backend

namespace lumo::plat {

rx_packets_pending_fn dma_rx_packets_pending = linux_backend::rings_pending;

}  // namespace lumo::plat
