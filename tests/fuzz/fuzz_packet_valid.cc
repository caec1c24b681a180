// Received BFD packets: lumo_packet_valid, then authentication of the same bytes as a session
// with fuzzed settings would do it. Input: a 64-byte session record (rx auth settings, stored
// Sequence Number, window, IP header choice, arrival interface), then the datagram.
//
// Checked beyond memory safety: a refusal gives a defined reason, authentication leaves the
// packet's bytes as received, and a refused packet never moves the stored Sequence Number.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lumo/bfd.h"

namespace {

struct session_input {
    lumo_rx_auth auth;
    uint32_t seq;
    uint8_t window;
    uint8_t ip_choice;  // bit 0: no IP header; bit 1: IPv6
    uint8_t ttl;
    uint8_t unused;
};
static_assert(sizeof(session_input) == 64);

void check_trace(int detail, uint32_t, const char *text) {
    if ((detail != 0 && detail != 1) || strlen(text) >= 200) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    session_input in{};
    const size_t head = size < sizeof in ? size : sizeof in;
    std::memcpy(&in, data, head);
    // The datagram in a buffer of exactly its size, so that a read past it is caught.
    std::vector<uint8_t> pkt(data + head, data + size);

    uint32_t reason = 0;
    const bool valid = lumo_packet_valid(pkt.data(), pkt.size(), &reason);
    if (!valid && (reason < LUMO_RFC_AUTH_TOO_SHORT || reason > LUMO_RFC_VERSION)) {
        __builtin_trap();
    }
    maybe_log_seqnum(1, pkt.size(), pkt.data(), check_trace);

    uint8_t ip[40] = {};
    ip[0] = (in.ip_choice & 2) != 0 ? 0x60 : 0x45;
    ip[7] = ip[8] = in.ttl;
    const uint8_t *ip_hdr = (in.ip_choice & 1) != 0 ? nullptr : ip;

    const std::vector<uint8_t> received = pkt;
    uint32_t seq = in.seq;
    uint64_t short_count = 0;
    uint64_t mismatch_count = 0;
    const bool authentic =
        lumo_auth_valid(pkt.data(), &in.auth, in.auth.keys, &seq, &short_count, &mismatch_count,
                        in.window, ip_hdr, in.auth.ifindex ^ in.unused, pkt.size(), check_trace);
    if (pkt != received || (!authentic && seq != in.seq)) {
        __builtin_trap();
    }

    // The library entry points require Length bytes in the buffer, which a valid packet has.
    if (valid && (pkt[LUMO_BFD_OFF_FLAGS] & LUMO_BFD_FLAG_AUTH) != 0) {
        seq = in.seq;
        const bool secret =
            lumo_secret_valid(pkt.data(), in.auth.keys, in.window, &seq, check_trace);
        if (pkt != received || (!secret && seq != in.seq)) {
            __builtin_trap();
        }
        (void)lumo_bfd_secret_valid(pkt.data(), in.auth.keys, check_trace);
        if (pkt != received) {
            __builtin_trap();
        }
    }
    return 0;
}
