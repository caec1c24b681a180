// Cost of one transmission on the sim backend: tx_trigger (patching, authentication, checksum,
// the send into the sim's capture) followed by schedule_packet, as a wheel's walk runs them,
// and schedule_packet alone.
//
// The reference, in the same run, is the bare send of the same bytes: the address, control
// message and packet the engine handed to the socket, given to the same sim socket with
// nothing around it. The ratio is then the engine's whole transmission against the send it
// cannot avoid, as the linux benchmark compares the wheel with a plain sendmsg loop.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/control/module.h"
#include "engine/tx/tx_packet.h"
#include "engine/tx/tx_path.h"
#include "engine/tx/tx_schedule.h"
#include "engine/tx/tx_transmit.h"
#include "engine/tx/tx_wheel.h"
#include "lumo/protocol.h"
#include "lumo/tx.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/sim/sim.h"
#include "platform/socket.h"

namespace {

using namespace lumo;

constexpr int PACKETS = 64;

// An IPv4 BFD packet (24-byte header, the authentication section of `auth_type`), as the
// installation payload.
std::vector<uint8_t> payload(uint32_t disc, uint8_t auth_type) {
    const uint32_t auth_len =
        auth_type == LUMO_AUTH_KEYED_SHA1 || auth_type == LUMO_AUTH_METICULOUS_KEYED_SHA1 ? 28
        : auth_type == LUMO_AUTH_NONE                                                     ? 0
                                                                                          : 24;
    const uint32_t bfd_len = 24 + auth_len;
    std::vector<uint8_t> data(20 + 8 + bfd_len, 0);
    data[0] = 0x45;
    data[3] = static_cast<uint8_t>(data.size());
    data[8] = 255;
    data[9] = 17;
    const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(&data[12], addrs, 8);
    data[21] = 0xc0;
    data[23] = 0xc8;  // 3784
    data[25] = static_cast<uint8_t>(8 + bfd_len);
    uint8_t *bfd = &data[28];
    bfd[0] = 0x20;
    bfd[1] = static_cast<uint8_t>(0xc0 | (auth_len != 0 ? LUMO_BFD_FLAG_AUTH : 0));
    bfd[2] = 3;
    bfd[3] = static_cast<uint8_t>(bfd_len);
    bfd[7] = static_cast<uint8_t>(disc);
    bfd[6] = static_cast<uint8_t>(disc >> 8);
    if (auth_len != 0) {
        bfd[24] = auth_type;
        bfd[25] = static_cast<uint8_t>(auth_len);
        bfd[26] = 1;
    }
    lumo_tx_set_packet_msg m{};
    m.discriminator = disc;
    m.period_us = 50000;
    m.jitter_mode = LUMO_TX_JITTER_RFC;
    m.ip_offset = 0;
    m.bfd_offset = 28;
    m.latch_period_us = 1000000;
    m.auth.auth_type = auth_type;
    m.auth.section.auth_type = auth_type;
    m.auth.section.auth_len = static_cast<uint8_t>(auth_len);
    m.auth.section.key_id = 1;
    std::memset(m.auth.section.key, 0x5a, sizeof m.auth.section.key);
    m.data_len = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> out(sizeof m + data.size());
    std::memcpy(out.data(), &m, sizeof m);
    std::memcpy(out.data() + sizeof m, data.data(), data.size());
    return out;
}

void send_message(sim::agent *a, uint16_t type, const std::vector<uint8_t> &body) {
    lumo_nlmsghdr h{};
    h.nlmsg_len = LUMO_NLMSG_HDRLEN + static_cast<uint32_t>(body.size());
    h.nlmsg_type = type;
    h.nlmsg_flags = LUMO_NLM_F_REQUEST;
    std::vector<uint8_t> buf(lumo_nlmsg_align(h.nlmsg_len), 0);
    std::memcpy(buf.data(), &h, sizeof h);
    std::memcpy(buf.data() + sizeof h, body.data(), body.size());
    a->send(buf);
}

// The engine on the sim with PACKETS packets of one authentication type, all scheduled.
struct world {
    std::vector<tx_packet *> packets;

