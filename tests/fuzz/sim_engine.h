// What the fuzzers that drive the engine on the sim backend share: the engine started once for
// the process, control messages as an agent sends them, and reading the answers back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/control/module.h"
#include "lumo/protocol.h"
#include "platform/sim/sim.h"

namespace lumo::fuzz {

// Starts the engine in a fresh sim world with its initial namespace; false when it cannot.
// Once per process: the engine's cleanup thread is ended at exit, before the sim world goes.
[[nodiscard]] inline bool start_engine() {
    sim::reset({});
    if (lumo_init() != 0) {
        return false;
    }
    std::atexit([] { lumo_exit(); });
    return true;
}

// One message, padded to 4 bytes.
[[nodiscard]] inline std::vector<uint8_t> message(uint16_t type, uint16_t flags,
                                                  const void *payload, size_t len) {
    lumo_nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(LUMO_NLMSG_HDRLEN + len);
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    std::vector<uint8_t> buf(lumo_nlmsg_align(h.nlmsg_len), 0);
    std::memcpy(buf.data(), &h, sizeof h);
    if (len != 0) {
        std::memcpy(buf.data() + sizeof h, payload, len);
    }
    return buf;
}

// A request that asks for an acknowledgement.
[[nodiscard]] inline std::vector<uint8_t> request(uint16_t type, const void *payload, size_t len) {
    return message(type, LUMO_NLM_F_REQUEST | LUMO_NLM_F_ACK, payload, len);
}

// The errno of the first acknowledgement queued for the agent (1 when there is none); drains
// the queue.
inline int take_ack(sim::agent *a) {
    int result = 1;
    while (auto buf = a->recv()) {
        lumo_nlmsghdr h{};
        if (buf->size() >= LUMO_NLMSG_HDRLEN + 4) {
            std::memcpy(&h, buf->data(), sizeof h);
        }
        if (result == 1 && h.nlmsg_type == LUMO_NLMSG_ERROR) {
            std::memcpy(&result, buf->data() + LUMO_NLMSG_HDRLEN, sizeof result);
        }
    }
    return result;
}

inline void drain(sim::agent *a) {
    while (a->recv()) {
    }
}

}  // namespace lumo::fuzz
