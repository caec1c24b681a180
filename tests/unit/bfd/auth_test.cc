// Authentication on both sides: transmit Sequence Numbers and digests, and the receive checks
// (A bit, TTL, interface, key selection, password, sequence window, digest). Received packets
// of the digest types are signed by OpenSSL, so the engine's digests are checked against an
// independent implementation on every path.

#include <gtest/gtest.h>

#include <cstdint>

#include "bfd/bfd_test_util.h"
#include "lumo/bfd.h"

namespace lumo::bfd::test {
namespace {

const std::string KEY = "0123456789abcdefghij";  // 20 bytes: all of SHA1's, MD5 uses 16
const std::string OTHER_KEY = "zyxwvutsrqponmlkjihg";
constexpr uint8_t KEY_ID = 1;
// An IPv4 header without options (20 bytes) plus a UDP header (8). It is the offset at which the
// BFD packet starts in transmit data; receive buffers start at the BFD header itself.
constexpr uint32_t IP_UDP_LEN = 28;
constexpr uint64_t NS_PER_S = 1000000000;

// Read through fake_clock() whenever a keyed type is sent. SetUp installs the function but does
// not reset this value, so a test that sends type 2 or 4 sets it first.
uint64_t fake_clock_ns;
uint64_t fake_clock() {
    return fake_clock_ns;
}

// traced() is one log shared by all tests, filled by capture_trace. SetUp empties it once per
// test, so loops that check messages case by case clear it again themselves.
class AuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        traced().clear();
        lumo_bfd_set_raw_clock(fake_clock);
    }
    // Takes the fake clock out again, so that later tests outside this fixture do not run on a
    // frozen time.
    void TearDown() override { lumo_bfd_set_raw_clock(nullptr); }
};

// ---- Transmit ----

// Transmit data: IPv4 and UDP headers (zero), then a BFD packet with the section of a type.
bytes tx_data(uint8_t type) {
    bytes section;
    if (type == LUMO_AUTH_SIMPLE_PASSWORD) {
        section = simple_section(KEY_ID, "pw");
    } else if (lumo_auth_has_seq_num(type)) {
        // The number 0 is a placeholder which lumo_auth_process overwrites from the clock or the
        // counter.
        section = seq_section(type, KEY_ID, 0);
    }
    // The header bytes get a recognisable fill. Tests compare the whole buffer, so a write in
    // front of the BFD packet shows up as a difference.
    bytes data(IP_UDP_LEN, 0xee);
    const bytes pkt = make_packet({}, section);
    data.insert(data.end(), pkt.begin(), pkt.end());
    return data;
}

// Carries just the type and the key. The Key ID on the wire is the one tx_data put in the section.
lumo_auth_section tx_template(uint8_t type, const std::string &key) {
    lumo_auth_section t{};
    t.auth_type = type;
    // A key longer than the field is cut to fit; a shorter one leaves the zeros from the
    // initialisation behind it.
    std::copy_n(key.begin(), std::min(key.size(), sizeof t.key), t.key);
    return t;
}

// Runs lumo_auth_process on an exact copy of data.
bytes transmit(const bytes &data, uint8_t type, uint32_t *counter, const std::string &key = KEY) {
    const lumo_auth_section t = tx_template(type, key);
    exact_buffer buf(data);
    // The counter is read and advanced in place, so the caller can pass the same one again to
    // continue a sequence.
    lumo_auth_process(buf.data.get(), IP_UDP_LEN, type, counter, &t, capture_trace);
    return buf.contents();
}

