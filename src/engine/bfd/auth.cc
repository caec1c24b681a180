// BFD authentication (RFC 5880 section 6.7) on both sides.
//
// Transmit: lumo_auth_process writes the Sequence Number and the digest into a packet that
// lumo_tx_set_packet_valid has accepted, under the transmit packet's lock.
//
// Receive: lumo_auth_valid checks a packet that lumo_packet_valid has accepted and that matched
// a session, under the session's lock: A bit against the session's type, TTL or hop limit,
// arrival interface, then secret_valid (key by Auth Key ID, password, or sequence window and
// digest). Digests are verified in place: the received digest is kept on the stack, the key
// is put in its place, the digest is computed over the packet into the same field, and the
// received bytes are put back, whatever the outcome, so the caller's buffer is never left
// holding key material or a computed digest.
//
// No allocation, no locks; messages are formatted into stack buffers and handed to the
// caller's trace function, which applies the debug levels.

#include <ctime>

#include <atomic>
#include <cstring>

#include "engine/bfd/trace.h"
#include "engine/bfd/wire.h"
#include "lumo/bfd.h"

using lumo::bfd::auth_bit;
using lumo::bfd::auth_section_fits;
using lumo::bfd::bfd_trace;
using lumo::bfd::get_be32;
using lumo::bfd::put_be32;

namespace {

constexpr size_t SECRET_MSG_LEN = 200;
constexpr size_t AUTH_MSG_LEN = 100;
constexpr size_t TX_SEQ_MSG_LEN = 25;

constexpr uint8_t IP_VERSION_4 = 4;
constexpr size_t IPV4_TTL_OFFSET = 8;
constexpr size_t IPV6_HOP_LIMIT_OFFSET = 7;

// The library stands alone (it is also a shared library with a C ABI), so by default it reads
// CLOCK_MONOTONIC_RAW itself. The engine, which must not call POSIX clocks directly, installs
// the platform's raw clock through lumo_bfd_set_raw_clock at start; the sim backend's virtual
// time then drives keyed transmit Sequence Numbers.
uint64_t default_raw_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::atomic<lumo_raw_clock_fn> raw_clock{default_raw_clock_ns};

// Compares without an early exit, so the time taken does not tell how many bytes matched.
bool equal_secret(const uint8_t *a, const uint8_t *b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; i++) {
        diff |= a[i] ^ b[i];
    }
    return diff == 0;
}

// Key material of the digest types goes into the digest field, the digest over the packet's
// Length bytes comes out in the same field.
void put_digest(uint8_t *pkt, uint8_t auth_type, const uint8_t *key) {
    uint8_t *digest = pkt + LUMO_BFD_OFF_AUTH_DIGEST;
    const uint32_t length = pkt[LUMO_BFD_OFF_LENGTH];
    if (lumo_is_md5_auth(auth_type)) {
        std::memcpy(digest, key, LUMO_MD5_DIGEST_LEN);
        lumo_md5_cksum(pkt, length, length, digest, nullptr);
    } else {
        std::memcpy(digest, key, LUMO_SHA1_DIGEST_LEN);
        sha1_cksum(pkt, length, digest);
    }
}

// The first valid key whose Auth Key ID is the packet's; keys[0] wins a tie.
const lumo_auth_key *select_key(const lumo_auth_key keys[2], uint8_t key_id) {
    for (int i = 0; i < 2; i++) {
        if (keys[i].valid != 0 && keys[i].key_id == key_id) {
            return &keys[i];
        }
    }
    return nullptr;
}

}  // namespace

void lumo_bfd_set_raw_clock(lumo_raw_clock_fn clock_ns) {
    raw_clock.store(clock_ns != nullptr ? clock_ns : default_raw_clock_ns,
                    std::memory_order_relaxed);
}

void lumo_auth_process(uint8_t *data, uint32_t bfd_offset, uint8_t auth_type, uint32_t *auth_seq,
                       const lumo_auth_section *tmpl, lumo_trace_fn trace) {
    if (!lumo_auth_has_seq_num(auth_type)) {
        return;
    }
    uint8_t *pkt = data + bfd_offset;
    uint32_t seq = 0;
    if (lumo_auth_is_keyed(auth_type)) {
        seq = static_cast<uint32_t>(raw_clock.load(std::memory_order_relaxed)() / 1000000000u);
    } else if (auth_seq != nullptr) {
        seq = (*auth_seq)++;
    }
    put_be32(pkt + LUMO_BFD_OFF_AUTH_SEQ, seq);
    if (auth_type != LUMO_AUTH_SEQ_NUM_ONLY) {
        put_digest(pkt, auth_type, tmpl->key);
    }
    char msg[TX_SEQ_MSG_LEN];
    bfd_trace(trace, 0, get_be32(pkt + LUMO_BFD_OFF_MY_DISC), msg, sizeof msg, "Tx seqnum %u", seq);
}

