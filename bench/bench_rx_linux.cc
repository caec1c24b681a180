// Received packets per second of one receive CPU on the linux backend, against two plain
// receive loops in the same run: a TPACKET_V3 AF_PACKET ring read by one thread (the
// mechanism the engine's receive threads use, with the same ring geometry, so the ratio is the
// engine's own work per packet), and a UDP recvmsg loop with the arrival interface as a
// control message (what an ordinary user-space receiver pays).
//
// The process moves into a network namespace of its own (root is needed) with a veth pair
// va/vb, and starts the engine there with one armed rx session. Sender threads write the same
// BFD frame (for the session, so every packet after the first is absorbed) onto vb with packet
// sockets; the frames arrive on va and go through the namespace's receive ring, the checks and
// the whole receive path. Over the window the benchmark counts the packets the session saw and
// the CPU time of the receive threads. Then the same senders aim at a UDP socket of the same
// namespace, read by one thread with recvmsg.
//
// One hot session keeps its record, its last packet and its timer in the cache, which a
// receive thread at scale never finds: so a second window runs with MANY_SESSIONS sessions,
// the senders cycling through one frame per session in a fixed random order (each absorbed
// after its first), and reports the many_* counters of the engine and of the plain ring loop
// beside it.
//
// Every thread the benchmark pins (senders, plain loops) goes to the n-th CPU of the set the
// process may use, as the engine numbers its CPUs, so that `taskset` confines the whole run.
// Counters:
//   engine_pps           packets/s the session received
//   rx_cpu_busy          CPU-seconds per second the receive threads spent running
//   engine_pps_per_cpu   engine_pps / rx_cpu_busy: the rate of one fully busy receive CPU
//   recvmsg_pps          packets/s of the plain loop; recvmsg_cpu_busy its CPU time
//   recvmsg_pps_per_cpu  the same per busy CPU
//   ring_pps             packets/s of the plain ring loop; ring_cpu_busy its CPU time
//   ring_pps_per_cpu     the same per busy CPU
//   ratio                engine_pps_per_cpu / recvmsg_pps_per_cpu
//   ring_ratio           engine_pps_per_cpu / ring_pps_per_cpu
//   *_sender_cpu_busy    CPU-seconds per second of the senders in each run: the sends and the
//                        kernel's receive work, which on a veth runs in the sender's context
//   *_with_kernel_pps_per_cpu  packets per CPU-second of the reader and the senders together:
//                        the whole cost of a delivered packet, the kernel's receive included
//   many_engine_pps, many_rx_cpu_busy, many_engine_pps_per_cpu, many_ring_ratio,
//   many_engine_with_kernel_pps_per_cpu  the same with MANY_SESSIONS sessions
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/rx_session_builder.h"
#include "engine/control/module.h"
#include "engine/rx/rx_session.h"
#include "linux_bench_util.h"
#include "lumo/client.h"
#include "lumo/tx.h"
#include "platform/linux/linux.h"

