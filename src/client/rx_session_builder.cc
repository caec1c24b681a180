// Receive-session requests and the failure message of a session.
#include "client/rx_session_builder.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "lumo/protocol.h"

namespace lumo::client {

namespace {

// Longest secret a key of the authentication type can hold.
[[nodiscard]] size_t max_secret_len(uint8_t auth_type) {
    // A limit of 0 refuses keys of any length, since the caller rejects empty secrets separately.
    switch (auth_type) {
        case LUMO_AUTH_SIMPLE_PASSWORD:
        case LUMO_AUTH_KEYED_MD5:
        case LUMO_AUTH_METICULOUS_KEYED_MD5:
            return LUMO_AUTH_PASSWORD_MAX;
        case LUMO_AUTH_KEYED_SHA1:
        case LUMO_AUTH_METICULOUS_KEYED_SHA1:
            return LUMO_AUTH_KEY_LEN;
        default:
            return 0;  // no keys for other types
    }
}

}  // namespace

std::vector<uint8_t> build_session_failure(uint32_t discriminator, uint8_t diag, uint64_t cookie) {
    lumo_session_failure rec{};
    rec.discriminator = discriminator;
    rec.diag = diag;
    rec.cookie = cookie;
    // Flags, sequence number and port ID stay 0. The length covers header and record without
    // padding, and the vector has exactly that size.
    lumo_nlmsghdr h{};
    h.nlmsg_len = LUMO_NLMSG_HDRLEN + sizeof(rec);
    h.nlmsg_type = LUMO_MSG_SESSION_FAILURE;
    std::vector<uint8_t> out(h.nlmsg_len);
    std::memcpy(out.data(), &h, sizeof(h));
    std::memcpy(out.data() + sizeof(h), &rec, sizeof(rec));
    return out;
}

int build_rx_set_session(const rx_session_params &p, std::vector<uint8_t> &out) {
    // Validation is finished before out is touched, so -EINVAL leaves its previous contents in
    // place. The bounds on latch and keys also protect the fixed arrays filled further down.
    if (p.discriminator == 0 || p.type >= LUMO_RX_SOCK_TYPES ||
        p.latch.size() > LUMO_RX_MAX_LATCH || p.keys.size() > 2) {
        return -EINVAL;
    }
    for (uint32_t d : p.latch) {
        if (d == 0) {
            return -EINVAL;
        }
    }
    // The limit depends on the authentication type: a 20-byte secret fits the SHA1 types but is
    // refused for the MD5 types, which stop at 16.
    const size_t max_len = max_secret_len(p.auth_type);
    for (const rx_key &k : p.keys) {
        if (k.secret.empty() || k.secret.size() > max_len) {
            return -EINVAL;
        }
    }

    // Zeroed first, so unused latch and key entries read as 0 and a short secret is followed by
    // zero bytes.
    lumo_rx_session_msg m{};
    m.discriminator = p.discriminator;
    m.type = p.type;
    m.flags = static_cast<uint8_t>((p.timer ? RX_SESSION_TIMER : 0) |
                                   (p.disc_timestamp ? RX_SESSION_DISC_TIMESTAMP : 0) |
                                   (p.tlv_timestamp ? RX_SESSION_TLV_TIMESTAMP : 0));
    m.detect_mult = p.detect_mult;
    m.diag = p.diag;
    for (size_t i = 0; i < p.latch.size(); ++i) {
        m.latch_discriminators[i] = p.latch[i];
    }
    m.interval = p.interval_us;
    m.auth.ifindex = p.bind_ifindex;
    m.auth.auth_type = p.auth_type;
    m.auth.ttl_check = p.ttl_check;
    for (size_t i = 0; i < p.keys.size(); ++i) {
        lumo_auth_key &key = m.auth.keys[i];
        std::memcpy(key.key, p.keys[i].secret.data(), p.keys[i].secret.size());
        key.key_id = p.keys[i].key_id;
        // Marks the entry as filled. Entries beyond p.keys.size() keep valid at 0.
        key.valid = 1;
    }
    // The finished message travels behind the fixed part of the request, with failure_len giving
    // its size. It repeats the session's discriminator and diag and carries the caller's cookie.
    const std::vector<uint8_t> failure = build_session_failure(p.discriminator, p.diag, p.cookie);
    m.failure_len = static_cast<uint32_t>(failure.size());

    // A reused buffer may still hold the keys of an earlier request, and assign() may free that
    // storage when it has to grow. The wipe has to come before it.
    wipe(out);
    out.assign(sizeof(m) + failure.size(), 0);
    std::memcpy(out.data(), &m, sizeof(m));
    std::memcpy(out.data() + sizeof(m), failure.data(), failure.size());
    // The local struct holds a copy of the secrets too. After this, out still carries them and is
    // the caller's to wipe.
    wipe({reinterpret_cast<uint8_t *>(&m), sizeof(m)});
    return 0;
}

lumo_rx_delete_session_msg make_rx_delete_session(uint32_t discriminator) {
    return lumo_rx_delete_session_msg{discriminator};
}

void wipe(std::span<uint8_t> bytes) {
    if (!bytes.empty()) {
        // A plain memset on memory that is not read again could be optimised away.
        explicit_bzero(bytes.data(), bytes.size());
    }
}

}  // namespace lumo::client
