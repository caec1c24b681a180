// Builders of the receive-session requests: LUMO_MSG_RX_SET_SESSION with its authentication
// record and the failure message that lumod broadcasts when the session's detection time
// expires, and LUMO_MSG_RX_DELETE_SESSION.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lumo/rx.h"

namespace lumo::client {

// One key of a session: the Auth Key ID it answers to and its secret (Simple Password: 1..16
// bytes; keyed MD5 types: 1..16; keyed SHA1 types: 1..20).
struct rx_key {
    uint8_t key_id = 0;
    std::vector<uint8_t> secret;
};

struct rx_session_params {
    uint32_t discriminator = 0;  // local discriminator, not 0
    uint8_t type = 0;            // receive socket type 0..4 (port 3784, 3785, 6784, 4784, 51081)
    bool timer = true;           // arm detection
    bool disc_timestamp = false;
    bool tlv_timestamp = false;
    uint8_t detect_mult = 3;
    uint32_t interval_us = 0;     // receive interval
    uint8_t diag = 0;             // latched into the tx packets on failure
    std::vector<uint32_t> latch;  // discriminators of tx packets, at most 8, none 0
    uint8_t auth_type = 0;        // 0 none, 1..5 RFC 5880, 255 sequence number only
    uint32_t bind_ifindex = 0;    // accept packets only from this interface; 0: any
    uint8_t ttl_check = 0;        // LUMO_TTL_CHECK_* bits
    std::vector<rx_key> keys;     // at most 2
    uint64_t cookie = 0;          // returned in the failure message
};

// The complete failure message of a session (header included, type LUMO_MSG_SESSION_FAILURE).
[[nodiscard]] std::vector<uint8_t> build_session_failure(uint32_t discriminator, uint8_t diag,
                                                         uint64_t cookie);

// The LUMO_MSG_RX_SET_SESSION payload into `out`. -EINVAL for parameters lumod would refuse or
// misread: discriminator 0, type above 4, more than 8 latch discriminators or a 0 among them,
// more than 2 keys, a key too long for the type (or empty), keys without an authentication
// type. The payload holds the keys: wipe it (wipe()) once it has been sent.
[[nodiscard]] int build_rx_set_session(const rx_session_params &p, std::vector<uint8_t> &out);

[[nodiscard]] lumo_rx_delete_session_msg make_rx_delete_session(uint32_t discriminator);

// Overwrites bytes that held a secret, in a way the compiler keeps.
void wipe(std::span<uint8_t> bytes);

}  // namespace lumo::client