TEST_F(AuthTest, TransmitByType) {
    struct {
        uint8_t type;
        // Keyed types (2 and 4) take the clock's seconds; the meticulous types (3 and 5) and 255
        // take the counter. Type 255 carries a number but no digest.
        bool from_clock;  // else from the counter
        bool digest;
    } cases[] = {
        {2, true, true}, {3, false, true}, {4, true, true}, {5, false, true}, {255, false, false}};
    // 1000.5 seconds: the fraction has to be dropped, giving 1000. Rounding up would give 1001 and
    // fail.
    fake_clock_ns = 1000 * NS_PER_S + NS_PER_S / 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        traced().clear();
        // The counter holds the next number to send: 41 goes out and 42 is left behind. A clock
        // type must leave it at 41.
        uint32_t counter = 41;
        const bytes before = tx_data(c.type);
        const bytes after = transmit(before, c.type, &counter);
        const uint8_t *pkt = &after[IP_UDP_LEN];

        const uint32_t seq = get_be32(pkt + LUMO_BFD_OFF_AUTH_SEQ);
        EXPECT_EQ(seq, c.from_clock ? 1000u : 41u);
        EXPECT_EQ(counter, c.from_clock ? 41u : 42u);

        // Expected bytes: the sender's own computation with OpenSSL.
        bytes expected = before;
        // The number goes in before signing because the digest covers it.
        put_be32(&expected[IP_UDP_LEN + LUMO_BFD_OFF_AUTH_SEQ], seq);
        if (c.digest) {
            // Signed as a separate copy without the IP and UDP headers, since the digest covers
            // the BFD packet alone.
            bytes bfd(expected.begin() + IP_UDP_LEN, expected.end());
            sign_packet(bfd, reinterpret_cast<const uint8_t *>(KEY.data()));
            std::copy(bfd.begin(), bfd.end(), expected.begin() + IP_UDP_LEN);
        }
        EXPECT_EQ(after, expected);

        // ASSERT stops the test here if the log is empty, because the next lines index its first
        // entry.
        ASSERT_EQ(traced().size(), 1u);
        EXPECT_EQ(traced()[0].text, "Tx seqnum " + std::to_string(seq));
        EXPECT_EQ(traced()[0].detail, 0);
        // A sent packet is traced under My Discriminator, a received one under Your Discriminator.
        // Both are the local session's own number.
        EXPECT_EQ(traced()[0].discriminator, bfd_fields{}.my_disc);
    }
}

// Covers no authentication, Simple Password and two unassigned types. The bytes, the counter and
// the trace log must all stay as they were.
TEST_F(AuthTest, TransmitLeavesTypesWithoutSequenceNumberAlone) {
    for (uint8_t type : {0, 1, 6, 254}) {
        SCOPED_TRACE(type);
        uint32_t counter = 7;
        const bytes data = tx_data(type);
        EXPECT_EQ(transmit(data, type, &counter), data);
        EXPECT_EQ(counter, 7u);
    }
    EXPECT_TRUE(traced().empty());
}

TEST_F(AuthTest, KeyedSequenceNumberIsTheRawClockSeconds) {
    uint32_t counter = 0;
    const bytes data = tx_data(LUMO_AUTH_KEYED_MD5);
    fake_clock_ns = 5000 * NS_PER_S + 1;
    const bytes first = transmit(data, LUMO_AUTH_KEYED_MD5, &counter);
    // The last nanosecond of the same second, against the first nanosecond above: the two packets
    // must match byte for byte.
    fake_clock_ns = 5000 * NS_PER_S + NS_PER_S - 1;
    const bytes second = transmit(data, LUMO_AUTH_KEYED_MD5, &counter);
    EXPECT_EQ(first, second) << "same second, same Sequence Number and digest";
    EXPECT_EQ(get_be32(&first[IP_UDP_LEN + LUMO_BFD_OFF_AUTH_SEQ]), 5000u);
    EXPECT_EQ(counter, 0u);

    // 2^32 + 5 seconds is about 4.3e18 ns, which still fits in 64 bits. The seconds no longer fit
    // the 32-bit field, so 5 remains after truncation.
    fake_clock_ns = ((uint64_t{1} << 32) + 5) * NS_PER_S;
    const bytes wrapped = transmit(tx_data(LUMO_AUTH_KEYED_SHA1), LUMO_AUTH_KEYED_SHA1, &counter);
    EXPECT_EQ(get_be32(&wrapped[IP_UDP_LEN + LUMO_BFD_OFF_AUTH_SEQ]), 5u) << "low 32 bits";
}

TEST_F(AuthTest, DefaultClockIsTheRawMonotonicClock) {
    // Undoes the fake clock that SetUp has just installed.
    lumo_bfd_set_raw_clock(nullptr);
    timespec now{};
    // Read before transmitting, so it is a lower bound for the number sent. The upper bound allows
    // one second more in case a second boundary passes between the two readings.
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    uint32_t counter = 0;
    const bytes sent = transmit(tx_data(LUMO_AUTH_KEYED_SHA1), LUMO_AUTH_KEYED_SHA1, &counter);
    const uint32_t seq = get_be32(&sent[IP_UDP_LEN + LUMO_BFD_OFF_AUTH_SEQ]);
    EXPECT_GE(seq, static_cast<uint32_t>(now.tv_sec));
    EXPECT_LE(seq, static_cast<uint32_t>(now.tv_sec) + 1);
}

