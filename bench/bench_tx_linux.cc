// Transmit rate of one wheel CPU on the linux backend, through a veth pair, against a plain
// send loop on the same CPU in the same run that sends the very message the engine's send
// carries.
//
// The process moves into a network namespace of its own (root is needed) and creates a veth
// pair there whose peer end lies in a namespace of its own ("ltx-peer-<pid>", not served by
// the engine), as a peer machine would. It starts the engine with one wheel (main timer on CPU
// 3, backup on CPU 4), declares the path ready, installs a steady load of 200 kpps (2000
// packets every 10 ms), below what one CPU can send, and counts the frames that leave va over
// the measuring window, together with the CPU time of the wheel's two softirq threads (the CPUs
// are the engine's numbers: under taskset, the 4th and 5th CPU of the set). Plain loops pinned
// to the wheel's CPU (SCHED_FIFO, as the wheel runs) send what the engine sends, with the
// same address, control message and flags, for one second before the engine starts and one
// after it has stopped; their rates are the means of the two. There are two: the reference
// sends the wheel's 2000 distinct packets (each in buffers of its own) with sendmmsg in
// batches of the walk's batch size (TX_BATCH_MAX); the other sends one packet over and over,
// one sendmsg each, whose skb, route and socket stay hot in the cache.
//   bm_tx_linux_wheel       IP-level packets (socket type 0): an IPv4 raw socket, header
//                           included, with IP_PKTINFO and MSG_CONFIRM
//   bm_tx_linux_wheel_link  link-level frames (socket type 1): a packet socket addressed by
//                           interface index
// Counters:
//   engine_pps           frames/s the engine put on va
//   wheel_cpu_busy       CPU-seconds per second the wheel's softirq threads spent running
//   engine_pps_per_cpu   engine_pps / wheel_cpu_busy: the rate of one fully busy wheel CPU
//   sendmmsg_pps         frames/s of the batched loop over the distinct packets
//   sendmmsg_pps_per_cpu the same per CPU-second of the loop's own thread (the denominator)
//   sendmsg_pps          frames/s of the one-packet sendmsg loop
//   sendmsg_pps_per_cpu  the same per CPU-second of its thread
//   ratio                engine_pps_per_cpu / sendmmsg_pps_per_cpu
//   udp_connected_pps(_per_cpu)  IP-level only: the wheel's payloads through a connected UDP
//                        socket (the kernel's headers and the socket's cached route), after
//                        the engine stopped
//   sendmmsg_bypass_pps_per_cpu  link-level only: the batched loop with PACKET_QDISC_BYPASS set
//                        on its packet socket (past the queueing discipline and the sending
//                        side's packet taps), which the engine's packet sockets do not set
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/control/module.h"
#include "engine/tx/tx_batch.h"
#include "linux_bench_util.h"
#include "lumo/protocol.h"
#include "lumo/tx.h"
#include "platform/linux/linux.h"
#include "platform/linux/runtime.h"

