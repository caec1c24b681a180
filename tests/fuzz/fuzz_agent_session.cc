// The agent's side of the BFD packets lumod passes up: decode_control and packet_authentic on
// each packet, and the RFC 5880 state machine of one session fed with the packets it accepts
// among detection expiries, administrative changes, new parameters and a takeover. Input: a
// 4-byte session record (desired and required interval codes, detect multiplier, whether the
// session authenticates), then events, each an operation byte, a length byte and that many
// bytes (the packet, or the key for packet_authentic).
//
// Checked beyond memory safety, after every event: the session advertises its own state and
// discriminator in a 24-byte header; outside Up it advertises at least one second and runs no
// Poll; Up means detection armed; a periodic interval is never below the remote's Required Min
// RX; without authentication, what it advertises encodes into a packet that decode_control
// accepts and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "agent/session_fsm.h"

namespace {

using namespace lumo::agent;

constexpr uint32_t LOCAL_DISC = 0x1001;
constexpr uint32_t INTERVALS_US[] = {1000, 10000, 50000, 300000, 1000000, 2000000, 60000000, 1};

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

session_params params_of(uint8_t tx, uint8_t rx, uint8_t mult) {
    return {INTERVALS_US[tx & 7], INTERVALS_US[rx & 7], static_cast<uint8_t>(mult | 1)};
}

void check_session(const session_fsm &s, bool auth) {
    const bfd_control adv = s.advertised();
    check(adv.state == s.session_state() && adv.my_disc == LOCAL_DISC &&
          adv.length == LUMO_BFD_HDR_LEN && adv.auth == auth);
    if (s.session_state() != bfd_state::UP) {
        check(adv.desired_min_tx_us >= SLOW_TX_INTERVAL_US && !s.poll_active());
    }
    check((s.session_state() == bfd_state::UP) == s.detection_armed());
    const uint32_t tx = s.tx_interval_us();
    check(tx == 0 || tx >= s.remote_min_rx_us());
    if (auth) {
        return;
    }
    uint8_t wire[LUMO_BFD_HDR_LEN] = {};
    encode_control(adv, std::span<uint8_t, LUMO_BFD_HDR_LEN>(wire));
    bfd_control back;
    check(decode_control(wire, &back) == 0);
    check(back.state == adv.state && back.diag == adv.diag && back.poll == adv.poll &&
          back.your_disc == adv.your_disc && back.desired_min_tx_us == adv.desired_min_tx_us &&
          back.required_min_rx_us == adv.required_min_rx_us && back.detect_mult == adv.detect_mult);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) {
        return 0;
    }
    const bool auth = (data[3] & 1) != 0;
    session_fsm s(LOCAL_DISC, params_of(data[0], data[1], data[2]), auth);
    check_session(s, auth);
    std::vector<uint8_t> key;
    size_t off = 4;
    while (off + 2 <= size) {
        const uint8_t op = data[off];
        const size_t len = std::min<size_t>(data[off + 1], size - off - 2);
        // Each event in a buffer of exactly its size, so that a read past it is caught.
        const std::vector<uint8_t> bytes(data + off + 2, data + off + 2 + len);
        off += 2 + len;
        bfd_control pkt;
        switch (op & 7) {
            case 0:
            case 1:
                if (decode_control(bytes, &pkt) == 0) {
                    (void)packet_authentic(bytes, op >> 3, op >> 5, key);
                    (void)s.receive(pkt);
                }
                break;
            case 2:
                (void)s.detection_expired();
                break;
            case 3:
                (void)s.set_admin_down((op & 8) != 0);
                break;
            case 4:
                if (len >= 3) {
                    (void)s.set_params(params_of(bytes[0], bytes[1], bytes[2]));
                }
                break;
            case 5:
                if (decode_control(bytes, &pkt) == 0) {
                    (void)s.adopt(pkt);
                }
                break;
            default:
                key = bytes;
                break;
        }
        check_session(s, auth);
        (void)s.admin_down_hold_us();
        (void)s.detection_time_us();
    }
    return 0;
}
