/*
 * liblumo_bfd: BFD Control packet validation (RFC 5880 section 6.8.6), authentication
 * (RFC 5880 section 6.7) and the MD5 (RFC 1321) and SHA-1 (FIPS 180-1) digests it needs.
 *
 * A C ABI usable from C, C++ and foreign-function callers (docs/bfd-library.md shows a Python
 * caller). The engine links the same code statically.
 *
 * Every function is reentrant: no allocation, no locks, no global state apart from the raw
 * clock hook below; state lives on the caller's stack or in the records the caller passes.
 * Nothing here logs: messages go to the caller's lumo_trace_fn, which may be NULL (no messages).
 *
 * Records shared with callers are in host byte order unless marked "wire"; packet bytes are
 * always in network byte order.
 */
#ifndef LUMO_BFD_H
#define LUMO_BFD_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#define LUMO_BFD_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define LUMO_BFD_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define LUMO_BFD_API __attribute__((visibility("default")))
#define LUMO_BFD_NODISCARD __attribute__((warn_unused_result))

/* ---- BFD Control packet (RFC 5880 section 4.1) ----
 *
 *   0                   1                   2                   3
 *   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 *  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 *  |Vers |  Diag   |Sta|P|F|C|A|D|M|  Detect Mult  |    Length     |
 *  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 *  |                       My Discriminator                        |
 *  |                      Your Discriminator                       |
 *  |                    Desired Min TX Interval                    |
 *  |                   Required Min RX Interval                    |
 *  |                 Required Min Echo RX Interval                 |
 *  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 *  |   Auth Type   |   Auth Len    |  Auth Key ID  |   Reserved    |  (A set)
 *  |                        Sequence Number                        |  (types 2..5, 255)
 *  |                     Digest (16 or 20 bytes)                   |  (types 2..5)
 *  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 *
 * Length counts the whole BFD packet, authentication section included. Simple Password
 * (type 1) has no Reserved byte: the password (1..16 bytes) follows the Auth Key ID.
 */
#define LUMO_BFD_VERSION 1u
#define LUMO_BFD_HDR_LEN 24u      /* mandatory section */
#define LUMO_BFD_MIN_AUTH_LEN 28u /* header + the smallest Simple Password section */
#define LUMO_BFD_OFF_VERS_DIAG 0u /* version: top 3 bits; diagnostic: low 5 bits */
#define LUMO_BFD_OFF_FLAGS 1u     /* state: top 2 bits; P F C A D M */
#define LUMO_BFD_OFF_DETECT_MULT 2u
#define LUMO_BFD_OFF_LENGTH 3u
#define LUMO_BFD_OFF_MY_DISC 4u
#define LUMO_BFD_OFF_YOUR_DISC 8u
#define LUMO_BFD_OFF_DESIRED_MIN_TX 12u
#define LUMO_BFD_OFF_REQUIRED_MIN_RX 16u
#define LUMO_BFD_OFF_REQUIRED_MIN_ECHO_RX 20u
#define LUMO_BFD_OFF_AUTH_TYPE 24u
#define LUMO_BFD_OFF_AUTH_LEN 25u
#define LUMO_BFD_OFF_AUTH_KEY_ID 26u
#define LUMO_BFD_OFF_AUTH_PASSWORD 27u /* Simple Password */
#define LUMO_BFD_OFF_AUTH_SEQ 28u
#define LUMO_BFD_OFF_AUTH_DIGEST 32u

#define LUMO_BFD_DIAG_MASK 0x1fu
#define LUMO_BFD_STATE_SHIFT 6u
#define LUMO_BFD_STATE_MASK 0xc0u
#define LUMO_BFD_STATE_INIT_OR_UP 0x80u /* top State bit alone: Init (2) or Up (3) */
#define LUMO_BFD_FLAG_POLL 0x20u
#define LUMO_BFD_FLAG_FINAL 0x10u
#define LUMO_BFD_FLAG_CPI 0x08u
#define LUMO_BFD_FLAG_AUTH 0x04u
#define LUMO_BFD_FLAG_DEMAND 0x02u
#define LUMO_BFD_FLAG_MULTIPOINT 0x01u