bool check_and_set_auth_seq_num(const uint8_t *pkt, uint32_t stored, uint8_t window,
                                lumo_trace_fn trace) {
    if (stored == 0) {
        return true;
    }
    const uint32_t received = get_be32(pkt + LUMO_BFD_OFF_AUTH_SEQ);
    const uint32_t disc = get_be32(pkt + LUMO_BFD_OFF_YOUR_DISC);
    char msg[SECRET_MSG_LEN];
    if (lumo_auth_is_keyed(pkt[LUMO_BFD_OFF_AUTH_TYPE])) {
        if (received >= stored) {
            return true;
        }
        bfd_trace(trace, 0, disc, msg, sizeof msg, "seqnum failed received %u expected >= %u",
                  received, stored);
        return false;
    }
    // Meticulous types: 1..window above the stored number, in the circular number space of
    // RFC 5880 section 6.7.3, so that a session survives its peer's counter wrapping.
    const uint32_t bound = stored + window;
    const uint32_t ahead = received - stored;
    if (ahead >= 1 && ahead <= window) {
        return true;
    }
    bfd_trace(trace, 0, disc, msg, sizeof msg, "seqnum failed received %u expected > %u and <= %u",
              received, stored, bound);
    return false;
}

bool secret_valid(uint8_t *pkt, const lumo_auth_key keys[2], uint8_t window, uint32_t *auth_seq,
                  lumo_trace_fn trace) {
    const uint32_t disc = get_be32(pkt + LUMO_BFD_OFF_YOUR_DISC);
    char msg[SECRET_MSG_LEN];
    // Nothing of the section beyond Length is read or written.
    if (!auth_section_fits(pkt)) {
        bfd_trace(trace, 0, disc, msg, sizeof msg,
                  "Rx: authFailure due to auth set and the presence of a short auth header");
        return false;
    }
    const uint8_t key_id = pkt[LUMO_BFD_OFF_AUTH_KEY_ID];
    const lumo_auth_key *key = select_key(keys, key_id);
    if (key == nullptr) {
        bfd_trace(trace, 0, disc, msg, sizeof msg, "key id not found %u", key_id);
        return false;
    }

    const uint8_t auth_type = pkt[LUMO_BFD_OFF_AUTH_TYPE];
    const uint8_t auth_len = pkt[LUMO_BFD_OFF_AUTH_LEN];
    if (auth_type == LUMO_AUTH_SIMPLE_PASSWORD) {
        uint32_t n = 0;
        while (n < LUMO_AUTH_PASSWORD_MAX && key->key[n] != 0) {
            n++;
        }
        const uint32_t expected = n + sizeof(lumo::bfd::bfd_auth_password);
        if (auth_len != expected) {
            bfd_trace(trace, 0, disc, msg, sizeof msg, "%s %u; received %u",
                      "Rx: authFailure due to auth header length mismatch; expected;", expected,
                      auth_len);
            return false;
        }
        // An empty password (RFC 5880 requires 1..16 bytes) authenticates nothing.
        return n > 0 && equal_secret(pkt + LUMO_BFD_OFF_AUTH_PASSWORD, key->key, n);
    }
    if (!lumo_is_md5_auth(auth_type) && !lumo_is_sha1_auth(auth_type)) {
        return false;
    }

    if (auth_seq != nullptr && !check_and_set_auth_seq_num(pkt, *auth_seq, window, trace)) {
        return false;
    }
    const size_t digest_len =
        lumo_is_md5_auth(auth_type) ? LUMO_MD5_DIGEST_LEN : LUMO_SHA1_DIGEST_LEN;
    uint8_t *digest = pkt + LUMO_BFD_OFF_AUTH_DIGEST;
    uint8_t received[LUMO_SHA1_DIGEST_LEN];
    std::memcpy(received, digest, digest_len);
    put_digest(pkt, auth_type, key->key);
    const bool match = equal_secret(digest, received, digest_len);
    std::memcpy(digest, received, digest_len);
    if (!match) {
        return false;
    }
    if (auth_seq != nullptr) {
        *auth_seq = get_be32(pkt + LUMO_BFD_OFF_AUTH_SEQ);
    }
    return true;
}

