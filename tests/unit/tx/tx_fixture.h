// The transmit engine's test world: the engine started on the sim backend (HZ 250, eight CPUs,
// wheels on CPUs 3, 4 and 5 unless a test says otherwise), an agent in the initial namespace,
// and a small independent builder of LUMO_MSG_TX_SET_PACKET payloads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/engine_fixture.h"
#include "engine/tx/tx_packet.h"
#include "engine/tx/tx_path.h"
#include "engine/tx/tx_wheel.h"
#include "lumo/tx.h"
#include "platform/sim/sim.h"

namespace lumo::test {

// What a test installs. Defaults: IPv4 192.0.2.1:49152 -> 192.0.2.2:3784, state Up, no
// authentication, period 1 s, no jitter, socket type 0.
struct tx_params {
    uint32_t disc = 5;
    uint16_t sock_type = LUMO_TX_SOCK_IP;
    uint16_t jitter_mode = LUMO_TX_JITTER_NONE;
    uint32_t period_us = 1000000;
    uint32_t ifindex = 0;
    bool v6 = false;
    bool zero_source = false;
    uint8_t flags = 0;      // LUMO_TX_FLAG_*
    uint8_t bfd_flags = 0;  // P, F, ... (the A bit is set from auth_type)
    uint8_t state = LUMO_BFD_STATE_UP;
    uint8_t latch_state = LUMO_BFD_STATE_DOWN;
    uint32_t latch_period_us = 1000000;
    uint8_t auth_type = LUMO_AUTH_NONE;
    std::vector<uint8_t> key{};       // MD5/SHA1 key, or the password
    std::vector<uint8_t> elements{};  // raw element bytes after the authentication section
};

// Offsets of the built packet.
struct tx_layout {
    uint32_t ip_offset;
    uint32_t bfd_offset;
};

// The packet data that `params` describe (link-layer header first for socket type 1), with a
// correct UDP checksum computed here independently of the engine.
std::vector<uint8_t> tx_packet_data(const tx_params &params, tx_layout *layout);
// The whole LUMO_MSG_TX_SET_PACKET payload.
std::vector<uint8_t> tx_set_payload(const tx_params &params);
std::vector<uint8_t> tx_delete_payload(uint32_t disc);

// Whether the UDP checksum of an IP packet at `ip` (IPv4 or IPv6, UDP right after a fixed
// header) verifies: the one's-complement sum over the pseudo-header and the datagram is 0xFFFF.
bool udp_checksum_ok(const uint8_t *ip, size_t len);

// A copy of the fields of a packet that tests look at, read under the packet's lock.
struct packet_view {
    uint32_t refcount;
    uint8_t wheel;
    uint8_t dead;
    uint8_t oob;
    uint32_t type;
    uint32_t period;
    uint32_t diag;
    uint32_t auth_seq;
    uint64_t len;
    bool has_data;
    bool on_slot;
    unsigned long expires;
    unsigned long last_tx_jiffies;
    lumo_tx_interval_stats stats;
    lumo_tx_interval_stats periodic_stats;
    uint64_t tx_errors, no_data, too_short, too_short_to_modify, latched;
    std::vector<uint8_t> data;
};

class tx_test : public engine_test {
  protected:
    void SetUp() override { start_engine(); }

    void start_engine(const sim::config &cfg = {}, unsigned wheel_mask = 0x38) {
        boot_and_start(cfg, wheel_mask);
        agent_ = sim::connect(sim::init_net());
        ASSERT_NE(agent_, nullptr);
        sim::run_pending();
    }

    int install(const tx_params &params, sim::agent *a = nullptr) {
        return request(a != nullptr ? a : agent_, LUMO_MSG_TX_SET_PACKET, tx_set_payload(params));
    }
    int remove(uint32_t disc, sim::agent *a = nullptr) {
        return request(a != nullptr ? a : agent_, LUMO_MSG_TX_DELETE_PACKET,
                       tx_delete_payload(disc));
    }
    int path_ready(uint32_t disc = 0) {
        lumo_tx_path_ready_msg m{disc};
        return request(agent_, LUMO_MSG_TX_PATH_READY, bytes_of(m));
    }

    // The packet's fields, or nullopt when the table has no such packet.
    static std::optional<packet_view> view(uint32_t disc);
    static packet_view view_of(tx_packet *packet);

    // Packets sent so far with My Discriminator `disc`, oldest first.
    static std::vector<sim::sent_packet> sent_by(uint32_t disc);
    // The jiffies at which packets of `disc` went out.
    static std::vector<unsigned long> send_times(uint32_t disc);
    // The BFD header of a sent packet (socket type 0, IPv4 or IPv6).
    static const uint8_t *bfd_of(const sim::sent_packet &sp);

    sim::agent *agent_ = nullptr;
};

}  // namespace lumo::test