#define LUMO_BFD_STATE_ADMIN_DOWN 0u
#define LUMO_BFD_STATE_DOWN 1u
#define LUMO_BFD_STATE_INIT 2u
#define LUMO_BFD_STATE_UP 3u

/* Authentication types: RFC 5880's 1..5 and this system's sequence-number-only type 255. */
#define LUMO_AUTH_NONE 0u
#define LUMO_AUTH_SIMPLE_PASSWORD 1u
#define LUMO_AUTH_KEYED_MD5 2u
#define LUMO_AUTH_METICULOUS_KEYED_MD5 3u
#define LUMO_AUTH_KEYED_SHA1 4u
#define LUMO_AUTH_METICULOUS_KEYED_SHA1 5u
#define LUMO_AUTH_SEQ_NUM_ONLY 255u

/* Auth Len of each type; Simple Password is 3 + password length (4..19). */
#define LUMO_AUTH_LEN_MD5 24u
#define LUMO_AUTH_LEN_SHA1 28u
#define LUMO_AUTH_LEN_SEQ_NUM_ONLY 8u
#define LUMO_AUTH_LEN_SIMPLE_MIN 4u
#define LUMO_AUTH_LEN_SIMPLE_MAX 19u
#define LUMO_AUTH_PASSWORD_MAX 16u

#define LUMO_MD5_DIGEST_LEN 16u
#define LUMO_SHA1_DIGEST_LEN 20u
#define LUMO_AUTH_KEY_LEN 20u

/* Reason codes of lumo_packet_valid, in the order the checks run:
 * 7, 14, 4, then with A set 1 and 5/3/6/2/13, with A clear 12, then 10, 9, 11, 8. */
#define LUMO_RFC_AUTH_TOO_SHORT 1u     /* A set, Length below 28 */
#define LUMO_RFC_SEQ_ONLY_AUTH_LEN 2u  /* A set, type 255, Auth Len not 8 */
#define LUMO_RFC_MD5_AUTH_LEN 3u       /* A set, type 2 or 3, Auth Len not 24 */
#define LUMO_RFC_LENGTH_BEYOND_DATA 4u /* Length greater than the bytes received */
#define LUMO_RFC_SIMPLE_AUTH_LEN 5u    /* A set, type 1, Auth Len outside 4..19 */
#define LUMO_RFC_SHA1_AUTH_LEN 6u      /* A set, type 4 or 5, Auth Len not 28 */
#define LUMO_RFC_TOO_SHORT 7u          /* fewer than 24 bytes received */
#define LUMO_RFC_YOUR_DISC_ZERO 8u     /* Your Discriminator 0 in state Init or Up */
#define LUMO_RFC_MULTIPOINT 9u         /* M set */
#define LUMO_RFC_DETECT_MULT_ZERO 10u  /* Detect Mult 0 */
#define LUMO_RFC_MY_DISC_ZERO 11u      /* My Discriminator 0 */
#define LUMO_RFC_LENGTH_TOO_SHORT 12u  /* A clear, Length below 24 */
#define LUMO_RFC_AUTH_TYPE 13u         /* A set, Auth Type 0 or 6..254 */
#define LUMO_RFC_VERSION 14u           /* Version not 1 */

/* TTL check bits of lumo_rx_auth (RFC 5881 section 5 GTSM; 254 for a one-hop relay). */
#define LUMO_TTL_CHECK_255 0x01u
#define LUMO_TTL_CHECK_254 0x02u

/* Trace callback: detail 0 for failures and notes, 1 for detailed notes; discriminator is the
 * local one the line concerns; text is NUL-terminated, without a newline, valid only for the
 * duration of the call. The callback decides whether to print. */
typedef void (*lumo_trace_fn)(int detail, uint32_t discriminator, const char *text);

/* ---- Records (host byte order; the agent runs on the same machine) ---- */

/* One configured key, 24 bytes.
 *
 *   0                    20       21      22        24
 *   +--------------------+--------+-------+---------+
 *   | key material (20)  | key id | valid | unused  |
 *   +--------------------+--------+-------+---------+
 *
 * Simple Password: the password, ending at its first zero byte or after 16 bytes. Keyed MD5:
 * the first 16 bytes, zero-padded. Keyed SHA1: all 20 bytes, zero-padded.
 */
