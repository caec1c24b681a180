// Transmit-path readiness and the diagnostic latch.
#include "engine/tx/tx_path.h"

#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "engine/tx/tx_schedule.h"
#include "engine/tx/tx_transmit.h"
#include "engine/tx/tx_wheel.h"

namespace lumo {

std::atomic<uint8_t> lumo_tx_path_ready{0};

void lumo_set_tx_path_ready() {
    LUMO_LOG(2, "lumo Tx: Setting lumo_tx_path_ready");
    // The agent's message and the first received datagram may arrive together: one walks.
    if (lumo_tx_path_ready.exchange(1, std::memory_order_acq_rel) != 0) {
        return;
    }
    // An installation that already saw the flag scheduled its own packet; the walk sends it
    // once more. One that ran before the flag left its packet for the walk. None is missed.
    plat::spin_guard_bh vrf_guard(lumo_vrf_lock);
    plat::spin_guard_bh tx_guard(tx_lock);
    lumo_randomize_delay.store(1, std::memory_order_relaxed);
    for (list_head *v = lumo_vrf_list.next; v != &lumo_vrf_list; v = v->next) {
        auto *vrf = lumo_list_entry(v, lumo_vrf, list);
        for (list_head *pos = vrf->tx_packets.next, *next = pos->next; pos != &vrf->tx_packets;
             pos = next, next = pos->next) {
            auto *packet = lumo_list_entry(pos, tx_packet, list);
            plat::spin_guard_bh wheel_guard(wheels[packet->wheel]->lock);
            tx_trigger(packet, 0);
        }
    }
    lumo_randomize_delay.store(0, std::memory_order_relaxed);
}

void lumo_tx_latch(tx_packet *packet, uint8_t diag) {
    const uint32_t d = packet->discriminator;
    LUMO_TRACE(2, d, "lumo Tx (%u): Latching packet %u with diag %u", d, d, unsigned{diag});
    plat::spin_guard_bh guard(packet->lock);
    packet->diag = diag;
}

}  // namespace lumo