bool lumo_secret_valid(uint8_t *pkt, const lumo_auth_key keys[2], uint8_t window,
                       uint32_t *auth_seq, lumo_trace_fn trace) {
    return secret_valid(pkt, keys, window, auth_seq, trace);
}

bool lumo_bfd_secret_valid(uint8_t *pkt, const lumo_auth_key keys[2], lumo_trace_fn trace) {
    return secret_valid(pkt, keys, 0, nullptr, trace);
}

void maybe_log_seqnum(uint32_t discriminator, size_t len, const uint8_t *pkt, lumo_trace_fn trace) {
    if (len < LUMO_BFD_OFF_AUTH_SEQ + 4 || !lumo_auth_has_seq_num(pkt[LUMO_BFD_OFF_AUTH_TYPE])) {
        return;
    }
    char msg[AUTH_MSG_LEN];
    bfd_trace(trace, 0, discriminator, msg, sizeof msg, "Rx seqnum %u",
              get_be32(pkt + LUMO_BFD_OFF_AUTH_SEQ));
}

bool lumo_auth_valid(uint8_t *pkt, const lumo_rx_auth *auth, const lumo_auth_key keys[2],
                     uint32_t *auth_seq, uint64_t *short_count, uint64_t *mismatch_count,
                     uint8_t window, const uint8_t *ip_hdr, uint32_t ifindex, size_t len,
                     lumo_trace_fn trace) {
    // lumo_packet_valid has refused shorter datagrams; a direct caller gets the same guard.
    if (len < LUMO_BFD_HDR_LEN) {
        return false;
    }
    const uint32_t disc = get_be32(pkt + LUMO_BFD_OFF_YOUR_DISC);
    char msg[AUTH_MSG_LEN];

    const bool auth_set = auth_bit(pkt);
    if (auth_set) {
        // Also refuses a section that does not fit in Length, or a Length beyond the bytes
        // received, before any byte of the section is touched.
        if (pkt[LUMO_BFD_OFF_LENGTH] > len || !auth_section_fits(pkt)) {
            if (short_count != nullptr) {
                (*short_count)++;
            }
            bfd_trace(trace, 0, disc, msg, sizeof msg,
                      "Rx: authFailure due to auth set and the presence of a short auth header");
            return false;
        }
        if (pkt[LUMO_BFD_OFF_AUTH_TYPE] != auth->auth_type) {
            if (mismatch_count != nullptr) {
                (*mismatch_count)++;
            }
            return false;
        }
    } else if (auth->auth_type != LUMO_AUTH_NONE && auth->auth_type != LUMO_AUTH_SEQ_NUM_ONLY) {
        return false;
    }

    // RFC 5881 section 5 / RFC 5082: the sender's TTL or hop limit.
    if (auth->ttl_check != 0) {
        if (ip_hdr == nullptr) {
            return false;
        }
        uint8_t ttl;
        if ((ip_hdr[0] >> 4) == IP_VERSION_4) {
            ttl = ip_hdr[IPV4_TTL_OFFSET];
            bfd_trace(trace, 1, disc, msg, sizeof msg, "ip ttl %u", ttl);
        } else {
            ttl = ip_hdr[IPV6_HOP_LIMIT_OFFSET];
            bfd_trace(trace, 1, disc, msg, sizeof msg, "ipv6 ttl %u", ttl);
        }
        if ((auth->ttl_check & LUMO_TTL_CHECK_255) != 0 && ttl != 255) {
            return false;
        }
        if ((auth->ttl_check & LUMO_TTL_CHECK_254) != 0 && ttl != 254) {
            return false;
        }
    }

    if (auth->ifindex != 0 && auth->ifindex != ifindex) {
        bfd_trace(trace, 0, disc, msg, sizeof msg, "auth ifindex %u skb ifindex %u", auth->ifindex,
                  ifindex);
        return false;
    }

    maybe_log_seqnum(disc, len, pkt, trace);
    if (!auth_set) {
        return true;
    }
    return secret_valid(pkt, keys, window, auth_seq, trace);
}