namespace {

namespace backend = lumo::plat::linux_backend;
using namespace std::chrono_literals;

constexpr uint32_t DISC = 0x4242;
// The sessions of the second window: discriminators MANY_FIRST.. MANY_FIRST + MANY_SESSIONS - 1.
constexpr uint32_t MANY_SESSIONS = 16384;
constexpr uint32_t MANY_FIRST = 0x100000;
constexpr uint16_t PLAIN_PORT = 9999;
constexpr int SENDERS = 2;
constexpr auto WINDOW = 2s;
const char *const CONTROL_NAME = "lumo-bench-rx";
const uint8_t VA_MAC[6] = {0x02, 0, 0, 0, 0x79, 0x01};
const uint8_t VB_MAC[6] = {0x02, 0, 0, 0, 0x79, 0x02};

using lumo::bench::sh;

// CPU time, in nanoseconds, of this process's threads whose name starts with `prefix`.
uint64_t thread_cpu_ns(const std::string &prefix) {
    return lumo::bench::thread_cpu_ns_where(
        [&](const std::string &comm) { return comm.compare(0, prefix.size(), prefix) == 0; });
}

// An Ethernet frame vb -> va: IPv4 10.79.0.2 -> 10.79.0.1, UDP to `port`, a BFD packet for
// session `disc`, with correct checksums (the receive path checks them).
std::vector<uint8_t> frame(uint16_t port, uint32_t disc = DISC) {
    std::vector<uint8_t> f(14 + 20 + 8 + 24, 0);
    std::memcpy(&f[0], VA_MAC, 6);
    std::memcpy(&f[6], VB_MAC, 6);
    f[12] = 0x08;
    uint8_t *ip = &f[14];
    ip[0] = 0x45;
    ip[3] = 52;
    ip[8] = 255;
    ip[9] = 17;
    const uint8_t addrs[8] = {10, 79, 0, 2, 10, 79, 0, 1};
    std::memcpy(&ip[12], addrs, 8);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) {
        sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    uint8_t *udp = ip + 20;
    udp[0] = 0xc0;
    udp[2] = static_cast<uint8_t>(port >> 8);
    udp[3] = static_cast<uint8_t>(port);
    udp[5] = 32;
    uint8_t *bfd = udp + 8;
    bfd[0] = 0x20;
    bfd[1] = 0xc0;
    bfd[2] = 3;
    bfd[3] = 24;
    bfd[7] = 0x55;
    bfd[8] = static_cast<uint8_t>(disc >> 24);
    bfd[9] = static_cast<uint8_t>(disc >> 16);
    bfd[10] = static_cast<uint8_t>(disc >> 8);
    bfd[11] = static_cast<uint8_t>(disc);
    bfd[13] = 0x01;  // intervals of 65.5 ms
    bfd[17] = 0x01;
    const uint16_t csum = lumo::lumo_udp_checksum(ip, udp, 32);
    udp[6] = static_cast<uint8_t>(csum >> 8);
    udp[7] = static_cast<uint8_t>(csum);
    return f;
}

// The CPUs the process may use, read once before any thread is pinned.
const std::vector<int> &allowed_cpus() {
    static const std::vector<int> cpus = [] {
        std::vector<int> out;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            for (int c = 0; c < CPU_SETSIZE; ++c) {
                if (CPU_ISSET(c, &set)) {
                    out.push_back(c);
                }
            }
        }
        return out;
    }();
    return cpus;
}

// Pins the calling thread to the n-th allowed CPU (modulo their number).
void pin(int cpu) {
    const std::vector<int> &cpus = allowed_cpus();
    if (cpus.empty()) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[static_cast<size_t>(cpu) % cpus.size()], &set);
    (void)sched_setaffinity(0, sizeof set, &set);
}

// The senders' thread name. On a veth the kernel's receive work for a frame (the ring's copy,
// IP and UDP input, the socket queue) runs in the sender's context, so their CPU time holds it.
const char *const SENDER_NAME = "bench_send";

// Threads writing frames onto vb as fast as they can until `stop`: the frames of `fs` over
// and over, in order, each thread starting at its share of the list.
class senders {
  public:
    senders(const std::vector<uint8_t> &f, int first_cpu)
        : senders(std::vector<std::vector<uint8_t>>{f}, first_cpu) {}
    senders(const std::vector<std::vector<uint8_t>> &fs, int first_cpu) {
        for (int i = 0; i < SENDERS; i++) {
            // Each thread owns a copy of the frames.
            threads_.emplace_back([this, fs, i, cpu = first_cpu + i] {
                run(fs, fs.size() * static_cast<size_t>(i) / SENDERS, cpu);
            });
        }
    }
    ~senders() {
        stop_ = true;
        for (std::thread &t : threads_) {
            t.join();
        }
    }
    senders(const senders &) = delete;
    senders &operator=(const senders &) = delete;

  private:
    void run(const std::vector<std::vector<uint8_t>> &fs, size_t next, int cpu) {
        pin(cpu);
        (void)pthread_setname_np(pthread_self(), SENDER_NAME);
        const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(if_nametoindex("vb"));
        to.sll_halen = 6;
        std::memcpy(to.sll_addr, VA_MAC, 6);
        while (!stop_) {
            for (int i = 0; i < 64; i++) {
                const std::vector<uint8_t> &f = fs[next];
                next = next + 1 == fs.size() ? 0 : next + 1;
                (void)::sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to),
                               sizeof to);
            }
        }
        ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Packets the sessions `first` .. `first + n - 1` have counted so far.
uint64_t session_packets(uint32_t first = DISC, uint32_t n = 1) {
    uint64_t total = 0;
    for (uint32_t d = first; d < first + n; ++d) {
        lumo::plat::spin_guard_bh rx_guard(lumo::rx_lock);
        lumo::lumo_session *s = lumo::lumo_find_session_locked(d);
        if (s != nullptr) {
            lumo::plat::spin_guard guard(s->lock);
            total += s->interval_stats.count;
        }
    }
    return total;
}

