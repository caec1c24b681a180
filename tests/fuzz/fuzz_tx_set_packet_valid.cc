// Installed transmit packets: lumo_tx_set_packet_valid on a LUMO_MSG_TX_SET_PACKET payload
// (the fixed record from the input, the rest of the input as its data), and for every accepted
// packet the transmission's authentication step on its data, which must stay inside it.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lumo/bfd.h"

namespace {

void check_trace(int detail, uint32_t, const char *text) {
    if (detail != 0 || strlen(text) >= 100) {
        __builtin_trap();
    }
}

uint64_t fixed_clock_ns() {
    return 123456789012345;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    lumo_tx_set_packet_msg msg{};
    const size_t head = size < sizeof msg ? size : sizeof msg;
    std::memcpy(&msg, input, head);
    msg.data_len = static_cast<uint32_t>(size - head);  // the caller checks it against the message

    std::vector<uint8_t> payload(sizeof msg + msg.data_len);
    std::memcpy(payload.data(), &msg, sizeof msg);
    std::memcpy(payload.data() + sizeof msg, input + head, msg.data_len);
    const auto *m = reinterpret_cast<const lumo_tx_set_packet_msg *>(payload.data());

    const int r = lumo_tx_set_packet_valid(m, check_trace);
    if (r != 0 && r != -EINVAL && r != -EAFNOSUPPORT) {
        __builtin_trap();
    }
    if (r != 0) {
        return 0;
    }
    // The packet's data as the transmit engine stores it, in a buffer of exactly its size.
    std::vector<uint8_t> data(input + head, input + size);
    const std::vector<uint8_t> before = data;
    lumo_bfd_set_raw_clock(fixed_clock_ns);
    uint32_t counter = msg.ip_offset;
    lumo_auth_process(data.data(), msg.bfd_offset, msg.auth.auth_type, &counter, &msg.auth.section,
                      check_trace);
    // Nothing before the authentication section changes.
    if (std::memcmp(data.data(), before.data(), msg.bfd_offset + LUMO_BFD_OFF_AUTH_TYPE) != 0) {
        __builtin_trap();
    }
    return 0;
}