struct lumo_auth_key {
    uint8_t key[LUMO_AUTH_KEY_LEN];
    uint8_t key_id; /* Auth Key ID this key answers to */
    uint8_t valid;  /* non-zero when the slot holds a key */
    uint8_t unused[2];
};
typedef struct lumo_auth_key lumo_auth_key;
LUMO_BFD_STATIC_ASSERT(sizeof(struct lumo_auth_key) == 24, "lumo_auth_key size");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_auth_key, key_id) == 20, "lumo_auth_key.key_id");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_auth_key, valid) == 21, "lumo_auth_key.valid");

/* Receive-side authentication settings of a session, 56 bytes (offset 44 of the
 * LUMO_MSG_RX_SET_SESSION payload).
 *
 *   0         4      5      6       8            32           56
 *   +---------+------+------+-------+------------+------------+
 *   | ifindex | type | ttl  | unused| keys[0]    | keys[1]    |
 *   +---------+------+------+-------+------------+------------+
 */
struct lumo_rx_auth {
    uint32_t ifindex;  /* interface the session is bound to; 0: any */
    uint8_t auth_type; /* type expected from the peer */
    uint8_t ttl_check; /* LUMO_TTL_CHECK_* bits; 0: no check */
    uint8_t unused[2];
    struct lumo_auth_key keys[2];
};
typedef struct lumo_rx_auth lumo_rx_auth;
LUMO_BFD_STATIC_ASSERT(sizeof(struct lumo_rx_auth) == 56, "lumo_rx_auth size");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_rx_auth, auth_type) == 4, "lumo_rx_auth.auth_type");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_rx_auth, ttl_check) == 5, "lumo_rx_auth.ttl_check");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_rx_auth, keys) == 8, "lumo_rx_auth.keys");

/* An authentication section in wire layout, 28 bytes (the size of the SHA1 section). Used as
 * the transmit template: keyed types carry their key in key[0..15] (MD5) or key[0..19] (SHA1);
 * Simple Password carries its section from byte 0, the password starting at byte 3.
 *
 *   0      1     2      3          4          8                    28
 *   +------+-----+------+----------+----------+--------------------+
 *   | type | len |key id| reserved | seq (BE) | key or digest (20) |
 *   +------+-----+------+----------+----------+--------------------+
 */
struct lumo_auth_section {
    uint8_t auth_type;
    uint8_t auth_len;
    uint8_t key_id;
    uint8_t reserved; /* first password byte for Simple Password */
    uint8_t seq_num[4];
    uint8_t key[LUMO_AUTH_KEY_LEN];
};
typedef struct lumo_auth_section lumo_auth_section;
LUMO_BFD_STATIC_ASSERT(sizeof(struct lumo_auth_section) == 28, "lumo_auth_section size");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_auth_section, seq_num) == 4, "section.seq_num");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_auth_section, key) == 8, "section.key");

/* Transmit-side authentication settings of a packet, 36 bytes (offset 32 of the
 * LUMO_MSG_TX_SET_PACKET payload).
 *
 *   0        4      5        8                         36
 *   +--------+------+--------+-------------------------+
 *   | unused | type | unused | lumo_auth_section (28)  |
 *   +--------+------+--------+-------------------------+
 */
struct lumo_tx_auth {
    uint32_t unused0;
    uint8_t auth_type; /* type of the outgoing packet */
    uint8_t unused1[3];
    struct lumo_auth_section section; /* template */
};
typedef struct lumo_tx_auth lumo_tx_auth;
LUMO_BFD_STATIC_ASSERT(sizeof(struct lumo_tx_auth) == 36, "lumo_tx_auth size");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_tx_auth, auth_type) == 4, "lumo_tx_auth.auth_type");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_tx_auth, section) == 8, "lumo_tx_auth.section");