namespace {

namespace backend = lumo::plat::linux_backend;
using namespace std::chrono_literals;

constexpr int WHEEL_CPU = 3;
constexpr uint32_t PACKETS = 2000;
constexpr uint32_t PERIOD_US = 10000;  // 200 kpps offered
constexpr auto WINDOW = 2s;
constexpr auto PLAIN_WINDOW = 1s;
constexpr uint32_t ETH_HLEN_BYTES = 14;
const char *const CONTROL_NAME = "lumo-bench-tx";

using lumo::bench::sh;

// CPU time of the softirq thread of engine CPU `cpu`, in nanoseconds; 0 when there is none.
uint64_t thread_cpu_ns(int cpu) {
    const std::string name = "lumo_sirq/" + std::to_string(cpu);
    return lumo::bench::thread_cpu_ns_where([&](const std::string &comm) { return comm == name; });
}

// Rate of a plain loop: against the wall clock and per CPU-second of its own thread.
struct plain_rate {
    double pps = 0;
    double pps_per_cpu = 0;
};

uint64_t this_thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Frames sent by a device of this process's namespace (/proc/net/dev follows the namespace,
// /sys does not).
uint64_t tx_frames(const std::string &dev) {
    std::ifstream f("/proc/net/dev");
    std::string line;
    while (std::getline(f, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const size_t start = line.find_first_not_of(' ');
        if (line.compare(start, colon - start, dev) != 0) {
            continue;
        }
        // Receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes
        // packets ...
        std::istringstream fields(line.substr(colon + 1));
        uint64_t v[10] = {};
        for (uint64_t &x : v) {
            fields >> x;
        }
        return v[9];
    }
    return 0;
}

// An IPv4 BFD packet 10.78.0.1 -> 10.78.0.2, 24-byte BFD header.
std::vector<uint8_t> ip_packet(uint32_t disc) {
    std::vector<uint8_t> d(52, 0);
    d[0] = 0x45;
    d[3] = 52;
    d[8] = 255;
    d[9] = 17;
    const uint8_t addrs[8] = {10, 78, 0, 1, 10, 78, 0, 2};
    std::memcpy(&d[12], addrs, 8);
    d[20] = static_cast<uint8_t>(0xc0 | ((disc >> 8) & 0x3f));
    d[21] = static_cast<uint8_t>(disc);
    d[22] = 0x0e;
    d[23] = 0xc8;  // 3784
    d[25] = 32;
    uint8_t *bfd = &d[28];
    bfd[0] = 0x20;
    bfd[1] = 0xc0;
    bfd[2] = 3;
    bfd[3] = 24;
    bfd[4] = static_cast<uint8_t>(disc >> 24);
    bfd[5] = static_cast<uint8_t>(disc >> 16);
    bfd[6] = static_cast<uint8_t>(disc >> 8);
    bfd[7] = static_cast<uint8_t>(disc);
    const uint16_t sum = lumo::lumo_udp_checksum(d.data(), &d[20], 32);
    d[26] = static_cast<uint8_t>(sum >> 8);
    d[27] = static_cast<uint8_t>(sum);
    return d;
}

// The data a packet of socket type `link` (1) or 0 carries: the link-level frame puts an
// Ethernet header to 02:00:00:00:00:02 before the IP packet.
std::vector<uint8_t> packet(uint32_t disc, bool link) {
    std::vector<uint8_t> ip = ip_packet(disc);
    if (!link) {
        return ip;
    }
    std::vector<uint8_t> frame = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00};
    frame.insert(frame.end(), ip.begin(), ip.end());
    return frame;
}

// The control connection, written from the protocol's framing: one request, one answer.
class control {
  public:
    bool open() {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path + 1, CONTROL_NAME, std::strlen(CONTROL_NAME));
        const auto len =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(CONTROL_NAME));
        for (int i = 0; i < 100; i++) {
            if (::connect(fd_, reinterpret_cast<sockaddr *>(&sa), len) == 0) {
                char greeting[64];
                return ::recv(fd_, greeting, sizeof greeting, 0) > 0;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    ~control() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Sends one message with NLM_F_ACK and returns the acknowledged errno.
    int request(uint16_t type, const std::vector<uint8_t> &payload) {
        lumo::lumo_nlmsghdr h{};
        h.nlmsg_len = lumo::LUMO_NLMSG_HDRLEN + static_cast<uint32_t>(payload.size());
        h.nlmsg_type = type;
        h.nlmsg_flags = lumo::LUMO_NLM_F_REQUEST | lumo::LUMO_NLM_F_ACK;
        h.nlmsg_seq = ++seq_;
        std::vector<uint8_t> buf(lumo::lumo_nlmsg_align(h.nlmsg_len), 0);
        std::memcpy(buf.data(), &h, sizeof h);
        std::memcpy(buf.data() + sizeof h, payload.data(), payload.size());
        if (::send(fd_, buf.data(), buf.size(), 0) < 0) {
            return -errno;
        }
        uint8_t answer[256];
        const ssize_t n = ::recv(fd_, answer, sizeof answer, 0);
        if (n < static_cast<ssize_t>(lumo::LUMO_NLMSG_HDRLEN + 4)) {
            return -EIO;
        }
        int32_t err = 0;
        std::memcpy(&err, answer + lumo::LUMO_NLMSG_HDRLEN, sizeof err);
        return err;
    }

  private:
    int fd_ = -1;
    uint32_t seq_ = 0;
};

std::vector<uint8_t> set_payload(uint32_t disc, bool link, uint32_t ifindex) {
    const std::vector<uint8_t> data = packet(disc, link);
    lumo_tx_set_packet_msg m{};
    m.discriminator = disc;
    m.period_us = PERIOD_US;
    m.jitter_mode = lumo::LUMO_TX_JITTER_NONE;
    m.ip_offset = link ? ETH_HLEN_BYTES : 0;
    m.bfd_offset = m.ip_offset + 28;
    m.sock_type = link ? lumo::LUMO_TX_SOCK_LINK : lumo::LUMO_TX_SOCK_IP;
    m.ifindex = link ? ifindex : 0;
    m.latch_period_us = 1000000;
    m.data_len = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> out(sizeof m + data.size());
    std::memcpy(out.data(), &m, sizeof m);
    std::memcpy(out.data() + sizeof m, data.data(), data.size());
    return out;
}

// One message of a plain loop: what the engine's send carries for one packet.
struct plain_message {
    std::vector<uint8_t> data;
    sockaddr_in dst{};
    sockaddr_ll ll{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{};
};

// Fills `m` for packet `disc` and points `msg` at it: on an IPv4 raw socket (header included)
// the IPv4 destination with IP_PKTINFO naming the packet's source; on a packet socket the
// interface's link-level address.
void prepare_message(plain_message &m, msghdr &msg, uint32_t disc, bool link, uint32_t ifindex) {
    m.data = packet(disc, link);
    m.iov = {m.data.data(), m.data.size()};
    msg = {};
    msg.msg_iov = &m.iov;
    msg.msg_iovlen = 1;
    if (link) {
        m.ll.sll_family = AF_PACKET;
        m.ll.sll_ifindex = static_cast<int>(ifindex);
        m.ll.sll_halen = 6;
        msg.msg_name = &m.ll;
        msg.msg_namelen = sizeof m.ll;
        return;
    }
    m.dst.sin_family = AF_INET;
    std::memcpy(&m.dst.sin_addr, &m.data[16], 4);
    msg.msg_name = &m.dst;
    msg.msg_namelen = sizeof m.dst;
    msg.msg_control = m.control;
    msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    std::memcpy(&info.ipi_spec_dst, &m.data[12], 4);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

// Pins the calling thread to `cpu` with the policy of the wheel's softirq thread, so that a
// reference loop and the wheel own their CPU alike.
void pin_like_a_wheel(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)sched_setaffinity(0, sizeof set, &set);
    sched_param fifo{};
    fifo.sched_priority = 10;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
}

// Sends every message of `mm` once with sendmmsg, `batch` a call; the messages sent whole.
uint64_t send_batches(int fd, std::vector<mmsghdr> &mm, uint32_t batch, size_t size, int flags) {
    uint64_t sent = 0;
    const auto count = static_cast<uint32_t>(mm.size());
    for (uint32_t i = 0; i < count; i += batch) {
        const auto n = std::min(batch, count - i);
        const int done = ::sendmmsg(fd, &mm[i], n, flags);
        for (int k = 0; k < done; k++) {
            sent += mm[i + static_cast<uint32_t>(k)].msg_len == size ? 1 : 0;
        }
    }
    return sent;
}

// Runs `round` (returning the packets it sent) over and over for PLAIN_WINDOW: the rate and the
// rate per CPU-second of the calling thread.
template <typename Round>
plain_rate timed_rounds(Round round) {
    plain_rate rate;
    uint64_t sent = 0;
    const uint64_t cpu0 = this_thread_cpu_ns();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + PLAIN_WINDOW;
    auto now = start;
    while (now < end) {
        sent += round();
        now = std::chrono::steady_clock::now();
    }
    const double cpu_s = static_cast<double>(this_thread_cpu_ns() - cpu0) / 1e9;
    rate.pps = static_cast<double>(sent) / std::chrono::duration<double>(now - start).count();
    rate.pps_per_cpu = cpu_s > 0 ? static_cast<double>(sent) / cpu_s : 0;
    return rate;
}

// Frames/s of a plain loop pinned to `cpu` that sends what the engine sends, MSG_DONTWAIT and,
// for IP-level packets, MSG_CONFIRM (the period is below a second). With `distinct` 1 and
// `batch` 1 it sends one packet over and over with sendmsg; otherwise it walks `distinct`
// packets (discriminators 1 to `distinct`, each in its own buffers, as the wheel's packets are)
// with sendmmsg, `batch` messages a call, as the wheel's walk does. With `bypass` its packet
// socket skips the queueing discipline (PACKET_QDISC_BYPASS), which the engine's does not.
plain_rate plain_send(int cpu, bool link, uint32_t ifindex, uint32_t distinct, uint32_t batch,
                      bool bypass = false) {
    plain_rate rate;
    std::thread t([&] {
        pin_like_a_wheel(cpu);
        const int fd = link ? ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0)
                            : ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        if (fd < 0) {
            return;
        }
        int sndbuf = 16 << 20;
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf);
        const int on = 1;
        if (link && bypass) {
            (void)setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &on, sizeof on);
        }
        std::vector<plain_message> messages(distinct);
        std::vector<mmsghdr> mm(distinct);
        for (uint32_t i = 0; i < distinct; i++) {
            prepare_message(messages[i], mm[i].msg_hdr, i + 1, link, ifindex);
        }
        const int flags = MSG_DONTWAIT | (link ? 0 : MSG_CONFIRM);
        const size_t size = messages[0].data.size();
        rate = timed_rounds([&]() -> uint64_t {
            if (distinct == 1 && batch == 1) {
                uint64_t sent = 0;
                for (int i = 0; i < 256; i++) {
                    if (::sendmsg(fd, &mm[0].msg_hdr, flags) == static_cast<ssize_t>(size)) {
                        sent++;
                    }
                }
                return sent;
            }
            return send_batches(fd, mm, batch, size, flags);
        });
        ::close(fd);
    });
    t.join();
    return rate;
}

