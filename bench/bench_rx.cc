// The receive fast path on the sim backend: an authentic packet of an armed session that
// repeats the last one passed up (session lookup, authentication, detection timer restart,
// statistics, comparison, buffer consumed), for every authentication type: none, simple
// password, keyed and meticulous keyed MD5 and SHA1, and sequence number only (255).
//
// References in the same run:
// - a bare hash lookup of the discriminator in a table of the same shape plus the 24-byte
//   compare with the stored packet: the least any absorb decision costs;
// - the same delivery of a datagram that fails the first RFC check: what the sim itself costs
//   per packet (buffer, queue, callback), so the fast path's own cost is the difference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/control/module.h"
#include "engine/core/hash.h"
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

uint8_t section_len(uint8_t type) {
    switch (type) {
        case LUMO_AUTH_SIMPLE_PASSWORD:
            return 3 + LUMO_AUTH_PASSWORD_MAX;  // the first 16 bytes of KEY
        case LUMO_AUTH_KEYED_MD5:
        case LUMO_AUTH_METICULOUS_KEYED_MD5:
            return LUMO_AUTH_LEN_MD5;
        case LUMO_AUTH_KEYED_SHA1:
        case LUMO_AUTH_METICULOUS_KEYED_SHA1:
            return LUMO_AUTH_LEN_SHA1;
        default:
            return 0;
    }
}

bool is_meticulous(uint8_t type) {
    return type == LUMO_AUTH_METICULOUS_KEYED_MD5 || type == LUMO_AUTH_METICULOUS_KEYED_SHA1;
}

// A peer's packet for session DISC with authentication `type` and Sequence Number `seq`, in a
// frame. Type 255 carries its 8-byte section after Length with the A bit clear.
std::vector<uint8_t> frame(uint8_t type, uint32_t seq = 1000) {
    const uint8_t section = section_len(type);
    const size_t trailer = type == LUMO_AUTH_SEQ_NUM_ONLY ? LUMO_AUTH_LEN_SEQ_NUM_ONLY : 0;
    std::vector<uint8_t> b(LUMO_BFD_HDR_LEN + section + trailer, 0);
    b[0] = LUMO_BFD_VERSION << 5;
    b[1] = LUMO_BFD_STATE_UP << LUMO_BFD_STATE_SHIFT | (section != 0 ? LUMO_BFD_FLAG_AUTH : 0);
    b[2] = 3;
    b[3] = static_cast<uint8_t>(LUMO_BFD_HDR_LEN + section);
    put_be32(&b[4], 0x4321);
    put_be32(&b[8], DISC);
    put_be32(&b[12], 100000);
    put_be32(&b[16], 100000);
    if (section != 0 || trailer != 0) {
        b[24] = type;
        b[25] = section != 0 ? section : LUMO_AUTH_LEN_SEQ_NUM_ONLY;
        b[26] = KEY_ID;
    }
    if (type == LUMO_AUTH_SIMPLE_PASSWORD) {
        std::memcpy(&b[LUMO_BFD_OFF_AUTH_PASSWORD], KEY.data(), LUMO_AUTH_PASSWORD_MAX);
    } else if (section != 0 || trailer != 0) {
        put_be32(&b[28], seq);
    }
    uint8_t *digest = &b[LUMO_BFD_OFF_AUTH_DIGEST];
    if (section == LUMO_AUTH_LEN_MD5) {
        std::memcpy(digest, KEY.data(), LUMO_MD5_DIGEST_LEN);
        lumo_md5_cksum(b.data(), b[3], b[3], digest, nullptr);
    } else if (section == LUMO_AUTH_LEN_SHA1) {
        std::memcpy(digest, KEY.data(), LUMO_SHA1_DIGEST_LEN);
        sha1_cksum(b.data(), b[3], digest);
    }
    std::vector<uint8_t> f(ETH_LEN + IPV4_LEN + UDP_LEN + b.size(), 0);
    f[12] = 0x08;
    f[ETH_LEN] = 0x45;
    f[ETH_LEN + 8] = 255;
    f[ETH_LEN + 9] = 17;
    std::memcpy(&f[ETH_LEN + IPV4_LEN + UDP_LEN], b.data(), b.size());
    return f;
}

