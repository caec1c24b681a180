// Framing of the control protocol: building messages, splitting received buffers, decoding
// the transport's own messages, and the payload builders.
#include <cerrno>
#include <cstring>

#include "lumo/client.h"

namespace lumo::client {

namespace {

// Largest errno the kernel hands out (MAX_ERRNO); an acknowledgement beyond it is garbage.
constexpr int MAX_ERRNO = 4095;

// Copies the header out, because a position in a byte buffer need not be aligned for the struct.
// The caller must have checked that a whole header is left at p.
lumo_nlmsghdr read_header(const uint8_t *p) {
    lumo_nlmsghdr h;
    std::memcpy(&h, p, sizeof(h));
    return h;
}

// The errno at the start of a message of `type` whose payload holds at least min_len bytes.
int decode_errno(const message_view &msg, uint16_t type, size_t min_len, int *error) {
    // The return value tells whether the message is well formed. The errno it carries goes to
    // *error, which stays untouched on failure.
    if (msg.hdr.nlmsg_type != type || msg.payload.size() < min_len) {
        return -EBADMSG;
    }
    int32_t err;
    std::memcpy(&err, msg.payload.data(), sizeof(err));
    // Zero reports success and a negative value an error: 0 and -4095 pass, 1 and -4096 do not.
    if (err > 0 || err < -MAX_ERRNO) {
        return -EBADMSG;
    }
    *error = err;
    return 0;
}

}  // namespace

void append_message(std::vector<uint8_t> &buf, uint16_t type, uint16_t flags, uint32_t seq,
                    uint32_t pid, std::span<const uint8_t> payload) {
    // The length field leaves out the trailing padding. With a 16-byte header and 4-byte
    // alignment, a 5-byte payload gives len 21 while the buffer grows by 24, so the next message
    // appended starts aligned.
    const auto len = static_cast<uint32_t>(lumo_nlmsg_length(payload.size()));
    const lumo_nlmsghdr h{len, type, flags, seq, pid};
    const size_t start = buf.size();
    buf.resize(start + lumo_nlmsg_align(len), 0);
    std::memcpy(buf.data() + start, &h, sizeof(h));
    if (!payload.empty()) {
        std::memcpy(buf.data() + start + LUMO_NLMSG_HDRLEN, payload.data(), payload.size());
    }
}

// All or nothing: one bad header empties out, even when good messages came before it. The views
// point into buf, which must outlive them.
int split_messages(std::span<const uint8_t> buf, std::vector<message_view> &out) {
    out.clear();
    if (buf.empty()) {
        return -EBADMSG;
    }
    size_t off = 0;
    while (off < buf.size()) {
        const size_t left = buf.size() - off;
        if (left < LUMO_NLMSG_HDRLEN) {
            out.clear();
            return -EBADMSG;
        }
        const lumo_nlmsghdr h = read_header(buf.data() + off);
        // A length below the header size would wrap the payload size computed below, and a length
        // of 0 would keep the loop at the same offset.
        if (h.nlmsg_len < LUMO_NLMSG_HDRLEN || h.nlmsg_len > left) {
            out.clear();
            return -EBADMSG;
        }
        out.push_back({h, buf.subspan(off + LUMO_NLMSG_HDRLEN, h.nlmsg_len - LUMO_NLMSG_HDRLEN)});
        // The last message of a buffer may come without its padding.
        off += std::min<size_t>(lumo_nlmsg_align(h.nlmsg_len), left);
    }
    return 0;
}

int decode_ack(const message_view &msg, int *error) {
    return decode_errno(msg, LUMO_NLMSG_ERROR, sizeof(lumo_nlmsgerr), error);
}

int decode_done(const message_view &msg, int *error) {
    return decode_errno(msg, LUMO_NLMSG_DONE, sizeof(int32_t), error);
}

int decode_greeting(const message_view &msg, uint32_t *port_id, uint32_t *version) {
    // The port ID is taken from the header, not from the payload, and 0 is refused. Both outputs
    // are written after the version check, so a failure leaves them as they were.
    if (msg.hdr.nlmsg_type != LUMO_NLMSG_NOOP || msg.payload.size() < sizeof(lumo_greeting) ||
        msg.hdr.nlmsg_pid == 0) {
        return -EBADMSG;
    }
    lumo_greeting g;
    std::memcpy(&g, msg.payload.data(), sizeof(g));
    if (g.version != LUMO_PROTOCOL_VERSION) {
        return -EPROTONOSUPPORT;
    }
    *port_id = msg.hdr.nlmsg_pid;
    *version = g.version;
    return 0;
}

int decode_status(const message_view &msg, lumo_status_record *out) {
    // The greeting has the same message type, so the caller must know from context which of the
    // two to decode.
    if (msg.hdr.nlmsg_type != LUMO_NLMSG_NOOP || msg.payload.size() < sizeof(*out)) {
        return -EBADMSG;
    }
    std::memcpy(out, msg.payload.data(), sizeof(*out));
    return 0;
}

lumo_debug_level_msg make_debug_level(uint32_t discriminator, uint16_t level, bool clear_sessions) {
    lumo_debug_level_msg m{};
    m.discriminator = discriminator;
    m.flags = clear_sessions ? DEBUG_CLEAR_SESSIONS : 0;
    m.level = level;
    return m;
}

lumo_tx_path_ready_msg make_tx_path_ready() {
    return lumo_tx_path_ready_msg{0};
}

bool valid_netns_name(const std::string &name) {
    // The name must work as a single path component. An embedded NUL is refused because it would
    // cut the name short once passed as a C string.
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool trusted_server_uid(uid_t uid, uid_t server_uid) {
    return uid == 0 || uid == server_uid;
}

}  // namespace lumo::client