// Frames/s of a loop pinned to `cpu` that sends the wheel's BFD payloads (24 bytes each, one per
// packet) through a UDP socket bound to the packets' source and connected to their
// destination, TTL 255, with sendmmsg in batches of TX_BATCH_MAX: the kernel builds the IP and
// UDP headers and keeps the route in the socket. What a cheaper IP-level send could reach; it
// uses one source port for all packets, where the engine's packets each carry their own.
plain_rate plain_udp_connected(int cpu) {
    plain_rate rate;
    std::thread t([&] {
        pin_like_a_wheel(cpu);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        int sndbuf = 16 << 20;
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf);
        const int ttl = 255;
        (void)setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        const std::vector<uint8_t> first = ip_packet(1);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        std::memcpy(&src.sin_addr, &first[12], 4);
        src.sin_port = htons(49152);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        std::memcpy(&dst.sin_addr, &first[16], 4);
        dst.sin_port = htons(3784);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
            ::close(fd);
            return;
        }
        std::vector<std::vector<uint8_t>> payloads(PACKETS);
        std::vector<iovec> iov(PACKETS);
        std::vector<mmsghdr> mm(PACKETS);
        for (uint32_t i = 0; i < PACKETS; i++) {
            const std::vector<uint8_t> d = ip_packet(i + 1);
            payloads[i].assign(d.begin() + 28, d.end());
            iov[i] = {payloads[i].data(), payloads[i].size()};
            mm[i] = {};
            mm[i].msg_hdr.msg_iov = &iov[i];
            mm[i].msg_hdr.msg_iovlen = 1;
        }
        const size_t size = payloads[0].size();
        rate = timed_rounds([&] {
            return send_batches(fd, mm, lumo::TX_BATCH_MAX, size, MSG_DONTWAIT | MSG_CONFIRM);
        });
        ::close(fd);
    });
    t.join();
    return rate;
}

