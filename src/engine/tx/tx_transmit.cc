// Transmission of one packet.
#include "engine/tx/tx_transmit.h"

#include "engine/control/debug.h"

namespace lumo {

std::atomic<uint8_t> lumo_tx_path_ready{0};

namespace {

// Shortest packet worth sending: an IPv4 header.
inline constexpr uint64_t TX_MIN_PACKET_LEN = 20;

}  // namespace

// The checks that come before the packet is touched. A packet they stop keeps its slot and
// its past due time, so the wheel fires it again each time it passes that slot. Patching,
// authentication, the send and the rescheduling come with the transmit engine; until then a
// packet that passes the checks is left in place the same way.
void tx_trigger(tx_packet *packet, uint8_t /*from_wheel*/) {
    const uint32_t d = packet->discriminator;
    LUMO_TRACE(3, d, "lumo Tx (%u): Triggered Tx, lumo_tx_path_ready %u discriminator %u", d,
               unsigned{lumo_tx_path_ready.load(std::memory_order_relaxed)}, d);
    plat::spin_guard guard(packet->lock);
    if (packet->dead != 0) {
        LUMO_TRACE(3, d, "lumo Tx (%u): Reached dead tx %u", d, d);
        return;
    }
    if (packet->data == nullptr) {
        LUMO_TRACE(2, d, "lumo Tx (%u): No packet to send!", d);
        packet->no_data += 1;
        return;
    }
    if (packet->len < TX_MIN_PACKET_LEN) {
        LUMO_TRACE(2, d, "lumo Tx (%u): Packet too short. %lu bytes", d,
                   static_cast<unsigned long>(packet->len));
        packet->too_short += 1;
        return;
    }
}

}  // namespace lumo
