// MD5 and SHA-1 against OpenSSL for every length a BFD packet can have, with the output inside
// the input, the streaming SHA-1 fed byte by byte, and MD5 finishing a message begun elsewhere.

#define OPENSSL_SUPPRESS_DEPRECATED  // MD5_CTX: the intermediate state after whole blocks
#include <gtest/gtest.h>
#include <openssl/md5.h>

#include "bfd/bfd_test_util.h"
#include "lumo/bfd.h"

namespace lumo::bfd::test {
namespace {

// Deterministic, non-repeating input bytes.
bytes message(size_t len) {
    bytes m(len);
    uint32_t x = 0x9e3779b9;
    for (auto &b : m) {
        // The top byte is taken because the low byte of such a generator repeats every 256 steps,
        // which would make every fourth 64-byte block of a long message identical.
        x = x * 1664525 + 1013904223;
        b = static_cast<uint8_t>(x >> 24);
    }
    return m;
}

bytes lumo_md5(const bytes &m) {
    bytes out(LUMO_MD5_DIGEST_LEN);
    const exact_buffer in(m);
    // The whole message is passed in one call, so the bytes given and the total length are the
    // same number. The null state makes MD5 start from its standard initial values.
    lumo_md5_cksum(in.data.get(), static_cast<uint32_t>(in.size), static_cast<uint32_t>(in.size),
                   out.data(), nullptr);
    return out;
}

bytes lumo_sha1(const bytes &m) {
    bytes out(LUMO_SHA1_DIGEST_LEN);
    const exact_buffer in(m);
    sha1_cksum(in.data.get(), static_cast<uint32_t>(in.size), out.data());
    return out;
}

TEST(Digest, EveryBfdLengthMatchesOpenSSL) {
    // 255 is the most the one-byte Length field can hold. Starting at 0 crosses each padding edge:
    // 55 bytes plus the 0x80 marker and the 8-byte bit count fill one block exactly, while 56 need
    // a second.
    for (size_t len = 0; len <= 255; len++) {
        SCOPED_TRACE(len);
        const bytes m = message(len);
        EXPECT_EQ(lumo_md5(m), openssl_md5(m));
        EXPECT_EQ(lumo_sha1(m), openssl_sha1(m));
    }
    // Beyond one BFD packet, for the multi-block paths.
    for (size_t len : {1000, 4096, 65537}) {
        SCOPED_TRACE(len);
        const bytes m = message(len);
        EXPECT_EQ(lumo_md5(m), openssl_md5(m));
        EXPECT_EQ(lumo_sha1(m), openssl_sha1(m));
    }
}

TEST(Digest, PublishedDigestsOfTheEmptyMessageAndAbc) {
    auto hex = [](const bytes &b) {
        std::string s;
        char buf[3];
        for (uint8_t v : b) {
            snprintf(buf, sizeof buf, "%02x", v);
            s += buf;
        }
        return s;
    };
    // These fixed strings do not depend on OpenSSL, so an error shared by both sides of the other
    // comparisons would still show here.
    EXPECT_EQ(hex(lumo_md5({})), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(lumo_sha1({})), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    const bytes abc{'a', 'b', 'c'};
    EXPECT_EQ(hex(lumo_md5(abc)), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(lumo_sha1(abc)), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digest, OutputInsideTheInput) {
    for (size_t len : {20, 48, 52, 55, 56, 63, 64, 65, 255}) {
        // Start, middle and end of the input: for 48 bytes the offsets are 0, 16 and 32. Lengths
        // must be at least 16, or the unsigned subtractions wrap.
        for (size_t at : {size_t{0}, len / 2 - 8, len - 16}) {
            SCOPED_TRACE(testing::Message() << "len " << len << " at " << at);
            const bytes m = message(len);
            exact_buffer buf(m);
            // The digest overwrites part of its own input, so it may be stored only after the last
            // input byte has been read. The expected value comes from the untouched m.
            lumo_md5_cksum(buf.data.get(), static_cast<uint32_t>(len), static_cast<uint32_t>(len),
                           buf.data.get() + at, nullptr);
            const bytes md5 = openssl_md5(m);
            EXPECT_TRUE(std::equal(md5.begin(), md5.end(), buf.data.get() + at));

            // SHA-1 needs 20 bytes, so the offset len - 16 is always skipped, and for 20 bytes
            // only offset 0 remains.
            if (at + LUMO_SHA1_DIGEST_LEN <= len) {
                exact_buffer buf2(m);
                sha1_cksum(buf2.data.get(), static_cast<uint32_t>(len), buf2.data.get() + at);
                const bytes sha1 = openssl_sha1(m);
                EXPECT_TRUE(std::equal(sha1.begin(), sha1.end(), buf2.data.get() + at));
            }
        }
    }
}

TEST(Digest, Sha1FedByteByByte) {
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 255}) {
        SCOPED_TRACE(len);
        const bytes m = message(len);
        lumo_sha1_ctx ctx;
        lumo_sha1_init(&ctx);
        for (uint8_t b : m) {
            lumo_sha1_loop(&ctx, &b, 1);
            // A block that becomes full has to be processed at once: after the 64th byte fill must
            // already be below 64 again.
            EXPECT_LT(ctx.fill, 64);
        }
        lumo_sha1_loop(&ctx, nullptr, 0);  // nothing to absorb
        EXPECT_EQ(ctx.bit_count, uint64_t{len} * 8);
        bytes out(LUMO_SHA1_DIGEST_LEN);
        lumo_sha1_result(&ctx, out.data());
        EXPECT_EQ(out, openssl_sha1(m));
    }
}

TEST(Digest, Md5FinishesAMessageBegunElsewhere) {
    // The first whole blocks are hashed by OpenSSL; lumo_md5_cksum takes its state and the
    // total length and finishes the message.
    for (size_t head : {64, 128}) {
        for (size_t tail : {0, 10, 55, 56, 64, 100}) {
            SCOPED_TRACE(testing::Message() << "head " << head << " tail " << tail);
            const bytes m = message(head + tail);
            MD5_CTX ref;
            MD5_Init(&ref);
            MD5_Update(&ref, m.data(), head);
            // A to D cover the whole message so far only because head is a multiple of 64; a
            // partial block would still be waiting in the OpenSSL context.
            const uint32_t state[4] = {ref.A, ref.B, ref.C, ref.D};
            bytes out(LUMO_MD5_DIGEST_LEN);
            // The second argument counts the bytes supplied here and the third the whole message,
            // which the padding encodes. With head 64 and tail 10, 10 bytes are read but 592 bits
            // are recorded.
            lumo_md5_cksum(m.data() + head, static_cast<uint32_t>(tail),
                           static_cast<uint32_t>(head + tail), out.data(), state);
            EXPECT_EQ(out, openssl_md5(m));
        }
    }
}

TEST(Digest, Md5BlockOnlyReadsItsInput) {
    const bytes m = message(100);
    const exact_buffer in(m);
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    md5_cksum_block(in.data.get(), 100, 100, state);
    // 100 bytes are one full block and 36 left over, so the padding has to be built somewhere
    // other than in the caller's buffer.
    EXPECT_EQ(in.contents(), m);
    bytes out(LUMO_MD5_DIGEST_LEN);
    std::memcpy(out.data(), state, sizeof state);  // little-endian host
    EXPECT_EQ(out, openssl_md5(m));
}

}  // namespace
}  // namespace lumo::bfd::test