// The plain loops: one message with sendmsg, the wheel's packets with sendmmsg, and for
// link-level frames the latter past the queueing discipline as well (what a bypass would save).
struct plain_rates {
    plain_rate one;
    plain_rate batched;
    plain_rate batched_bypass;
};

plain_rates plain_loops(int cpu, bool link, uint32_t ifindex) {
    return {
        plain_send(cpu, link, ifindex, 1, 1),
        plain_send(cpu, link, ifindex, PACKETS, lumo::TX_BATCH_MAX),
        link ? plain_send(cpu, link, ifindex, PACKETS, lumo::TX_BATCH_MAX, true) : plain_rate{}};
}

void run_wheel(benchmark::State &state, bool link) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root (a network namespace and a veth pair)");
        return;
    }
    if (static_cast<int>(std::thread::hardware_concurrency()) <= WHEEL_CPU + 1) {
        state.SkipWithError("needs more CPUs");
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        state.SkipWithError("unshare(CLONE_NEWNET) failed");
        return;
    }
    const std::string peer = "ltx-peer-" + std::to_string(::getpid());
    char empty_dir[] = "/tmp/lumo-bench-XXXXXX";
    const bool set_up =
        ::mkdtemp(empty_dir) != nullptr && sh("ip link set lo up") == 0 &&
        sh("ip netns add " + peer) == 0 &&
        sh("ip link add va type veth peer name vb netns " + peer) == 0 &&
        sh("ip addr add 10.78.0.1/24 dev va") == 0 && sh("ip link set va up") == 0 &&
        sh("ip -n " + peer + " link set vb up") == 0 &&
        sh("ip neigh add 10.78.0.2 lladdr 02:00:00:00:00:02 dev va nud permanent") == 0;
    const uint32_t ifindex = ::if_nametoindex("va");
    if (!set_up || ifindex == 0) {
        state.SkipWithError("namespace set-up failed");
        (void)sh("ip netns del " + peer);
        return;
    }
    const plain_rates before = plain_loops(backend::machine_cpu(WHEEL_CPU), link, ifindex);

    backend::options opts;
    opts.netns_dir = empty_dir;
    opts.control_name = CONTROL_NAME;
    lumo::wheel_cpus = 1u << WHEEL_CPU;
    bool started = backend::start(opts) == 0 && lumo::lumo_init() == 0;
    // Ready first: every installation then schedules its own packet, one period ahead.
    control ctl;
    const std::vector<uint8_t> ready(4, 0);
    bool installed = started && ctl.open() && ctl.request(lumo::LUMO_MSG_TX_PATH_READY, ready) == 0;
    for (uint32_t d = 1; installed && d <= PACKETS; d++) {
        installed = ctl.request(lumo::LUMO_MSG_TX_SET_PACKET, set_payload(d, link, ifindex)) == 0;
    }
    if (!installed) {
        state.SkipWithError(started ? "installation failed" : "engine did not start");
    } else {
        std::this_thread::sleep_for(500ms);
        for (auto _ : state) {
            const uint64_t frames0 = tx_frames("va");
            const uint64_t cpu0 = thread_cpu_ns(WHEEL_CPU) + thread_cpu_ns(WHEEL_CPU + 1);
            const auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(WINDOW);
            const auto t1 = std::chrono::steady_clock::now();
            const uint64_t frames1 = tx_frames("va");
            const uint64_t cpu1 = thread_cpu_ns(WHEEL_CPU) + thread_cpu_ns(WHEEL_CPU + 1);
            const double seconds = std::chrono::duration<double>(t1 - t0).count();
            const double engine_pps = static_cast<double>(frames1 - frames0) / seconds;
            const double busy = static_cast<double>(cpu1 - cpu0) / 1e9 / seconds;
            const double per_cpu = busy > 0 ? engine_pps / busy : 0;
            // The wheel goes on sending while the plain loop runs on its CPU; stop it first.
            lumo::lumo_exit();
            backend::stop();
            started = false;
            const plain_rates after = plain_loops(backend::machine_cpu(WHEEL_CPU), link, ifindex);
            const double one_per_cpu = (before.one.pps_per_cpu + after.one.pps_per_cpu) / 2;
            const double batched_per_cpu =
                (before.batched.pps_per_cpu + after.batched.pps_per_cpu) / 2;
            state.counters["engine_pps"] = engine_pps;
            state.counters["wheel_cpu_busy"] = busy;
            state.counters["engine_pps_per_cpu"] = per_cpu;
            state.counters["sendmsg_pps"] = (before.one.pps + after.one.pps) / 2;
            state.counters["sendmsg_pps_per_cpu"] = one_per_cpu;
            state.counters["sendmmsg_pps"] = (before.batched.pps + after.batched.pps) / 2;
            state.counters["sendmmsg_pps_per_cpu"] = batched_per_cpu;
            state.counters["ratio"] = batched_per_cpu > 0 ? per_cpu / batched_per_cpu : 0;
            if (!link) {
                const plain_rate udp = plain_udp_connected(backend::machine_cpu(WHEEL_CPU));
                state.counters["udp_connected_pps"] = udp.pps;
                state.counters["udp_connected_pps_per_cpu"] = udp.pps_per_cpu;
            } else {
                state.counters["sendmmsg_bypass_pps_per_cpu"] =
                    (before.batched_bypass.pps_per_cpu + after.batched_bypass.pps_per_cpu) / 2;
            }
        }
    }
    if (started) {
        lumo::lumo_exit();
        backend::stop();
    }
    (void)sh("ip netns del " + peer);
    ::rmdir(empty_dir);
}

void bm_tx_linux_wheel(benchmark::State &state) {
    run_wheel(state, false);
}
BENCHMARK(bm_tx_linux_wheel)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void bm_tx_linux_wheel_link(benchmark::State &state) {
    run_wheel(state, true);
}
BENCHMARK(bm_tx_linux_wheel_link)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
