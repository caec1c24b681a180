// LUMO_MSG_RX_SET_SESSION payloads from the fuzzer, sent through the engine's dispatch (sim
// backend) to a VRF holding two transmit packets the session may latch (discriminators 1 and
// 2), with an agent in both groups. A session the request left installed, even in part,
// receives a BFD packet for it (which goes up as a packet change), lives through a second and
// more (detection may expire and broadcast the stored failure message), is reported by a sync
// dump and a statistics dump, and is deleted.
//
// Checked beyond memory safety: a request that was accepted left a session that deletion finds;
// once the session is gone every allocation of the iteration is freed; the sim records no
// misuse of locks, timers or buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "client/tx_packet_builder.h"
#include "lumo/protocol.h"
#include "lumo/rx.h"
#include "lumo/stats.h"
#include "lumo/tx.h"
#include "platform/sim/sim.h"
#include "sim_engine.h"

namespace {

using namespace lumo;
using namespace lumo::fuzz;

constexpr uint32_t LATCH_DISCS[] = {1, 2};
constexpr uint32_t ETH_LEN = 14;
constexpr uint32_t IPV4_LEN = 20;
constexpr uint32_t UDP_LEN = 8;

sim::agent *engine() {
    static sim::agent *agent = [] {
        if (!fuzz::start_engine()) {
            return static_cast<sim::agent *>(nullptr);
        }
        sim::agent *a = sim::connect(sim::init_net());
        if (a == nullptr || a->join(LUMO_GROUP_PACKETS) != 0 || a->join(LUMO_GROUP_FAILURES) != 0) {
            return static_cast<sim::agent *>(nullptr);
        }
        const lumo_tx_path_ready_msg ready{};
        a->send(request(LUMO_MSG_TX_PATH_READY, &ready, sizeof ready));
        drain(a);
        for (uint32_t disc : LATCH_DISCS) {
            client::tx_packet_params p;
            p.src.bytes = {192, 0, 2, 1};
            p.dst.bytes = {192, 0, 2, 2};
            p.bfd.my_discriminator = disc;
            p.period_us = 100000;
            std::vector<uint8_t> payload;
            if (client::build_tx_set_packet(p, &payload) != 0) {
                return static_cast<sim::agent *>(nullptr);
            }
            a->send(request(LUMO_MSG_TX_SET_PACKET, payload.data(), payload.size()));
            if (take_ack(a) != 0) {
                return static_cast<sim::agent *>(nullptr);
            }
        }
        return a;
    }();
    return agent;
}

// An Ethernet + IPv4 + UDP frame to `port` carrying a BFD Control packet (Up, Your
// Discriminator `disc`). The IP checksum is left 0: the sim delivers by port.
std::vector<uint8_t> bfd_frame(uint32_t disc, uint16_t port) {
    std::vector<uint8_t> f(ETH_LEN + IPV4_LEN + UDP_LEN + LUMO_BFD_HDR_LEN, 0);
    f[12] = 0x08;  // EtherType IPv4
    uint8_t *ip = &f[ETH_LEN];
    const auto total = static_cast<uint16_t>(f.size() - ETH_LEN);
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[8] = 255;
    ip[9] = 17;
    const uint8_t addrs[8] = {192, 0, 2, 2, 192, 0, 2, 1};
    std::memcpy(ip + 12, addrs, sizeof addrs);
    uint8_t *udp = ip + IPV4_LEN;
    udp[0] = 0xc0;
    udp[2] = static_cast<uint8_t>(port >> 8);
    udp[3] = static_cast<uint8_t>(port);
    udp[5] = static_cast<uint8_t>(UDP_LEN + LUMO_BFD_HDR_LEN);
    uint8_t *b = udp + UDP_LEN;
    b[0] = LUMO_BFD_VERSION << 5;
    b[1] = LUMO_BFD_STATE_UP << LUMO_BFD_STATE_SHIFT;
    b[2] = 3;
    b[3] = LUMO_BFD_HDR_LEN;
    const uint8_t my_disc[4] = {0, 0, 0x10, 0x01};
    std::memcpy(b + 4, my_disc, 4);
    for (int i = 0; i < 4; ++i) {
        b[8 + i] = static_cast<uint8_t>(disc >> (24 - 8 * i));
    }
    b[14] = 0x27;  // Desired Min TX and Required Min RX 10 ms
    b[18] = 0x27;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sim::agent *a = engine();
    if (a == nullptr || size > 60000) {
        return 0;
    }
    const size_t before = sim::live_allocations();
    a->send(request(LUMO_MSG_RX_SET_SESSION, data, size));
    const int result = take_ack(a);
    if (size < sizeof(lumo_rx_session_msg)) {
        return 0;  // refused for its length; nothing was read
    }
    lumo_rx_session_msg msg;
    std::memcpy(&msg, data, sizeof msg);
    if (msg.discriminator == 0) {
        return 0;
    }

    if (msg.type < LUMO_RX_SOCK_TYPES) {
        (void)sim::inject(sim::init_net(), LUMO_RX_PORTS[msg.type],
                          bfd_frame(msg.discriminator, LUMO_RX_PORTS[msg.type]), ETH_LEN, IPV4_LEN,
                          msg.auth.ifindex);
    }
    sim::advance(300);
    drain(a);
    const lumo_sync_msg sync{0, 0};
    a->send(message(LUMO_MSG_SYNC, LUMO_NLM_F_REQUEST | LUMO_NLM_F_DUMP, &sync, sizeof sync));
    drain(a);
    const lumo_get_stats_msg stats{0, GET_STATS_MODULE};
    a->send(
        message(LUMO_MSG_GET_STATS, LUMO_NLM_F_REQUEST | LUMO_NLM_F_DUMP, &stats, sizeof stats));
    drain(a);

    const lumo_rx_delete_session_msg del{msg.discriminator};
    a->send(request(LUMO_MSG_RX_DELETE_SESSION, &del, sizeof del));
    const int deleted = take_ack(a);
    sim::clear_sent();
    if ((result == 0 && deleted != 0) || sim::live_allocations() != before ||
        !sim::errors().empty()) {
        __builtin_trap();
    }
    return 0;
}
