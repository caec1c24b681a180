// The receive fast path on the sim backend: an authentic packet of an armed session that
// repeats the last one passed up (session lookup, authentication, detection timer restart,
// statistics, comparison, buffer consumed), without authentication, with Keyed MD5 and with
// Keyed SHA1. Beside it, in the same run, the same delivery of a datagram that fails the first
// RFC check: what the sim itself costs per packet (buffer, queue, callback). The fast path's
// own cost is the difference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/control/module.h"
#include "engine/rx/rx_session.h"
#include "engine/rx/rx_stats.h"
#include "lumo/bfd.h"
#include "lumo/protocol.h"
#include "lumo/rx.h"
#include "platform/sim/sim.h"

namespace {

using namespace lumo;

constexpr uint32_t DISC = 0x1234;
constexpr uint8_t KEY_ID = 1;
const std::vector<uint8_t> KEY = {'b', 'e', 'n', 'c', 'h', '-', 'k', 'e', 'y', '-',
                                  '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
constexpr uint32_t ETH_LEN = 14;
constexpr uint32_t IPV4_LEN = 20;
constexpr uint32_t UDP_LEN = 8;

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A peer's packet for session DISC with authentication `type` (0, 2 or 4), in a frame.
std::vector<uint8_t> frame(uint8_t type) {
    const uint8_t section = type == LUMO_AUTH_KEYED_MD5    ? LUMO_AUTH_LEN_MD5
                            : type == LUMO_AUTH_KEYED_SHA1 ? LUMO_AUTH_LEN_SHA1
                                                           : 0;
    std::vector<uint8_t> b(LUMO_BFD_HDR_LEN + section, 0);
    b[0] = LUMO_BFD_VERSION << 5;
    b[1] = LUMO_BFD_STATE_UP << LUMO_BFD_STATE_SHIFT | (section != 0 ? LUMO_BFD_FLAG_AUTH : 0);
    b[2] = 3;
    b[3] = static_cast<uint8_t>(b.size());
    put_be32(&b[4], 0x4321);
    put_be32(&b[8], DISC);
    put_be32(&b[12], 100000);
    put_be32(&b[16], 100000);
    if (section != 0) {
        b[24] = type;
        b[25] = section;
        b[26] = KEY_ID;
        put_be32(&b[28], 1000);
        uint8_t *digest = &b[LUMO_BFD_OFF_AUTH_DIGEST];
        if (type == LUMO_AUTH_KEYED_MD5) {
            std::memcpy(digest, KEY.data(), LUMO_MD5_DIGEST_LEN);
            lumo_md5_cksum(b.data(), static_cast<uint32_t>(b.size()),
                           static_cast<uint32_t>(b.size()), digest, nullptr);
        } else {
            std::memcpy(digest, KEY.data(), LUMO_SHA1_DIGEST_LEN);
            sha1_cksum(b.data(), static_cast<uint32_t>(b.size()), digest);
        }
    }
    std::vector<uint8_t> f(ETH_LEN + IPV4_LEN + UDP_LEN + b.size(), 0);
    f[12] = 0x08;
    f[ETH_LEN] = 0x45;
    f[ETH_LEN + 8] = 255;
    f[ETH_LEN + 9] = 17;
    std::memcpy(&f[ETH_LEN + IPV4_LEN + UDP_LEN], b.data(), b.size());
    return f;
}

// A started engine with one armed session DISC expecting `type`; `shm` sets the shared-memory
// statistics toggle (the sim's in-memory tables).
void start(uint8_t type, bool shm = false) {
    sim::reset();
    toggle_BfdShmemStats_enabled = shm;
    if (lumo_init() != 0) {
        std::abort();
    }
    lumo_rx_session_msg m{};
    m.discriminator = DISC;
    m.flags = RX_SESSION_TIMER;
    m.detect_mult = 3;
    m.interval = 100000;
    m.auth.auth_type = type;
    if (type != 0) {
        std::memcpy(m.auth.keys[0].key, KEY.data(), KEY.size());
        m.auth.keys[0].key_id = KEY_ID;
        m.auth.keys[0].valid = 1;
    }
    lumo_nlmsghdr h{};
    h.nlmsg_len = LUMO_NLMSG_HDRLEN + sizeof(m);
    h.nlmsg_type = LUMO_MSG_RX_SET_SESSION;
    h.nlmsg_flags = LUMO_NLM_F_REQUEST;
    std::vector<uint8_t> msg(h.nlmsg_len);
    std::memcpy(msg.data(), &h, sizeof(h));
    std::memcpy(msg.data() + sizeof(h), &m, sizeof(m));
    sim::agent *agent = sim::connect(sim::init_net());
    agent->send(msg);
    while (agent->recv()) {
    }
}

// Whether every packet after the first was absorbed by session DISC.
bool all_absorbed() {
    plat::spin_guard_bh rx_guard(rx_lock);
    lumo_session *s = lumo_find_session_locked(DISC);
    if (s == nullptr) {
        return false;
    }
    plat::spin_guard guard(s->lock);
    return s->passed_up == 1 && s->interval_stats.count > 1 && s->auth_failures == 0;
}

void BM_sim_delivery_of_an_invalid_datagram(benchmark::State &state) {
    start(LUMO_AUTH_NONE);
    std::vector<uint8_t> f = frame(LUMO_AUTH_NONE);
    f.resize(ETH_LEN + IPV4_LEN + UDP_LEN + 3);  // fails the length check at once
    plat::net *ns = sim::init_net();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sim::inject(ns, LUMO_RX_PORT_SINGLE_HOP, f, ETH_LEN, IPV4_LEN));
    }
    state.SetItemsProcessed(state.iterations());
    lumo_exit();
}
BENCHMARK(BM_sim_delivery_of_an_invalid_datagram);

void BM_absorbed_packet(benchmark::State &state) {
    const auto type = static_cast<uint8_t>(state.range(0));
    start(type, state.range(1) != 0);
    plat::net *ns = sim::init_net();
    const std::vector<uint8_t> f = frame(type);
    // The first packet goes up and becomes the reference; the rest are absorbed.
    sim::inject(ns, LUMO_RX_PORT_SINGLE_HOP, f, ETH_LEN, IPV4_LEN);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sim::inject(ns, LUMO_RX_PORT_SINGLE_HOP, f, ETH_LEN, IPV4_LEN));
    }
    state.SetItemsProcessed(state.iterations());
    if (!all_absorbed()) {
        state.SkipWithError("packets were not absorbed");
    }
    lumo_exit();
}
// The same path with the shared-memory export of every authentic packet (shm 1) and without.
BENCHMARK(BM_absorbed_packet)
    ->ArgNames({"auth_type", "shm"})
    ->ArgsProduct({{LUMO_AUTH_NONE, LUMO_AUTH_KEYED_MD5, LUMO_AUTH_KEYED_SHA1}, {0, 1}});

// One export: build the session's record and write it into its table.
void BM_one_rx_export(benchmark::State &state) {
    start(LUMO_AUTH_NONE, true);
    {
        plat::spin_guard_bh rx_guard(rx_lock);
        const lumo_session *s = lumo_find_session_locked(DISC);
        if (s == nullptr) {
            state.SkipWithError("no session");
            return;
        }
        for (auto _ : state) {
            write_nacre_rx_stats(s);
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (sim::nacre_entries("bfdStats-rx").size() != 1) {
        state.SkipWithError("the session's entry was not written");
    }
    lumo_exit();
}
BENCHMARK(BM_one_rx_export);

}  // namespace