TEST_F(AuthTest, CountedSequenceNumbersContinueAcrossTypesAndWrap) {
    uint32_t counter = 0;
    std::vector<uint32_t> sent;
    // Types 3, 5 and 255 draw on the same counter, so a change of type neither restarts nor skips
    // a number. Types 2 and 4 are absent because they do not touch it.
    for (uint8_t type : {3, 3, 3, 5, 255}) {
        const bytes out = transmit(tx_data(type), type, &counter);
        sent.push_back(get_be32(&out[IP_UDP_LEN + LUMO_BFD_OFF_AUTH_SEQ]));
    }
    EXPECT_EQ(sent, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(counter, 5u);

    // The largest number is itself sent; the increment after it wraps to 0.
    counter = 0xffffffff;
    const bytes out = transmit(tx_data(5), 5, &counter);
    EXPECT_EQ(get_be32(&out[IP_UDP_LEN + LUMO_BFD_OFF_AUTH_SEQ]), 0xffffffffu);
    EXPECT_EQ(counter, 0u);
}

// ---- Receive ----

// One session's authentication settings and state, and the call the receive path makes.
struct session {
    lumo_rx_auth auth{};
    // The last accepted number. 0 stands for none, in which case the next number is not tested
    // against a window.
    uint32_t seq = 0;
    // Counts packets whose authentication section does not fit in Length or in the bytes received.
    uint64_t short_count = 0;
    // Counts packets whose section has a type other than the session's.
    uint64_t mismatch_count = 0;
    // How far above the stored number a meticulous packet may be: with 100 stored, 101 to 103
    // pass. Keyed types have no upper bound.
    uint8_t window = 3;

    explicit session(uint8_t type, lumo_auth_key k0 = make_key(KEY_ID, KEY),
                     lumo_auth_key k1 = {}) {
        auth.auth_type = type;
        auth.keys[0] = k0;
        auth.keys[1] = k1;
    }

    // Checks an exact copy of pkt (len bytes of it, all by default) and copies the bytes back,
    // so that the caller sees what the check left in the buffer.
    bool check(bytes &pkt, const uint8_t *ip_hdr = nullptr, uint32_t ifindex = 0) {
        exact_buffer buf(pkt);
        // The stored number and both counters are passed by address, so consecutive checks on one
        // session build on each other as they would for a stream of packets.
        const bool ok =
            lumo_auth_valid(buf.data.get(), &auth, auth.keys, &seq, &short_count, &mismatch_count,
                            window, ip_hdr, ifindex, buf.size, capture_trace);
        pkt = buf.contents();
        return ok;
    }
};

bytes signed_packet(uint8_t type, uint32_t seq, const std::string &key = KEY,
                    uint8_t key_id = KEY_ID) {
    // Key ID and Sequence Number are in place before signing, because the digest covers the entire
    // packet.
    bytes pkt = make_packet({}, seq_section(type, key_id, seq));
    // Zero-filled, so a key shorter than the field is signed with trailing zeros.
    uint8_t k[LUMO_AUTH_KEY_LEN] = {};
    std::copy_n(key.begin(), std::min(key.size(), sizeof k), k);
    sign_packet(pkt, k);
    return pkt;
}

// Keyed and Meticulous Keyed MD5 (2, 3), then Keyed and Meticulous Keyed SHA1 (4, 5).
constexpr uint8_t DIGEST_TYPES[] = {2, 3, 4, 5};

TEST_F(AuthTest, AcceptsSignedPacketsAndRestoresTheirBytes) {
    for (uint8_t type : DIGEST_TYPES) {
        SCOPED_TRACE(type);
        traced().clear();
        session s(type);
        // A new session has no number stored, so 100 passes for the meticulous types too, although
        // the window is 3.
        bytes pkt = signed_packet(type, 100);
        const bytes received = pkt;
        EXPECT_TRUE(s.check(pkt));
        // The digest is computed with the key in the digest field, so the received digest has to
        // be put back before the check returns.
        EXPECT_EQ(pkt, received);
        EXPECT_EQ(s.seq, 100u);
        EXPECT_EQ(traced_texts(), std::vector<std::string>{"Rx seqnum 100"});
        EXPECT_EQ(traced()[0].discriminator, bfd_fields{}.your_disc);
    }
}

TEST_F(AuthTest, WrongDigestIsRefusedAndChangesNothing) {
    for (uint8_t type : DIGEST_TYPES) {
        SCOPED_TRACE(type);
        session s(type);
        s.seq = 100;
        // 101 is acceptable after 100 for all four types, which leaves the digest as the sole
        // reason for refusal.
        bytes forged = signed_packet(type, 101, OTHER_KEY);
        const bytes received = forged;
        EXPECT_FALSE(s.check(forged));
        EXPECT_EQ(s.seq, 100u) << "the stored number does not move";
        EXPECT_EQ(forged, received) << "neither key nor computed digest is left behind";

        bytes tampered = signed_packet(type, 101);
        tampered[LUMO_BFD_OFF_DESIRED_MIN_TX] ^= 1;  // the digest covers the header too
        EXPECT_FALSE(s.check(tampered));
        EXPECT_EQ(s.seq, 100u);

        // The same number 101 passes once the digest is right: the two refused packets have not
        // used it up.
        bytes genuine = signed_packet(type, 101);
        EXPECT_TRUE(s.check(genuine));
        EXPECT_EQ(s.seq, 101u);
    }
}

TEST_F(AuthTest, MD5UsesSixteenKeyBytesSHA1Twenty) {
    // Keys that differ only in bytes 16..19: the same for MD5, different for SHA1.
    const std::string near_key = KEY.substr(0, 16) + "QRST";
    for (uint8_t type : DIGEST_TYPES) {
        SCOPED_TRACE(type);
        session s(type, make_key(KEY_ID, near_key));
        bytes pkt = signed_packet(type, 1);
        EXPECT_EQ(s.check(pkt), lumo_is_md5_auth(type));
    }
}

// One call of the window test. A stored value of 0 means no number is known yet.
struct window_case {
    uint8_t type;
    uint32_t stored;
    uint8_t window;
    uint32_t received;
    bool accepted;
};

TEST_F(AuthTest, SequenceWindow) {
    // The cases at the wrap show why a plain comparison would not do: with 0xfffffffa stored and
    // window 10, a received 0 is numerically smaller and yet lies 6 above. Accepted are 0xfffffffb
    // to 0xffffffff and 0 to 4.
    const window_case cases[] = {
        // keyed: not below the stored number, no upper bound
        {2, 100, 3, 100, true},
        {2, 100, 3, 900, true},
        {2, 100, 3, 99, false},
        {4, 100, 0, 0xffffffff, true},
        {4, 100, 3, 0, false},
        // meticulous: 1..window above
        {3, 100, 3, 101, true},
        {3, 100, 3, 103, true},
        {3, 100, 3, 100, false},
        {3, 100, 3, 104, false},
        {5, 100, 3, 99, false},
        {5, 100, 3, 102, true},
        // meticulous across the wrap of the 32-bit number space: bound (2^32 - 6) + 10 = 4
        {3, 0xfffffffa, 10, 0xfffffffb, true},
        {3, 0xfffffffa, 10, 0xffffffff, true},
        {3, 0xfffffffa, 10, 0, true},
        {3, 0xfffffffa, 10, 4, true},
        {3, 0xfffffffa, 10, 5, false},
        {3, 0xfffffffa, 10, 0xfffffffa, false},
        // window 0 refuses every meticulous number once one is stored
        {5, 100, 0, 100, false},
        {5, 100, 0, 101, false},
        // nothing stored: anything goes
        {3, 0, 0, 7, true},
        {2, 0, 3, 0, true},
        {5, 0, 3, 0xffffffff, true},
    };
    for (const auto &c : cases) {
        // The int conversions make the 8-bit values print as numbers; a stream would write them as
        // characters.
        SCOPED_TRACE(testing::Message()
                     << "type " << int{c.type} << " stored " << c.stored << " window "
                     << int{c.window} << " received " << c.received);
        // The packet is not signed, as this function looks at the number and not at the digest.
        // The stored number goes in by value, so the result is a verdict and the caller does the
        // storing.
        const bytes pkt = make_packet({}, seq_section(c.type, KEY_ID, c.received));
        EXPECT_EQ(check_and_set_auth_seq_num(pkt.data(), c.stored, c.window, capture_trace),
                  c.accepted);
    }
}

TEST_F(AuthTest, SequenceWindowMessages) {
    // 99 is one below the stored 100. The message for keyed types names just a lower bound.
    const bytes keyed = make_packet({}, seq_section(2, KEY_ID, 99));
    EXPECT_FALSE(check_and_set_auth_seq_num(keyed.data(), 100, 3, capture_trace));
    const bytes meticulous = make_packet({}, seq_section(3, KEY_ID, 104));
    EXPECT_FALSE(check_and_set_auth_seq_num(meticulous.data(), 100, 3, capture_trace));
    // The bound is printed after wrapping: 4294967290 + 10 - 2^32 = 4, so the upper limit in the
    // message is smaller than the lower one.
    const bytes wrapped = make_packet({}, seq_section(5, KEY_ID, 5));
    EXPECT_FALSE(check_and_set_auth_seq_num(wrapped.data(), 0xfffffffa, 10, capture_trace));
    EXPECT_EQ(traced_texts(), (std::vector<std::string>{
                                  "seqnum failed received 99 expected >= 100",
                                  "seqnum failed received 104 expected > 100 and <= 103",
                                  "seqnum failed received 5 expected > 4294967290 and <= 4",
                              }));
    for (const auto &l : traced()) {
        EXPECT_EQ(l.detail, 0);
        EXPECT_EQ(l.discriminator, bfd_fields{}.your_disc);
    }
}

TEST_F(AuthTest, StoredNumberFollowsAuthenticPacketsOnly) {
    session s(LUMO_AUTH_METICULOUS_KEYED_SHA1);
    bytes first = signed_packet(5, 500);
    EXPECT_TRUE(s.check(first));
    EXPECT_EQ(s.seq, 500u);

    // Correctly signed, but after 500 the window ends at 503. A valid digest alone does not move
    // the stored number.
    bytes outside = signed_packet(5, 504);  // window 3
    EXPECT_FALSE(s.check(outside));
    EXPECT_EQ(s.seq, 500u);

    // A received 0 is stored as "none known": the next packet is accepted whatever its number.
    session k(LUMO_AUTH_KEYED_MD5);
    // Set by hand so that 49 is one below the lowest number a keyed type accepts.
    k.seq = 50;
    bytes back = signed_packet(2, 49);
    EXPECT_FALSE(k.check(back));
    k.seq = 0;
    bytes zero = signed_packet(2, 0);
    EXPECT_TRUE(k.check(zero));
    EXPECT_EQ(k.seq, 0u);
    bytes low = signed_packet(2, 3);
    EXPECT_TRUE(k.check(low));
    EXPECT_EQ(k.seq, 3u);
}

// The first valid key with the packet's Key ID decides. If its digest does not match, the packet
// is refused without trying the other key.
TEST_F(AuthTest, KeySelection) {
    const auto key_a = make_key(KEY_ID, KEY);
    const auto key_b = make_key(KEY_ID, OTHER_KEY);
    struct {
        const char *name;
        lumo_auth_key k0, k1;
        // Refers to KEY or OTHER_KEY, which live as long as the program, so the reference stays
        // valid.
        const std::string &signing_key;
        uint8_t key_id;
        bool accepted;
    } cases[] = {
        {"keys[0] invalid, keys[1] valid: keys[1]", make_key(KEY_ID, KEY, false), key_b, OTHER_KEY,
         KEY_ID, true},
        {"keys[0] invalid is not used", make_key(KEY_ID, KEY, false), key_b, KEY, KEY_ID, false},
        {"same id in both: keys[0] wins", key_a, key_b, KEY, KEY_ID, true},
        {"same id in both: keys[1] is not tried", key_a, key_b, OTHER_KEY, KEY_ID, false},
        {"keys[1] by its own id", key_a, make_key(2, OTHER_KEY), OTHER_KEY, 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint8_t type : DIGEST_TYPES) {
            SCOPED_TRACE(type);
            session s(type, c.k0, c.k1);
            // Number 1 on a new session cannot fail the window test, so the outcome depends on the
            // key alone.
            bytes pkt = signed_packet(type, 1, c.signing_key, c.key_id);
            EXPECT_EQ(s.check(pkt), c.accepted);
        }
    }
}

TEST_F(AuthTest, UnknownKeyIdIsTracedForEveryType) {
    for (uint8_t type : {1, 2, 3, 4, 5, 255}) {
        SCOPED_TRACE(type);
        traced().clear();
        // The packets name Key ID 2, which is present in keys[1] but marked invalid. Such a key
        // counts as not found.
        session s(type, make_key(KEY_ID, KEY), make_key(2, KEY, false));
        bytes pkt = type == 1 ? make_packet({}, simple_section(2, "pw"))
                              : make_packet({}, seq_section(type, 2, 1));
        EXPECT_FALSE(s.check(pkt));
        ASSERT_FALSE(traced().empty());
        // The last entry is the one to look at, since types with a Sequence Number are traced with
        // "Rx seqnum" before the key lookup.
        EXPECT_EQ(traced().back().text, "key id not found 2");
        EXPECT_EQ(traced().back().detail, 0);
    }
}

TEST_F(AuthTest, SimplePasswordLengthAndBytes) {
    session s(LUMO_AUTH_SIMPLE_PASSWORD, make_key(KEY_ID, "abc"));
    bytes same = make_packet({}, simple_section(KEY_ID, "abc"));
    EXPECT_TRUE(s.check(same));
    EXPECT_TRUE(traced().empty());

    // The lengths in the message include the 3 bytes of Type, Length and Key ID: 3 + 3 for "abc"
    // gives 6, 3 + 4 for "abcd" gives 7.
    bytes longer = make_packet({}, simple_section(KEY_ID, "abcd"));
    EXPECT_FALSE(s.check(longer));
    EXPECT_EQ(traced_texts(),
              std::vector<std::string>{"Rx: authFailure due to auth header length mismatch; "
                                       "expected; 6; received 7"});

    traced().clear();
    // Same length, last byte different: refused, and unlike a wrong length this leaves no message.
    bytes different = make_packet({}, simple_section(KEY_ID, "abd"));
    EXPECT_FALSE(s.check(different));
    EXPECT_TRUE(traced().empty());

    // 16 bytes is the most: the key's bytes 16..19 are not part of the password.
    session full(LUMO_AUTH_SIMPLE_PASSWORD, make_key(KEY_ID, KEY));
    bytes sixteen = make_packet({}, simple_section(KEY_ID, KEY.substr(0, 16)));
    EXPECT_TRUE(full.check(sixteen));
}

TEST_F(AuthTest, EmptyPasswordAuthenticatesNothing) {
    // Unreachable after lumo_packet_valid (Auth Len 3 is refused there); a direct caller of
    // the library gets the same answer.
    const lumo_auth_key keys[2] = {make_key(KEY_ID, ""), {}};
    bytes pkt = make_packet({}, simple_section(KEY_ID, ""));
    // The 24-byte header and the 3-byte section make 27 bytes; the extra byte brings the packet to
    // the 28 that Length is set to. Auth Len itself stays 3.
    pkt.push_back(0);
    pkt[LUMO_BFD_OFF_LENGTH] = 28;
    EXPECT_FALSE(lumo_bfd_secret_valid(pkt.data(), keys, capture_trace));
}

TEST_F(AuthTest, ABitAgainstTheSessionType) {
    bytes clear = make_packet({});
    // A session that expects authentication, or has an unassigned type, refuses a packet without
    // the A bit. Neither counter moves, as there is no section to be short or of another type.
    for (uint8_t type : {1, 2, 3, 4, 5, 6, 254}) {
        SCOPED_TRACE(type);
        session s(type);
        EXPECT_FALSE(s.check(clear));
        EXPECT_EQ(s.short_count + s.mismatch_count, 0u);
    }
    EXPECT_TRUE(traced().empty());
    // Type 0 expects no section, and type 255 lets a packet without the A bit pass.
    for (uint8_t type : {0, 255}) {
        SCOPED_TRACE(type);
        session s(type);
        EXPECT_TRUE(s.check(clear));
    }

    session none(LUMO_AUTH_NONE);
    bytes keyed = signed_packet(2, 1);
    EXPECT_FALSE(none.check(keyed));
    EXPECT_EQ(none.mismatch_count, 1u);
    session sha1(LUMO_AUTH_KEYED_SHA1);
    EXPECT_FALSE(sha1.check(keyed));
    EXPECT_EQ(sha1.mismatch_count, 1u);
    // The packets of type 2 left no "Rx seqnum" line either: a type mismatch ends the check before
    // the number is traced.
    EXPECT_TRUE(traced().empty());

    // Type 255 with A set: refused after the key lookup, without a message.
    session seq_only(LUMO_AUTH_SEQ_NUM_ONLY);
    bytes seq_pkt = make_packet({}, seq_section(255, KEY_ID, 9));
    EXPECT_FALSE(seq_only.check(seq_pkt));
    EXPECT_EQ(traced_texts(), std::vector<std::string>{"Rx seqnum 9"});
    // The number 9 was traced but not stored, because the packet was refused.
    EXPECT_EQ(seq_only.seq, 0u);
}

TEST_F(AuthTest, SectionOutsideLengthIsShortAndUntouched) {
    struct {
        const char *name;
        bytes pkt;
        // The size the packet is cut to. An MD5 packet is 24 + 24 = 48 bytes and a SHA1 packet 24
        // + 28 = 52, so 40 and 48 end inside the digest; 27 leaves a password section without a
        // password byte.
        size_t received;
        bool length_is_received;  // else Length stays as signed, beyond the bytes received
    } cases[] = {
        {"Length 27", make_packet({}, simple_section(KEY_ID, "abc")), 27, true},
        {"Keyed MD5 section beyond Length 40", signed_packet(2, 1), 40, true},
        {"Keyed SHA1 section beyond Length 48", signed_packet(4, 1), 48, true},
        {"Simple Password beyond Length 28", make_packet({}, simple_section(KEY_ID, "abcde")), 28,
         true},
        {"Length beyond the bytes received", signed_packet(2, 1), 47, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        traced().clear();
        bytes pkt = c.pkt;
        pkt.resize(c.received);
        if (c.length_is_received) {
            // Makes Length agree with the cut packet, so that the section reaches beyond Length.
            // Without this the packet would be refused for a Length beyond the bytes received,
            // which is the last case.
            pkt[LUMO_BFD_OFF_LENGTH] = static_cast<uint8_t>(c.received);
        }
        // The session takes its type from the packet, so the type comparison passes and the short
        // section is what gets refused.
        session s(pkt[LUMO_BFD_OFF_AUTH_TYPE], make_key(KEY_ID, "abc"));
        const bytes received = pkt;
        EXPECT_FALSE(s.check(pkt));
        EXPECT_EQ(pkt, received);
        EXPECT_EQ(s.short_count, 1u);
        EXPECT_EQ(traced_texts(),
                  std::vector<std::string>{"Rx: authFailure due to auth set and the presence of a "
                                           "short auth header"});
    }

    // Fewer bytes than a BFD header: refused before anything is read.
    session s(LUMO_AUTH_NONE);
    // A session without authentication refuses this too; the size test does not depend on the
    // type.
    bytes tiny(10);
    EXPECT_FALSE(s.check(tiny));
}

TEST_F(AuthTest, TtlAndHopLimit) {
    bytes v4(20);
    // The first four bits are the IP version, by which the check tells the two headers apart: 4
    // here, 6 below.
    v4[0] = 0x45;
    bytes v6(40);
    v6[0] = 0x60;
    struct {
        const char *name;
        bytes *ip;
        uint8_t ttl;
        uint8_t check;
        bool accepted;
        // The TTL is traced whether the packet passes or not. Null means that no message is
        // expected.
        const char *message;
    } cases[] = {
        {"IPv4 254 for 255", &v4, 254, LUMO_TTL_CHECK_255, false, "ip ttl 254"},
        {"IPv4 255 for 255", &v4, 255, LUMO_TTL_CHECK_255, true, "ip ttl 255"},
        {"IPv4 254 for 254", &v4, 254, LUMO_TTL_CHECK_254, true, "ip ttl 254"},
        {"IPv6 254 for 254", &v6, 254, LUMO_TTL_CHECK_254, true, "ipv6 ttl 254"},
        {"IPv6 255 for 254", &v6, 255, LUMO_TTL_CHECK_254, false, "ipv6 ttl 255"},
        {"IPv6 64 for 255", &v6, 64, LUMO_TTL_CHECK_255, false, "ipv6 ttl 64"},
        {"both bits refuse 255", &v4, 255, LUMO_TTL_CHECK_255 | LUMO_TTL_CHECK_254, false,
         "ip ttl 255"},
        {"both bits refuse 254", &v6, 254, LUMO_TTL_CHECK_255 | LUMO_TTL_CHECK_254, false,
         "ipv6 ttl 254"},
        {"no check bits", &v4, 1, 0, true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        traced().clear();
        bytes &ip = *c.ip;
        // Both possible positions are cleared first, so a check that reads the wrong one finds 0
        // and not a value left by an earlier case.
        ip[8] = ip[7] = 0;
        // TTL is byte 8 of an IPv4 header, Hop Limit byte 7 of an IPv6 header.
        ip[ip[0] >> 4 == 4 ? 8 : 7] = c.ttl;
        session s(LUMO_AUTH_NONE);
        s.auth.ttl_check = c.check;
        bytes pkt = make_packet({});
        const exact_buffer hdr(ip);
        EXPECT_EQ(s.check(pkt, hdr.data.get()), c.accepted);
        if (c.message == nullptr) {
            EXPECT_TRUE(traced().empty());
        } else {
            ASSERT_EQ(traced().size(), 1u);
            EXPECT_EQ(traced()[0].text, c.message);
            // TTL messages carry detail 1, whereas the Sequence Number and key messages carry 0.
            EXPECT_EQ(traced()[0].detail, 1);
        }
    }

    session s(LUMO_AUTH_NONE);
    // With a TTL to check and no header to read it from, the packet is refused, and there is no
    // value to trace.
    s.auth.ttl_check = LUMO_TTL_CHECK_255;
    bytes pkt = make_packet({});
    traced().clear();
    EXPECT_FALSE(s.check(pkt, nullptr)) << "a TTL check without an IP header";
    EXPECT_TRUE(traced().empty());
}

TEST_F(AuthTest, ArrivalInterface) {
    session bound(LUMO_AUTH_NONE);
    // Binds the session to interface 5. The session further down keeps the default 0, which
    // accepts a packet from any interface.
    bound.auth.ifindex = 5;
    bytes pkt = make_packet({});
    EXPECT_FALSE(bound.check(pkt, nullptr, 6));
    EXPECT_EQ(traced_texts(), std::vector<std::string>{"auth ifindex 5 skb ifindex 6"});
    EXPECT_TRUE(bound.check(pkt, nullptr, 5));
    session any(LUMO_AUTH_NONE);
    EXPECT_TRUE(any.check(pkt, nullptr, 6));
}

TEST_F(AuthTest, ReceivedSequenceNumberTrace) {
    struct {
        const char *name;
        uint8_t type;
        bool auth_bit;
        // The number occupies bytes 28 to 31, so 32 bytes are the least from which it can be read.
        // One byte less gives no trace.
        size_t len;
        bool traced;
    } cases[] = {
        {"Keyed MD5", 2, true, 48, true},
        {"type 255", 255, true, 32, true},
        {"A clear, type byte 5", 5, false, 32, true},
        {"31 bytes", 4, true, 31, false},
        {"Simple Password", 1, true, 32, false},
        {"type 6", 6, true, 32, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        traced().clear();
        bytes pkt =
            make_packet({}, seq_section(lumo_auth_has_seq_num(c.type) ? c.type : 2, KEY_ID, 77));
        pkt[LUMO_BFD_OFF_AUTH_TYPE] = c.type;
        if (!c.auth_bit) {
            // The trace goes by the type byte and does not look at the A bit.
            pkt[LUMO_BFD_OFF_FLAGS] &= ~LUMO_BFD_FLAG_AUTH;
        }
        pkt.resize(c.len);
        const exact_buffer buf(pkt);
        // The discriminator is handed in by the caller and has to appear unchanged in the trace.
        maybe_log_seqnum(42, buf.size, buf.data.get(), capture_trace);
        if (c.traced) {
            ASSERT_EQ(traced().size(), 1u);
            EXPECT_EQ(traced()[0].text, "Rx seqnum 77");
            EXPECT_EQ(traced()[0].discriminator, 42u);
            EXPECT_EQ(traced()[0].detail, 0);
        } else {
            EXPECT_TRUE(traced().empty());
        }
    }
}

TEST_F(AuthTest, LibraryEntryPointsToTheSecret) {
    const lumo_auth_key keys[2] = {make_key(KEY_ID, KEY), {}};
    // Meticulous, so a repeated number is refused wherever the window is tested. That makes the
    // difference between the two entry points visible.
    bytes pkt = signed_packet(3, 10);
    EXPECT_TRUE(lumo_bfd_secret_valid(pkt.data(), keys, capture_trace)) << "no window test";

    uint32_t seq = 10;
    // 10 is not above the stored 10. With 9 stored the same packet passes, and the call moves the
    // stored number to 10.
    EXPECT_FALSE(lumo_secret_valid(pkt.data(), keys, 3, &seq, capture_trace));
    seq = 9;
    EXPECT_TRUE(lumo_secret_valid(pkt.data(), keys, 3, &seq, capture_trace));
    EXPECT_EQ(seq, 10u);
}

// Both directions for every type: what lumo_auth_process sends, lumo_auth_valid accepts.
TEST_F(AuthTest, TransmittedPacketsAuthenticateOnReceive) {
    fake_clock_ns = 777 * NS_PER_S;
    for (uint8_t type : {0, 1, 2, 3, 4, 5, 255}) {
        SCOPED_TRACE(type);
        uint32_t counter = 20;
        const bytes sent = transmit(tx_data(type), type, &counter);
        // Removes the IP and UDP headers, as the receive check starts at the BFD header.
        bytes pkt(sent.begin() + IP_UDP_LEN, sent.end());

        session s(type, make_key(KEY_ID, type == 1 ? "pw" : KEY));
        // One below the counter's 20, so a meticulous packet is the next in sequence; a keyed one
        // has 777 from the clock and is above 19 as well.
        s.seq = 19;
        const bool expected = type != LUMO_AUTH_SEQ_NUM_ONLY;  // 255 with A set is refused
        EXPECT_EQ(s.check(pkt), expected);
        if (lumo_is_md5_auth(type) || lumo_is_sha1_auth(type)) {
            EXPECT_EQ(s.seq, lumo_auth_is_keyed(type) ? 777u : 20u);
        }
        // A new session with no number stored, so a refusal here cannot come from the sequence
        // window.
        session wrong(type, make_key(KEY_ID, OTHER_KEY));
        EXPECT_EQ(wrong.check(pkt), type == 0) << "only the unauthenticated packet passes";
    }
}

}  // namespace
}  // namespace lumo::bfd::test
