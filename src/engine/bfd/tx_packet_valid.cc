// Validation of a transmit packet that the agent installs (LUMO_MSG_TX_SET_PACKET), run in the
// control path before any state is touched. Beyond the authentication and element checks it
// makes sure that everything the transmit path later reads or writes (the BFD header, the
// authentication section, the Length bytes the digest covers) lies inside the packet data.

#include <cerrno>
#include <cstdint>

#include "engine/bfd/trace.h"
#include "engine/bfd/wire.h"
#include "lumo/bfd.h"

using lumo::bfd::bfd_auth_password;
using lumo::bfd::bfd_trace;

namespace {

// Element type 1 (the low seven bits); the top bit is free for the agent's use.
constexpr uint8_t TLV_TYPE_MASK = 0x7f;
constexpr uint8_t TLV_TYPE = 1;

constexpr size_t TX_VALID_MSG_LEN = 100;

}  // namespace

int lumo_tx_set_packet_valid(const lumo_tx_set_packet_msg *payload, lumo_trace_fn trace) {
    const uint32_t disc = payload->discriminator;
    if (disc == 0) {
        return -EINVAL;
    }
    if (payload->sock_type > 1) {
        return -EAFNOSUPPORT;
    }

    char msg[TX_VALID_MSG_LEN];
    const uint8_t *data = lumo_tx_set_packet_data(payload);
    const uint64_t data_len = payload->data_len;
    const uint64_t bfd = payload->bfd_offset;
    const uint8_t auth_type = payload->auth.auth_type;
    const int hlen = lumo_auth_header_len_hdr(auth_type, &payload->auth.section);

    // A flags byte outside the data counts as A clear; such a packet fails the walk below,
    // which starts beyond the end.
    const bool auth_set = bfd + LUMO_BFD_OFF_FLAGS < data_len && lumo::bfd::auth_bit(data + bfd);
    if (auth_set && hlen <= static_cast<int>(sizeof(bfd_auth_password))) {
        bfd_trace(trace, 0, disc, msg, sizeof msg,
                  "auth_header_len %u less than bfd_auth_password len %zu",
                  static_cast<unsigned>(hlen), sizeof(bfd_auth_password));
        return -EINVAL;
    }

    // Elements between the authentication section and the end of the data. Every element
    // advances the position, and no byte at or beyond data_len is read.
    uint64_t pos = bfd + LUMO_BFD_HDR_LEN + static_cast<uint64_t>(hlen);
    uint8_t last_type = 0;
    uint8_t last_len = 0;
    while (pos < data_len) {
        const uint8_t type = data[pos];
        const bool bad_type = (type & TLV_TYPE_MASK) != TLV_TYPE;
        const bool truncated = pos + 1 >= data_len;
        if (bad_type || truncated || data[pos + 1] == 0) {
            bfd_trace(trace, 0, disc, msg, sizeof msg,
                      "Packet size incorrect for auth type %d. %u vs %u. Disc %d, Tlv %d. %d",
                      auth_type, static_cast<unsigned>(data_len), static_cast<unsigned>(pos),
                      static_cast<int>(disc), type, last_len);
            return -EINVAL;
        }
        last_type = type;
        last_len = data[pos + 1];
        pos += last_len;
    }
    if (pos != data_len) {
        bfd_trace(trace, 0, disc, msg, sizeof msg,
                  "Packet size incorrect for auth type %d. %u vs %u. Disc %d, Tlv %d. %d",
                  auth_type, static_cast<unsigned>(data_len), static_cast<unsigned>(pos),
                  static_cast<int>(disc), last_type, last_len);
        return -EINVAL;
    }

    // The walk proved that the 24-byte header lies within the data. The transmit digest covers
    // Length bytes from it.
    const uint32_t length = data[bfd + LUMO_BFD_OFF_LENGTH];
    if (bfd + length > data_len) {
        bfd_trace(trace, 0, disc, msg, sizeof msg,
                  "BFD length %u at offset %u exceeds packet data of %u bytes", length,
                  static_cast<unsigned>(bfd), static_cast<unsigned>(data_len));
        return -EINVAL;
    }

    if (payload->period_us == 0) {
        bfd_trace(trace, 0, disc, msg, sizeof msg, "Zero period is not supported");
        return -EINVAL;
    }
    return 0;
}
