// A full statistics dump of one VRF with 10,000 sessions and 10,000 packets on the sim backend,
// in dump buffers of 4 KiB (the control channel's size) and of 64 KiB, as the dump function
// fills them: records per second, and how long each buffer keeps rx_lock or tx_lock.
//
// Every buffer's walk takes its engine's lock and steps over the records sent in earlier
// buffers before it fills, so the time under the lock grows with the position: the counters
// give the mean and the longest hold of each lock per buffer.
//
// The reference, in the same run and with the same buffer size, is a bare walk: each list
// walked once under its lock, and for every record a message header and a record of the same
// size written into a buffer that starts over when full. That is the least a dump of these
// records can cost (one visit, one copy each); the ratio shows what the dump's cursor, framing
// and record building add.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/control/module.h"
#include "engine/control/stats.h"
#include "engine/control/sync.h"
#include "engine/core/vrf.h"
#include "engine/rx/rx_session.h"
#include "engine/rx/rx_stats.h"
#include "engine/tx/tx_packet.h"
#include "engine/tx/tx_stats.h"
#include "lumo/bfd.h"
#include "lumo/protocol.h"
#include "lumo/rx.h"
#include "lumo/stats.h"
#include "lumo/tx.h"
#include "platform/netlink.h"
#include "platform/sim/sim.h"

namespace {

using namespace lumo;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t SESSIONS = 10000;
constexpr uint32_t PACKETS = 10000;
constexpr uint32_t IPV4_LEN = 20;
constexpr uint32_t UDP_LEN = 8;

std::vector<uint8_t> request(uint16_t type, const void *payload, size_t len) {
    lumo_nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(LUMO_NLMSG_HDRLEN + len);
    h.nlmsg_type = type;
    h.nlmsg_flags = LUMO_NLM_F_REQUEST;
    std::vector<uint8_t> msg(lumo_nlmsg_align(h.nlmsg_len), 0);
    std::memcpy(msg.data(), &h, sizeof(h));
    std::memcpy(msg.data() + sizeof(h), payload, len);
    return msg;
}

std::vector<uint8_t> session_request(uint32_t disc) {
    lumo_rx_session_msg m{};
    m.discriminator = disc;
    m.detect_mult = 3;
    m.interval = 100000;  // not armed: virtual time does not move anyway
    return request(LUMO_MSG_RX_SET_SESSION, &m, sizeof(m));
}

// An IPv4 BFD packet with My Discriminator `disc` (never sent: the path is not made ready).
std::vector<uint8_t> packet_request(uint32_t disc) {
    std::vector<uint8_t> data(IPV4_LEN + UDP_LEN + LUMO_BFD_HDR_LEN, 0);
    data[0] = 0x45;
    data[9] = 17;
    uint8_t *bfd = data.data() + IPV4_LEN + UDP_LEN;
    bfd[0] = LUMO_BFD_VERSION << 5;
    bfd[1] = LUMO_BFD_STATE_UP << LUMO_BFD_STATE_SHIFT;
    bfd[2] = 3;
    bfd[3] = LUMO_BFD_HDR_LEN;
    bfd[4] = static_cast<uint8_t>(disc >> 24);
    bfd[5] = static_cast<uint8_t>(disc >> 16);
    bfd[6] = static_cast<uint8_t>(disc >> 8);
    bfd[7] = static_cast<uint8_t>(disc);
    lumo_tx_set_packet_msg m{};
    m.discriminator = disc;
    m.sock_type = LUMO_TX_SOCK_IP;
    m.period_us = 100000;
    m.bfd_offset = IPV4_LEN + UDP_LEN;
    m.latch_period_us = 100000;
    m.data_len = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> payload(sizeof(m) + data.size());
    std::memcpy(payload.data(), &m, sizeof(m));
    std::memcpy(payload.data() + sizeof(m), data.data(), data.size());
    return request(LUMO_MSG_TX_SET_PACKET, payload.data(), payload.size());
}

// A started engine whose initial VRF holds the sessions and packets.
lumo_vrf *start() {
    sim::reset();
    toggle_BfdShmemStats_enabled = false;
    if (lumo_init() != 0) {
        std::abort();
    }
    sim::agent *agent = sim::connect(sim::init_net());
    for (uint32_t i = 1; i <= SESSIONS; ++i) {
        agent->send(session_request(i));
    }
    for (uint32_t i = 1; i <= PACKETS; ++i) {
        agent->send(packet_request(0x100000 + i));
    }
    lumo_vrf *vrf = find_vrf(sim::init_net());
    if (vrf == nullptr || lumo_calculate_rx_count(vrf) != static_cast<int>(SESSIONS) ||
        lumo_calculate_tx_count(vrf) != static_cast<int>(PACKETS)) {
        std::abort();
    }
    lumo_netlink_put_vrf(vrf);  // the registry keeps it
    return vrf;
}

// The longest and the total time of the calls of one phase.
struct hold {
    double total_ns = 0;
    double max_ns = 0;
    uint64_t calls = 0;
    void add(clock_type::duration d) {
        const double ns = std::chrono::duration<double, std::nano>(d).count();
        total_ns += ns;
        max_ns = std::max(max_ns, ns);
        ++calls;
    }
};

// One whole dump, by the same driver as the control channel's: every buffer filled by
// send_stats, whose phase functions hold rx_lock or tx_lock for the walk of their buffer.
// Returns the records put.
uint64_t full_dump(lumo_vrf *vrf, uint32_t buffer_bytes, uint32_t flags) {
    lumo_dump_ctx ctx{vrf, 0, flags};
    plat::netlink_callback cb;
    cb.data = &ctx;
    uint64_t records = 0;
    for (;;) {
        plat::sk_buff *skb = plat::alloc_skb(buffer_bytes, plat::GFP_KERNEL);
        const int r = send_stats(skb, &cb, 0);
        for (uint32_t off = 0; off + LUMO_NLMSG_HDRLEN <= skb->len;) {
            lumo_nlmsghdr h;
            std::memcpy(&h, skb->data + off, sizeof(h));
            off += lumo_nlmsg_align(h.nlmsg_len);
            ++records;
        }
        plat::kfree_skb(skb);
        if (r <= 0) {
            return records;
        }
    }
}

void BM_full_stats_dump(benchmark::State &state) {
    const auto buffer_bytes = static_cast<uint32_t>(state.range(0));
    lumo_vrf *vrf = start();
    uint64_t records = 0;
    for (auto _ : state) {
        records += full_dump(vrf, buffer_bytes, GET_STATS_MODULE);
    }
    if (records != static_cast<uint64_t>(state.iterations()) * (SESSIONS + PACKETS + 1)) {
        state.SkipWithError("records missing from the dump");
    }
    state.SetItemsProcessed(static_cast<int64_t>(records));
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
    lumo_exit();
}
BENCHMARK(BM_full_stats_dump)
    ->ArgName("buffer_bytes")
    ->Arg(4096)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);