    explicit world(uint8_t auth_type) {
        sim::reset({});
        toggle_BfdShmemStats_enabled = false;
        if (lumo_init() != 0) {
            return;
        }
        sim::agent *a = sim::connect(sim::init_net());
        for (uint32_t d = 1; d <= PACKETS; d++) {
            send_message(a, LUMO_MSG_TX_SET_PACKET, payload(d, auth_type));
        }
        lumo_set_tx_path_ready();
        sim::clear_sent();
        for (uint32_t d = 1; d <= PACKETS; d++) {
            packets.push_back(lumo_tx_get_packet(nullptr, d));
        }
    }
    ~world() {
        for (tx_packet *p : packets) {
            if (p != nullptr) {
                lumo_tx_put_packet(p);
            }
        }
        lumo_exit();
    }
    world(const world &) = delete;
    world &operator=(const world &) = delete;
};

void bm_tx_trigger(benchmark::State &state) {
    world w(static_cast<uint8_t>(state.range(0)));
    if (w.packets.size() != PACKETS || w.packets[0] == nullptr) {
        state.SkipWithError("engine did not start");
        return;
    }
    size_t i = 0;
    uint64_t sent = 0;
    for (auto _ : state) {
        tx_packet *p = w.packets[i++ % PACKETS];
        plat::spin_guard_bh guard(wheels[p->wheel]->lock);
        tx_trigger(p, 1);
        if ((i & 1023) == 0) {
            state.PauseTiming();
            sent += sim::sent().size();
            sim::clear_sent();
            state.ResumeTiming();
        }
    }
    // Every trigger must have put its packet on the socket.
    if (sent + sim::sent().size() != static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("packets were not sent");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bm_tx_trigger)
    ->ArgName("auth_type")
    ->Arg(LUMO_AUTH_NONE)
    ->Arg(LUMO_AUTH_METICULOUS_KEYED_MD5)
    ->Arg(LUMO_AUTH_METICULOUS_KEYED_SHA1);

// The reference: one transmission's send as the engine made it, repeated on the packet's own
// socket.
void bm_bare_sim_send(benchmark::State &state) {
    world w(static_cast<uint8_t>(state.range(0)));
    if (w.packets.size() != PACKETS || w.packets[0] == nullptr) {
        state.SkipWithError("engine did not start");
        return;
    }
    tx_packet *p = w.packets[0];
    {
        plat::spin_guard_bh guard(wheels[p->wheel]->lock);
        tx_trigger(p, 1);
    }
    if (sim::sent().size() != 1) {
        state.SkipWithError("the engine sent nothing");
        return;
    }
    const sim::sent_packet sent = sim::sent().front();
    plat::socket *sock = nullptr;
    {
        plat::spin_guard_bh guard(p->lock);
        sock = p->sock;
    }
    plat::send_desc desc;
    desc.name = sent.name.data();
    desc.namelen = static_cast<uint32_t>(sent.name.size());
    desc.control = sent.control.empty() ? nullptr : sent.control.data();
    desc.controllen = static_cast<uint32_t>(sent.control.size());
    desc.data = sent.data.data();
    desc.len = static_cast<uint32_t>(sent.data.size());
    desc.flags = sent.flags;
    sim::clear_sent();
    size_t i = 0;
    uint64_t short_sends = 0;
    for (auto _ : state) {
        short_sends += plat::kernel_sendmsg(sock, desc) != static_cast<int>(desc.len) ? 1 : 0;
        if ((++i & 1023) == 0) {
            state.PauseTiming();
            sim::clear_sent();
            state.ResumeTiming();
        }
    }
    if (short_sends != 0) {
        state.SkipWithError("a send failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bm_bare_sim_send)
    ->ArgName("auth_type")
    ->Arg(LUMO_AUTH_NONE)
    ->Arg(LUMO_AUTH_METICULOUS_KEYED_MD5)
    ->Arg(LUMO_AUTH_METICULOUS_KEYED_SHA1);

void bm_schedule_packet(benchmark::State &state) {
    world w(LUMO_AUTH_NONE);
    if (w.packets.size() != PACKETS || w.packets[0] == nullptr) {
        state.SkipWithError("engine did not start");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        tx_packet *p = w.packets[i++ % PACKETS];
        plat::spin_guard_bh wheel_guard(wheels[p->wheel]->lock);
        plat::spin_guard_bh packet_guard(p->lock);
        schedule_packet(p, 1);
    }
    // Every packet must sit in the wheel's slot of its due time, which lies ahead.
    for (tx_packet *p : w.packets) {
        tx_wheel *wheel = wheels[p->wheel];
        plat::spin_guard_bh guard(wheel->lock);
        bool found = false;
        const list_head *slot = &wheel->slots[p->expires % TX_WHEEL_SLOTS];
        for (const list_head *pos = slot->next; pos != slot && !found; pos = pos->next) {
            found = pos == &p->wheel_node;
        }
        if (!found || !plat::time_after(p->expires, plat::jiffies())) {
            state.SkipWithError("a packet was not scheduled");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bm_schedule_packet);

}  // namespace
