// Decoders of the notifications lumod sends an agent: packet changes (group 1, or unicast to
// the agent) and session failures (group 2 of the initial namespace).
#pragma once

#include <cstdint>
#include <span>

#include "lumo/client.h"
#include "lumo/rx.h"

namespace lumo::client {

// A LUMO_MSG_PACKET_CHANGE: the prefix and a view of the frame (into the message's buffer).
struct packet_change_view {
    lumo_packet_change prefix;
    std::span<const uint8_t> frame;
    // The BFD packet: from bfd_offset to the end of the frame.
    [[nodiscard]] std::span<const uint8_t> bfd() const { return frame.subspan(prefix.bfd_offset); }
};

// -EBADMSG unless the message is a packet change whose frame is exactly packet_len bytes and
// whose offsets lie within it (l3_offset <= bfd_offset <= packet_len).
[[nodiscard]] int decode_packet_change(const message_view &msg, packet_change_view *out);
// -EBADMSG unless the message is a session failure with a whole lumo_session_failure record
// (as build_session_failure() makes them; an agent may have supplied other bytes).
[[nodiscard]] int decode_session_failure(const message_view &msg, lumo_session_failure *out);

}  // namespace lumo::client