// Appends one record of type T with key `key` behind a message header; a full buffer is
// sent (here: started over).
template <typename T>
void put_record(std::vector<uint8_t> &buf, size_t &used, uint64_t &buffers, uint32_t key) {
    constexpr size_t n = lumo_nlmsg_align(LUMO_NLMSG_HDRLEN + sizeof(T));
    if (used + n > buf.size()) {
        used = 0;
        ++buffers;
    }
    lumo_nlmsghdr h{};
    h.nlmsg_len = LUMO_NLMSG_HDRLEN + sizeof(T);
    T record{};
    std::memcpy(&record, &key, sizeof key);
    std::memcpy(buf.data() + used, &h, sizeof h);
    std::memcpy(buf.data() + used + LUMO_NLMSG_HDRLEN, &record, sizeof record);
    used += n;
}

void BM_bare_dump_walk(benchmark::State &state) {
    const auto buffer_bytes = static_cast<uint32_t>(state.range(0));
    lumo_vrf *vrf = start();
    std::vector<uint8_t> buf(buffer_bytes);
    uint64_t records = 0;
    uint64_t buffers = 0;
    for (auto _ : state) {
        size_t used = 0;
        {
            plat::spin_guard_bh guard(rx_lock);
            for (list_head *pos = vrf->rx_sessions.next; pos != &vrf->rx_sessions;
                 pos = pos->next) {
                put_record<lumo_rx_stats>(buf, used, buffers,
                                          lumo_list_entry(pos, lumo_session, list)->discriminator);
                ++records;
            }
        }
        {
            plat::spin_guard_bh guard(tx_lock);
            for (list_head *pos = vrf->tx_packets.next; pos != &vrf->tx_packets; pos = pos->next) {
                put_record<lumo_tx_stats>(buf, used, buffers,
                                          lumo_list_entry(pos, tx_packet, list)->discriminator);
                ++records;
            }
        }
        put_record<lumo_module_stats>(buf, used, buffers, 0);
        ++records;
        ++buffers;
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    if (records != static_cast<uint64_t>(state.iterations()) * (SESSIONS + PACKETS + 1)) {
        state.SkipWithError("records missing from the walk");
    }
    state.SetItemsProcessed(static_cast<int64_t>(records));
    state.counters["buffers"] =
        static_cast<double>(buffers) / static_cast<double>(state.iterations());
    lumo_exit();
}
BENCHMARK(BM_bare_dump_walk)
    ->ArgName("buffer_bytes")
    ->Arg(4096)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);

// The phase functions alone, one call per buffer, each timed: a call holds its engine's lock
// from its start to its end but for two trace checks.
void BM_lock_hold_per_buffer(benchmark::State &state) {
    const auto buffer_bytes = static_cast<uint32_t>(state.range(0));
    lumo_vrf *vrf = start();
    hold rx;
    hold tx;
    for (auto _ : state) {
        long first = 0;
        long position = 0;
        long gen = 0;
        for (lumo_phase_fn fn : {lumo_rx_get_stats, lumo_tx_get_stats}) {
            hold &h = fn == lumo_rx_get_stats ? rx : tx;
            first = position = gen = 0;
            for (;;) {
                plat::sk_buff *skb = plat::alloc_skb(buffer_bytes, plat::GFP_KERNEL);
                const clock_type::time_point t0 = clock_type::now();
                const int r = fn(vrf, skb, &first, &position, &gen, 0, 0, 0, 0, 0);
                h.add(clock_type::now() - t0);
                plat::kfree_skb(skb);
                if (r == 0) {
                    break;
                }
            }
        }
    }
    state.counters["rx_lock_mean_us"] = rx.total_ns / static_cast<double>(rx.calls) / 1000;
    state.counters["rx_lock_max_us"] = rx.max_ns / 1000;
    state.counters["tx_lock_mean_us"] = tx.total_ns / static_cast<double>(tx.calls) / 1000;
    state.counters["tx_lock_max_us"] = tx.max_ns / 1000;
    state.counters["buffers"] =
        static_cast<double>(rx.calls + tx.calls) / static_cast<double>(state.iterations());
    lumo_exit();
}
BENCHMARK(BM_lock_hold_per_buffer)
    ->ArgName("buffer_bytes")
    ->Arg(4096)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);

}  // namespace
