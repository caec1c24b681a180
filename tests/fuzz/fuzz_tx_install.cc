// LUMO_MSG_TX_SET_PACKET payloads from the fuzzer, installed on the engine (sim backend) with
// the transmit path ready; an accepted packet is sent several times (timestamps, latched
// diagnostic, authentication, checksum) and deleted. Every read and write of installation and
// transmission must stay within the payload and the stored data.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/tx/tx_packet.h"
#include "engine/tx/tx_path.h"
#include "lumo/protocol.h"
#include "lumo/tx.h"
#include "platform/sim/sim.h"
#include "sim_engine.h"

namespace {

using namespace lumo;

sim::agent *engine() {
    static sim::agent *agent = [] {
        if (!fuzz::start_engine()) {
            return static_cast<sim::agent *>(nullptr);
        }
        lumo_set_tx_path_ready();
        return sim::connect(sim::init_net());
    }();
    return agent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sim::agent *a = engine();
    if (a == nullptr || size > 60000) {
        return 0;
    }
    a->send(fuzz::request(LUMO_MSG_TX_SET_PACKET, data, size));
    if (fuzz::take_ack(a) != 0) {
        return 0;
    }
    uint32_t disc = 0;
    std::memcpy(&disc, data, sizeof disc);  // accepted: the fixed part was there
    if (tx_packet *p = lumo_tx_get_packet(nullptr, disc)) {
        lumo_tx_latch(p, 1);
        lumo_tx_put_packet(p);
    }
    sim::advance(300);
    sim::clear_sent();
    const lumo_tx_delete_packet_msg del{disc};
    a->send(fuzz::request(LUMO_MSG_TX_DELETE_PACKET, &del, sizeof del));
    (void)fuzz::take_ack(a);
    return 0;
}