struct rate {
    double pps;
    double busy;         // CPU-seconds per second of the reader
    double sender_busy;  // the same of the senders: the sends and the kernel's receive work
};

// Packets per CPU-second of the reader alone, and of the reader and the senders together.
double per_cpu(double pps, double busy) {
    return busy > 0 ? pps / busy : 0;
}

// Packets/s and CPU of the thread named `name` while the senders send `frames` (frames to
// PLAIN_PORT), counted by `received`; the reader runs from before the senders start until
// after they stop.
rate measure_reader(const char *name, const std::atomic<uint64_t> &received, int cpu,
                    const std::vector<std::vector<uint8_t>> &frames = {frame(PLAIN_PORT)}) {
    senders s(frames, cpu + 2);
    std::this_thread::sleep_for(200ms);
    const uint64_t n0 = received.load();
    const uint64_t t0 = thread_cpu_ns(name);
    const uint64_t s0 = thread_cpu_ns(SENDER_NAME);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(WINDOW);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rate r{};
    r.pps = static_cast<double>(received.load() - n0) / seconds;
    r.busy = static_cast<double>(thread_cpu_ns(name) - t0) / 1e9 / seconds;
    r.sender_busy = static_cast<double>(thread_cpu_ns(SENDER_NAME) - s0) / 1e9 / seconds;
    return r;
}

// Packets/s and CPU of one thread reading PLAIN_PORT with recvmsg and IP_PKTINFO.
rate plain_recvmsg(int cpu) {
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::thread reader([&] {
        pin(cpu);
        (void)pthread_setname_np(pthread_self(), "bench_recvmsg");
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        (void)setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        int rcvbuf = 16 << 20;
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
        timeval tv{0, 100000};
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(PLAIN_PORT);
        (void)::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ready = true;
        uint8_t buf[2048];
        alignas(cmsghdr) uint8_t control[256];
        while (!stop) {
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            if (::recvmsg(fd, &msg, 0) > 0) {
                received.fetch_add(1, std::memory_order_relaxed);
            }
        }
        ::close(fd);
    });
    while (!ready) {
        std::this_thread::sleep_for(1ms);
    }
    const rate r = measure_reader("bench_recvmsg", received, cpu);
    stop = true;
    reader.join();
    return r;
}

// The ring geometry of the engine's receive rings.
constexpr unsigned RING_BLOCK_SIZE = 1u << 16;
constexpr unsigned RING_BLOCKS = 8;
constexpr unsigned RING_FRAME_SIZE = 2048;

