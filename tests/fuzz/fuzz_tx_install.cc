// LUMO_MSG_TX_SET_PACKET payloads from the fuzzer, installed on the engine (sim backend) with
// the transmit path ready; an accepted packet is sent several times (timestamps, latched
// diagnostic, authentication, checksum) and deleted. Every read and write of installation and
// transmission must stay within the payload and the stored data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/control/module.h"
#include "engine/tx/tx_packet.h"
#include "engine/tx/tx_path.h"
#include "lumo/protocol.h"
#include "lumo/tx.h"
#include "platform/sim/sim.h"

namespace {

using namespace lumo;

sim::agent *engine() {
    static sim::agent *agent = [] {
        sim::reset({});
        if (lumo_init() != 0) {
            return static_cast<sim::agent *>(nullptr);
        }
        // The engine's cleanup thread must end before the sim world goes at exit.
        std::atexit([] { lumo_exit(); });
        lumo_set_tx_path_ready();
        return sim::connect(sim::init_net());
    }();
    return agent;
}

std::vector<uint8_t> message(uint16_t type, const uint8_t *payload, size_t len) {
    lumo_nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(LUMO_NLMSG_HDRLEN + len);
    h.nlmsg_type = type;
    h.nlmsg_flags = LUMO_NLM_F_REQUEST | LUMO_NLM_F_ACK;
    std::vector<uint8_t> buf(lumo_nlmsg_align(h.nlmsg_len), 0);
    std::memcpy(buf.data(), &h, sizeof h);
    if (len != 0) {
        std::memcpy(buf.data() + sizeof h, payload, len);
    }
    return buf;
}

// The errno of the first acknowledgement queued for the agent; drains the queue.
int take_ack(sim::agent *a) {
    int result = 1;
    while (auto buf = a->recv()) {
        if (result == 1 && buf->size() >= LUMO_NLMSG_HDRLEN + 4) {
            std::memcpy(&result, buf->data() + LUMO_NLMSG_HDRLEN, sizeof result);
        }
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sim::agent *a = engine();
    if (a == nullptr || size > 60000) {
        return 0;
    }
    a->send(message(LUMO_MSG_TX_SET_PACKET, data, size));
    if (take_ack(a) != 0) {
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
    a->send(
        message(LUMO_MSG_TX_DELETE_PACKET, reinterpret_cast<const uint8_t *>(&del), sizeof del));
    (void)take_ack(a);
    return 0;
}