/* The fixed part of the LUMO_MSG_TX_SET_PACKET payload (after the 16-byte netlink header),
 * 72 bytes; data_len bytes of packet data follow it (lumo_tx_set_packet_data()).
 *
 *   0     4       8      10     12      16     20      24      28   29   30  32       68   72
 *   +-----+-------+------+------+-------+------+-------+-------+----+----+---+--------+----+--
 *   |disc |ifindex|sock  |jitter|period |ip    |bfd    |latch  |ltch|flgs|   |tx_auth |data|
 *   |     |       |type  |mode  |(us)   |offset|offset |period |st. |    |   | (36)   |len | ...
 *   +-----+-------+------+------+-------+------+-------+-------+----+----+---+--------+----+--
 */
struct lumo_tx_set_packet_msg {
    uint32_t discriminator;   /* 0 is refused */
    uint32_t ifindex;         /* outgoing interface; 0: none */
    uint16_t sock_type;       /* 0: IP-level raw socket, 1: link-level; others refused */
    uint16_t jitter_mode;     /* 0 none, 1 RFC 5880 jitter, 2 jitter for Detect Mult 1 */
    uint32_t period_us;       /* 0 is refused */
    uint32_t ip_offset;       /* of the IP header in the data */
    uint32_t bfd_offset;      /* of the BFD header in the data */
    uint32_t latch_period_us; /* Desired Min TX Interval once a diagnostic is latched */
    uint8_t latch_state;      /* BFD State once a diagnostic is latched */
    uint8_t flags;            /* LUMO_TX_FLAG_* */
    uint8_t unused[2];
    struct lumo_tx_auth auth;
    uint32_t data_len; /* bytes of packet data after this record */
};
typedef struct lumo_tx_set_packet_msg lumo_tx_set_packet_msg;
#define LUMO_TX_FLAG_OOB 0x01u          /* send once at once, out of band */
#define LUMO_TX_FLAG_STAMP_HEADER 0x02u /* transmit timestamp at offset 4 of the BFD header */
#define LUMO_TX_FLAG_STAMP_TLV 0x04u    /* transmit timestamp in the element of type 0x81 */
LUMO_BFD_STATIC_ASSERT(sizeof(struct lumo_tx_set_packet_msg) == 72, "tx_set_packet size");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_tx_set_packet_msg, sock_type) == 8, "sock_type");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_tx_set_packet_msg, period_us) == 12, "period_us");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_tx_set_packet_msg, bfd_offset) == 20, "bfd_offset");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_tx_set_packet_msg, latch_state) == 28, "latch_st");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_tx_set_packet_msg, flags) == 29, "flags");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_tx_set_packet_msg, auth) == 32, "auth");
LUMO_BFD_STATIC_ASSERT(offsetof(struct lumo_tx_set_packet_msg, data_len) == 68, "data_len");

static inline const uint8_t *lumo_tx_set_packet_data(const struct lumo_tx_set_packet_msg *msg) {
    return (const uint8_t *)msg + sizeof(*msg);
}

/* ---- Packet validation ---- */

/* RFC 5880 section 6.8.6 reception checks on the len bytes received at pkt (the UDP payload).
 * True when the packet passes; otherwise *reason gets one LUMO_RFC_* code. Only reads the
 * packet, and never beyond len bytes. */
LUMO_BFD_API LUMO_BFD_NODISCARD bool lumo_packet_valid(const uint8_t *pkt, size_t len,
                                                       uint32_t *reason);

/* A LUMO_RFC_* reason as a short phrase ("Detect Mult 0"); "unknown reason" for another value.
 * The string is static. */
LUMO_BFD_API LUMO_BFD_NODISCARD const char *lumo_packet_reason_text(uint32_t reason);

/* Checks a LUMO_MSG_TX_SET_PACKET payload before installation: 0 when the packet may be
 * installed, -EINVAL or -EAFNOSUPPORT otherwise, with a message (detail 0, the payload's
 * discriminator) for most refusals. The caller guarantees that data_len bytes of data follow
 * the record. An accepted packet holds its BFD header, its authentication section and Length
 * bytes from the BFD header inside the data, so lumo_auth_process stays within it. */
LUMO_BFD_API LUMO_BFD_NODISCARD int lumo_tx_set_packet_valid(
    const struct lumo_tx_set_packet_msg *payload, lumo_trace_fn trace);