// Frames a peer sends one after another. The meticulous types need a Sequence Number one
// higher each time, so their frames are signed ahead in batches; the others repeat one frame.
class peer_frames {
  public:
    explicit peer_frames(uint8_t type) : type_(type) { refill(); }
    // The next frame; false when the batch is used up and refill() must run first.
    [[nodiscard]] bool next(const std::vector<uint8_t> **f) {
        if (pos_ == batch_.size()) {
            return false;
        }
        *f = &batch_[is_meticulous(type_) ? pos_++ : 0];
        return true;
    }
    void refill() {
        batch_.clear();
        const size_t n = is_meticulous(type_) ? BATCH : 1;
        for (size_t i = 0; i < n; i++) {
            batch_.push_back(frame(type_, seq_++));
        }
        pos_ = 0;
    }

  private:
    static constexpr size_t BATCH = 512;
    uint8_t type_;
    uint32_t seq_ = 1000;
    size_t pos_ = 0;
    std::vector<std::vector<uint8_t>> batch_;
};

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
    if (type != LUMO_AUTH_NONE && type != LUMO_AUTH_SEQ_NUM_ONLY) {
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

// Whether session DISC accepted all `packets` and passed up only the first.
bool all_absorbed(uint64_t packets) {
    plat::spin_guard_bh rx_guard(rx_lock);
    lumo_session *s = lumo_find_session_locked(DISC);
    if (s == nullptr) {
        return false;
    }
    plat::spin_guard guard(s->lock);
    return s->passed_up == 1 && s->interval_stats.count == packets && s->auth_failures == 0;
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
    peer_frames frames(type);
    const std::vector<uint8_t> *f = nullptr;
    // The first packet goes up and becomes the reference; the rest are absorbed.
    (void)frames.next(&f);
    sim::inject(ns, LUMO_RX_PORT_SINGLE_HOP, *f, ETH_LEN, IPV4_LEN);
    for (auto _ : state) {
        if (!frames.next(&f)) {
            state.PauseTiming();
            frames.refill();
            (void)frames.next(&f);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(sim::inject(ns, LUMO_RX_PORT_SINGLE_HOP, *f, ETH_LEN, IPV4_LEN));
    }
    state.SetItemsProcessed(state.iterations());
    if (!all_absorbed(static_cast<uint64_t>(state.iterations()) + 1)) {
        state.SkipWithError("packets were not absorbed");
    }
    lumo_exit();
}
// Every authentication type without shared memory; none and keyed SHA1 also with the
// shared-memory export of every authentic packet (shm 1).
BENCHMARK(BM_absorbed_packet)
    ->ArgNames({"auth_type", "shm"})
    ->ArgsProduct({{LUMO_AUTH_NONE, LUMO_AUTH_SIMPLE_PASSWORD, LUMO_AUTH_KEYED_MD5,
                    LUMO_AUTH_METICULOUS_KEYED_MD5, LUMO_AUTH_KEYED_SHA1,
                    LUMO_AUTH_METICULOUS_KEYED_SHA1, LUMO_AUTH_SEQ_NUM_ONLY},
                   {0}})
    ->Args({LUMO_AUTH_NONE, 1})
    ->Args({LUMO_AUTH_KEYED_SHA1, 1});

// The reference: the discriminator's bucket in a table of the session hash's size, the walk to
// the entry, and the 24-byte compare of the received header with the stored one. No buffer, no
// lock, no timer, no statistics.
struct bare_entry {
    hlist_node hnode;
    uint32_t discriminator;
    uint8_t stored[LUMO_BFD_HDR_LEN];
};

void BM_bare_lookup_and_compare(benchmark::State &state) {
    static hlist_head table[LUMO_SESSION_HASH_SIZE];
    const std::vector<uint8_t> f = frame(LUMO_AUTH_NONE);
    const uint8_t *pkt = &f[ETH_LEN + IPV4_LEN + UDP_LEN];
    bare_entry e{};
    e.discriminator = DISC;
    std::memcpy(e.stored, pkt, sizeof e.stored);
    hlist_add_head(&e.hnode, &table[lumo_session_bucket(DISC)]);
    uint64_t absorbed = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pkt);
        const uint32_t d =
            static_cast<uint32_t>(pkt[8]) << 24 | pkt[9] << 16 | pkt[10] << 8 | pkt[11];
        for (hlist_node *n = table[lumo_session_bucket(d)].first; n != nullptr; n = n->next) {
            const bare_entry *x = lumo_list_entry(n, bare_entry, hnode);
            if (x->discriminator == d) {
                absorbed += std::memcmp(pkt, x->stored, LUMO_BFD_HDR_LEN) == 0 ? 1 : 0;
                break;
            }
        }
        benchmark::ClobberMemory();
    }
    hlist_del_init(&e.hnode);
    if (absorbed != static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("the lookup missed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bare_lookup_and_compare);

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