// Packets/s and CPU of one thread reading a TPACKET_V3 ring on va, counting the frames to
// PLAIN_PORT (the senders send `frames`). A UDP socket holds PLAIN_PORT with a drop-all
// filter, as the engine holds its ports, so the stack neither queues the datagrams nor
// answers them.
rate plain_ring(int cpu, const std::vector<std::vector<uint8_t>> &frames = {frame(PLAIN_PORT)}) {
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sock_filter drop_all{BPF_RET | BPF_K, 0, 0, 0};
    sock_fprog prog{1, &drop_all};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(PLAIN_PORT);
    if (udp < 0 || setsockopt(udp, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0 ||
        ::bind(udp, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (udp >= 0) {
            ::close(udp);
        }
        return {};
    }
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};  // 1 running, -1 failed
    std::thread reader([&] {
        pin(cpu);
        (void)pthread_setname_np(pthread_self(), "bench_ring");
        const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        int version = TPACKET_V3;
        tpacket_req3 req{};
        req.tp_block_size = RING_BLOCK_SIZE;
        req.tp_block_nr = RING_BLOCKS;
        req.tp_frame_size = RING_FRAME_SIZE;
        req.tp_frame_nr = RING_BLOCK_SIZE * RING_BLOCKS / RING_FRAME_SIZE;
        req.tp_retire_blk_tov = 1;
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ALL);
        ll.sll_ifindex = static_cast<int>(if_nametoindex("va"));
        void *map = MAP_FAILED;
        const size_t map_len = size_t{RING_BLOCK_SIZE} * RING_BLOCKS;
        if (fd >= 0 && setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) == 0 &&
            setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) == 0) {
            map = mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        if (map == MAP_FAILED || ::bind(fd, reinterpret_cast<sockaddr *>(&ll), sizeof ll) != 0) {
            ready = -1;
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        ready = 1;
        auto *base = static_cast<uint8_t *>(map);
        unsigned next = 0;
        while (!stop) {
            auto *b = reinterpret_cast<tpacket_block_desc *>(base + size_t{next} * RING_BLOCK_SIZE);
            if ((__atomic_load_n(&b->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) ==
                0) {
                pollfd p{fd, POLLIN | POLLERR, 0};
                (void)::poll(&p, 1, 100);
                continue;
            }
            const auto *h = reinterpret_cast<const tpacket3_hdr *>(
                reinterpret_cast<const uint8_t *>(b) + b->hdr.bh1.offset_to_first_pkt);
            uint64_t n = 0;
            for (uint32_t i = 0; i < b->hdr.bh1.num_pkts; ++i) {
                const uint8_t *f = reinterpret_cast<const uint8_t *>(h) + h->tp_mac;
                // IPv4 without options, UDP, to PLAIN_PORT.
                if (h->tp_snaplen >= 14 + 20 + 8 && f[12] == 0x08 && f[13] == 0 &&
                    f[14 + 9] == 17 && (f[14 + 20 + 2] << 8 | f[14 + 20 + 3]) == PLAIN_PORT) {
                    ++n;
                }
                h = reinterpret_cast<const tpacket3_hdr *>(reinterpret_cast<const uint8_t *>(h) +
                                                           h->tp_next_offset);
            }
            received.fetch_add(n, std::memory_order_relaxed);
            __atomic_store_n(&b->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
            next = (next + 1) % RING_BLOCKS;
        }
        munmap(map, map_len);
        ::close(fd);
    });
    while (ready == 0) {
        std::this_thread::sleep_for(1ms);
    }
    rate r{};
    if (ready == 1) {
        r = measure_reader("bench_ring", received, cpu, frames);
    }
    stop = true;
    reader.join();
    ::close(udp);
    return r;
}

// Packets/s the sessions `first` .. `first + n - 1` received and the CPU of the receive
// threads and of the senders while these send `frames`.
rate engine_window(const std::vector<std::vector<uint8_t>> &frames, uint32_t first, uint32_t n) {
    senders s(frames, 2);
    std::this_thread::sleep_for(200ms);
    const uint64_t n0 = session_packets(first, n);
    const uint64_t t0 = thread_cpu_ns("lumo_rx/");
    const uint64_t s0 = thread_cpu_ns(SENDER_NAME);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(WINDOW);
    const uint64_t n1 = session_packets(first, n);
    const uint64_t t1 = thread_cpu_ns("lumo_rx/");
    const uint64_t s1 = thread_cpu_ns(SENDER_NAME);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rate r{};
    r.pps = static_cast<double>(n1 - n0) / seconds;
    r.busy = static_cast<double>(t1 - t0) / 1e9 / seconds;
    r.sender_busy = static_cast<double>(s1 - s0) / 1e9 / seconds;
    return r;
}

// Installs the sessions MANY_FIRST.. (MANY_SESSIONS of them); false when one is refused.
bool install_many(lumo::client::connection &conn) {
    for (uint32_t i = 0; i < MANY_SESSIONS; ++i) {
        lumo::client::rx_session_params p;
        p.discriminator = MANY_FIRST + i;
        p.interval_us = 1000000;
        std::vector<uint8_t> payload;
        if (lumo::client::build_rx_set_session(p, payload) != 0 ||
            conn.request(lumo::LUMO_MSG_RX_SET_SESSION, payload) != 0) {
            return false;
        }
    }
    return true;
}

// One frame per session MANY_FIRST.., in a fixed random order.
std::vector<std::vector<uint8_t>> many_frames() {
    std::vector<uint32_t> order(MANY_SESSIONS);
    std::iota(order.begin(), order.end(), MANY_FIRST);
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::vector<uint8_t>> out;
    out.reserve(order.size());
    for (uint32_t d : order) {
        out.push_back(frame(lumo::LUMO_RX_PORT_SINGLE_HOP, d));
    }
    return out;
}

void bm_rx_linux_receive_cpu(benchmark::State &state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root (a network namespace and a veth pair)");
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        state.SkipWithError("unshare(CLONE_NEWNET) failed");
        return;
    }
    char empty_dir[] = "/tmp/lumo-bench-XXXXXX";
    if (::mkdtemp(empty_dir) == nullptr || sh("ip link set lo up") != 0 ||
        sh("ip link add va type veth peer name vb") != 0 ||
        sh("ip link set va address 02:00:00:00:79:01") != 0 ||
        sh("ip link set vb address 02:00:00:00:79:02") != 0 ||
        sh("ip addr add 10.79.0.1/24 dev va") != 0 || sh("ip link set va up") != 0 ||
        sh("ip link set vb up") != 0) {
        state.SkipWithError("namespace set-up failed");
        return;
    }
    backend::options opts;
    opts.netns_dir = empty_dir;
    opts.control_name = CONTROL_NAME;
    if (backend::start(opts) != 0 || lumo::lumo_init() != 0) {
        state.SkipWithError("engine did not start");
        return;
    }
    lumo::client::connection conn;
    lumo::client::connect_options copts;
    copts.control_name = CONTROL_NAME;
    lumo::client::rx_session_params p;
    p.discriminator = DISC;
    p.interval_us = 1000000;
    std::vector<uint8_t> payload;
    // Wait for the engine to see the address of va (the receive path checks destinations).
    std::this_thread::sleep_for(300ms);
    if (conn.connect(copts) != 0 || lumo::client::build_rx_set_session(p, payload) != 0 ||
        conn.request(lumo::LUMO_MSG_RX_SET_SESSION, payload) != 0) {
        state.SkipWithError("session installation failed");
    } else {
        for (auto _ : state) {
            const rate engine = engine_window({frame(lumo::LUMO_RX_PORT_SINGLE_HOP)}, DISC, 1);
            const rate plain = plain_recvmsg(1);
            const rate ring = plain_ring(1);
            const double engine_per_cpu = per_cpu(engine.pps, engine.busy);
            const double plain_per_cpu = per_cpu(plain.pps, plain.busy);
            const double ring_per_cpu = per_cpu(ring.pps, ring.busy);
            state.counters["engine_with_kernel_pps_per_cpu"] =
                per_cpu(engine.pps, engine.busy + engine.sender_busy);
            state.counters["recvmsg_with_kernel_pps_per_cpu"] =
                per_cpu(plain.pps, plain.busy + plain.sender_busy);
            state.counters["ring_with_kernel_pps_per_cpu"] =
                per_cpu(ring.pps, ring.busy + ring.sender_busy);
            state.counters["engine_sender_cpu_busy"] = engine.sender_busy;
            state.counters["recvmsg_sender_cpu_busy"] = plain.sender_busy;
            state.counters["ring_sender_cpu_busy"] = ring.sender_busy;
            state.counters["engine_pps"] = engine.pps;
            state.counters["rx_cpu_busy"] = engine.busy;
            state.counters["engine_pps_per_cpu"] = engine_per_cpu;
            state.counters["recvmsg_pps"] = plain.pps;
            state.counters["recvmsg_cpu_busy"] = plain.busy;
            state.counters["recvmsg_pps_per_cpu"] = plain_per_cpu;
            state.counters["ratio"] = plain_per_cpu > 0 ? engine_per_cpu / plain_per_cpu : 0;
            state.counters["ring_pps"] = ring.pps;
            state.counters["ring_cpu_busy"] = ring.busy;
            state.counters["ring_pps_per_cpu"] = ring_per_cpu;
            state.counters["ring_ratio"] = ring_per_cpu > 0 ? engine_per_cpu / ring_per_cpu : 0;
            if (!install_many(conn)) {
                state.SkipWithError("installing the many sessions failed");
                break;
            }
            const rate many = engine_window(many_frames(), MANY_FIRST, MANY_SESSIONS);
            const double many_per_cpu = per_cpu(many.pps, many.busy);
            state.counters["many_engine_pps"] = many.pps;
            state.counters["many_rx_cpu_busy"] = many.busy;
            state.counters["many_engine_pps_per_cpu"] = many_per_cpu;
            state.counters["many_engine_with_kernel_pps_per_cpu"] =
                per_cpu(many.pps, many.busy + many.sender_busy);
            state.counters["many_ring_ratio"] = ring_per_cpu > 0 ? many_per_cpu / ring_per_cpu : 0;
            if (engine.pps == 0 || plain.pps == 0 || ring.pps == 0 || many.pps == 0) {
                state.SkipWithError("a receiver counted no packets");
            }
        }
    }
    conn.close();
    lumo::lumo_exit();
    backend::stop();
    ::rmdir(empty_dir);
}
BENCHMARK(bm_rx_linux_receive_cpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