/* Length of the authentication section of a type, 0 for a type without one. For Simple
 * Password: 3 + the password length (up to its first zero byte, at most 16) of, respectively,
 * a password string, a section template (0 when its Auth Len is outside 4..19) or a key. */
LUMO_BFD_API LUMO_BFD_NODISCARD uint32_t lumo_auth_header_len(uint8_t auth_type,
                                                              const char *password);
LUMO_BFD_API LUMO_BFD_NODISCARD int lumo_auth_header_len_hdr(
    uint8_t auth_type, const struct lumo_auth_section *section);
/* The same for a caller that passes the key record by value (ctypes). */
LUMO_BFD_API LUMO_BFD_NODISCARD int lumo_auth_header_len_for_python(uint8_t auth_type,
                                                                    struct lumo_auth_key key);

/* Predicates on an authentication type; only its low 8 bits count. */
LUMO_BFD_API LUMO_BFD_NODISCARD bool lumo_is_simple_auth(uint32_t auth_type);   /* 1 */
LUMO_BFD_API LUMO_BFD_NODISCARD bool lumo_is_md5_auth(uint32_t auth_type);      /* 2, 3 */
LUMO_BFD_API LUMO_BFD_NODISCARD bool lumo_is_sha1_auth(uint32_t auth_type);     /* 4, 5 */
LUMO_BFD_API LUMO_BFD_NODISCARD bool lumo_auth_has_seq_num(uint32_t auth_type); /* 2..5, 255 */
LUMO_BFD_API LUMO_BFD_NODISCARD bool lumo_auth_is_keyed(uint32_t auth_type);    /* 2, 4 */

/* ---- Authentication ---- */

/* Transmit side: writes the Sequence Number and the digest of the outgoing packet whose BFD
 * header is at data + bfd_offset. Keyed MD5/SHA1 (2, 4) carry the seconds of the raw monotonic
 * clock; the meticulous types (3, 5) and type 255 carry *auth_seq, which is then advanced. The
 * digest covers Length bytes from the BFD header with the template's key in the digest field.
 * Types without a sequence number are left alone. The packet must have been accepted by
 * lumo_tx_set_packet_valid. The caller serialises calls for one packet (its lock). */
LUMO_BFD_API void lumo_auth_process(uint8_t *data, uint32_t bfd_offset, uint8_t auth_type,
                                    uint32_t *auth_seq, const struct lumo_auth_section *tmpl,
                                    lumo_trace_fn trace);

/* Receive side: true when the len bytes received at pkt (the BFD header) are authentic for a
 * session with these settings. Checks the A bit against auth->auth_type, the TTL or hop limit
 * of the IP header at ip_hdr (NULL: none; it must hold a whole IPv4 or IPv6 header) when
 * asked, the arrival interface, then the secret (secret_valid). *short_count counts
 * authenticated packets too short for their section, *mismatch_count packets of another
 * authentication type (either may be NULL). *auth_seq is the last accepted Sequence Number,
 * 0 while none is known; window bounds the meticulous types. The packet is changed during
 * digest verification and holds its received bytes again when this returns. */
LUMO_BFD_API LUMO_BFD_NODISCARD bool lumo_auth_valid(uint8_t *pkt, const struct lumo_rx_auth *auth,
                                                     const struct lumo_auth_key keys[2],
                                                     uint32_t *auth_seq, uint64_t *short_count,
                                                     uint64_t *mismatch_count, uint8_t window,
                                                     const uint8_t *ip_hdr, uint32_t ifindex,
                                                     size_t len, lumo_trace_fn trace);

/* Library entry points to secret_valid, with and without sequence state. */
LUMO_BFD_API LUMO_BFD_NODISCARD bool lumo_secret_valid(uint8_t *pkt,
                                                       const struct lumo_auth_key keys[2],
                                                       uint8_t window, uint32_t *auth_seq,
                                                       lumo_trace_fn trace);
LUMO_BFD_API LUMO_BFD_NODISCARD bool lumo_bfd_secret_valid(uint8_t *pkt,
                                                           const struct lumo_auth_key keys[2],
                                                           lumo_trace_fn trace);

