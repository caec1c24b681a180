// Decoders of packet changes and session failures.
#include "client/notifications.h"

#include <cerrno>
#include <cstring>

namespace lumo::client {

int decode_packet_change(const message_view &msg, packet_change_view *out) {
    // The size check must come first: taking the frame with subspan() past the end of the payload
    // would be undefined.
    if (msg.hdr.nlmsg_type != LUMO_MSG_PACKET_CHANGE ||
        msg.payload.size() < sizeof(lumo_packet_change)) {
        return -EBADMSG;
    }
    lumo_packet_change p{};
    std::memcpy(&p, msg.payload.data(), sizeof(p));
    const std::span<const uint8_t> frame = msg.payload.subspan(sizeof(p));
    // These bounds are what lets bfd() slice without a check. With packet_len 66, l3_offset 14 and
    // bfd_offset 42 it yields 24 bytes; bfd_offset 66 would yield an empty span.
    if (p.packet_len != frame.size() || p.l3_offset > p.bfd_offset || p.bfd_offset > p.packet_len) {
        return -EBADMSG;
    }
    out->prefix = p;
    out->frame = frame;
    return 0;
}

int decode_session_failure(const message_view &msg, lumo_session_failure *out) {
    if (msg.hdr.nlmsg_type != LUMO_MSG_SESSION_FAILURE ||
        msg.payload.size() < sizeof(lumo_session_failure)) {
        return -EBADMSG;
    }
    std::memcpy(out, msg.payload.data(), sizeof(*out));
    return 0;
}

}  // namespace lumo::client