/* The raw monotonic clock (nanoseconds, not subject to time adjustments) that keyed transmit
 * Sequence Numbers are taken from. By default the library reads CLOCK_MONOTONIC_RAW; the engine
 * installs its platform clock at start so that virtual time drives it in tests. NULL restores
 * the default. Set it before packets are sent; the setting is read atomically. */
typedef uint64_t (*lumo_raw_clock_fn)(void);
LUMO_BFD_API void lumo_bfd_set_raw_clock(lumo_raw_clock_fn clock_ns);

/* ---- Digests ---- */

/* MD5 (RFC 1321). lumo_md5_cksum absorbs len bytes from state (4 words; NULL: the RFC 1321
 * initial values), the bit count taken from total_len (the whole message, of which data is the
 * tail), and writes the 16-byte digest to out, which may lie inside the input. */
LUMO_BFD_API void lumo_md5_cksum(const uint8_t *data, uint32_t len, uint32_t total_len,
                                 uint8_t out[LUMO_MD5_DIGEST_LEN], const uint32_t *state);

/* SHA-1 (FIPS 180-1), streaming. */
struct lumo_sha1_ctx {
    uint32_t state[5];  /* H0..H4, host order */
    uint64_t bit_count; /* message bits absorbed so far */
    uint8_t block[64];  /* the block being filled */
    uint8_t fill;       /* bytes in block, always below 64 */
};
typedef struct lumo_sha1_ctx lumo_sha1_ctx;

LUMO_BFD_API void lumo_sha1_init(struct lumo_sha1_ctx *ctx);
LUMO_BFD_API void lumo_sha1_loop(struct lumo_sha1_ctx *ctx, const uint8_t *data, uint32_t len);
LUMO_BFD_API void lumo_sha1_pad(struct lumo_sha1_ctx *ctx);
LUMO_BFD_API void lumo_sha1_step(struct lumo_sha1_ctx *ctx);
LUMO_BFD_API void lumo_sha1_result(struct lumo_sha1_ctx *ctx, uint8_t out[LUMO_SHA1_DIGEST_LEN]);
/* One-shot SHA-1 of len bytes into out, which may lie inside the input. */
LUMO_BFD_API void lumo_sha1_cksum(const uint8_t *data, uint32_t len,
                                  uint8_t out[LUMO_SHA1_DIGEST_LEN]);

#ifdef LUMO_BFD_INTERNAL
/* ---- The engine's own entry points ----
 *
 * Linked statically into lumod, the tests and the benchmarks; liblumo_bfd.so does not export
 * them (its callers have lumo_secret_valid, lumo_md5_cksum and lumo_sha1_cksum). */

/* The secret of an authenticated packet: key by Auth Key ID, then the password, or the
 * sequence window and the digest. auth_seq NULL: no window test and no update. The packet
 * must hold Length bytes (byte 3); a packet whose section does not fit in Length fails. */
LUMO_BFD_NODISCARD bool secret_valid(uint8_t *pkt, const struct lumo_auth_key keys[2],
                                     uint8_t window, uint32_t *auth_seq, lumo_trace_fn trace);

/* The sequence window: true when the packet's Sequence Number may follow stored (0: none
 * known). Keyed types: not below stored. Meticulous types: above stored by 1..window, counted
 * modulo 2^32. Does not store anything; the caller stores once the digest has matched. */
LUMO_BFD_NODISCARD bool check_and_set_auth_seq_num(const uint8_t *pkt, uint32_t stored,
                                                   uint8_t window, lumo_trace_fn trace);

/* Traces "Rx seqnum %u" for a received packet of a sequence-number type. */
void maybe_log_seqnum(uint32_t discriminator, size_t len, const uint8_t *pkt, lumo_trace_fn trace);

/* MD5 into state: absorbs len bytes and finishes the digest, the bit count taken from
 * total_len. The input is only read. */
void md5_cksum_block(const uint8_t *data, uint32_t len, uint32_t total_len, uint32_t state[4]);

/* One-shot SHA-1, as lumo_sha1_cksum. */
void sha1_cksum(const uint8_t *data, uint32_t len, uint8_t out[LUMO_SHA1_DIGEST_LEN]);
#endif /* LUMO_BFD_INTERNAL */

#ifdef __cplusplus
}
#endif

#endif /* LUMO_BFD_H */
