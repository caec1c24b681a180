// The shared-memory table reader of liblumo on objects written by hand from the documented
// format: entries and lookups, every header it must refuse, untrusted objects, a slot left in
// the middle of a write.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/shm_reader.h"
#include "lumo/shm_format.h"

namespace lumo::client {
namespace {

// Each test builds a complete table image in memory, damages or marks it where the case needs
// that, publishes it as a shared-memory object and lets shm_table open it. table_image keeps
// header, slots and index consistent, so a test changes just the part it is about; the fixture's
// create() then writes the bytes and sets mode and owner. The constants fix one small geometry: a
// slot is 4 bytes of sequence, 4 of state and a 16-byte entry, and eight index words serve four
// slots. The image must be finished before create(), which copies it.
constexpr uint32_t ENTRY = 16;
constexpr uint32_t CAPACITY = 4;
constexpr uint32_t SLOT = 24;
constexpr uint32_t WORDS = 8;
constexpr uint64_t INDEX_OFFSET = LUMO_SHM_HEADER_SIZE + uint64_t{CAPACITY} * SLOT;
constexpr uint64_t OBJECT_SIZE = INDEX_OFFSET + uint64_t{WORDS} * 8;

// The key overwrites the first four fill bytes in host order, so entry(1, 0xbb) is the key 1
// followed by twelve bytes of 0xbb.
std::vector<uint8_t> entry(uint32_t key, uint8_t fill) {
    std::vector<uint8_t> e(ENTRY, fill);
    std::memcpy(e.data(), &key, 4);
    return e;
}

// A table as lumod lays it out: entries in the given slots, index words by linear probing.
struct table_image {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(OBJECT_SIZE, 0);

    // The header starts zeroed, so count is 0 until put() raises it. The stored name "t" differs
    // from the name the tests open, and open is still expected to succeed.
    table_image() {
        lumo_shm_header h{};
        h.magic = LUMO_SHM_MAGIC;
        h.version = LUMO_SHM_VERSION;
        h.header_size = LUMO_SHM_HEADER_SIZE;
        h.entry_size = ENTRY;
        h.key_size = 4;
        h.capacity = CAPACITY;
        h.slot_size = SLOT;
        h.index_count = WORDS;
        h.flags = LUMO_SHM_FLAG_KEYED_U32;
        h.index_offset = INDEX_OFFSET;
        h.object_size = OBJECT_SIZE;
        h.state = LUMO_SHM_TABLE_OPEN;
        h.writer_pid = 1234;
        std::memcpy(h.name, "t", 2);
        std::memcpy(bytes.data(), &h, sizeof(h));
    }
    // A view into bytes, so assignments change the image itself. Resizing bytes can invalidate the
    // reference.
    lumo_shm_header &header() { return *reinterpret_cast<lumo_shm_header *>(bytes.data()); }
    uint8_t *slot(uint32_t i) { return bytes.data() + LUMO_SHM_HEADER_SIZE + size_t{i} * SLOT; }
    // Fills a slot and links it from the index. An even seq marks a finished write, an odd one a
    // write in progress. slot_index must be below CAPACITY, and a repeated key would get a second
    // index word.
    void put(uint32_t slot_index, uint32_t key, uint8_t fill, uint32_t seq = 2) {
        uint8_t *s = slot(slot_index);
        const uint32_t live = LUMO_SHM_SLOT_LIVE;
        std::memcpy(s, &seq, 4);
        std::memcpy(s + 4, &live, 4);
        std::memcpy(s + 8, entry(key, fill).data(), ENTRY);
        uint32_t w = lumo_shm_home_word(key, WORDS);
        uint64_t word;
        // The comma operator reloads the word before each test; zero means free. The step wraps
        // from word 7 to 0, and with one put per slot at most four of eight words are taken, so
        // the probe ends.
        while (std::memcpy(&word, &bytes[INDEX_OFFSET + 8 * uint64_t{w}], 8), word != 0) {
            w = (w + 1) % WORDS;
        }
        word = lumo_shm_index_word(key, slot_index);
        std::memcpy(&bytes[INDEX_OFFSET + 8 * uint64_t{w}], &word, 8);
        header().count += 1;
    }
};

class shm_reader_test : public ::testing::Test {
  protected:
    // Writes the object "/<name>" with the given bytes, mode and owner.
    void create(const std::vector<uint8_t> &bytes, mode_t mode = 0644, uid_t owner = 0) {
        // Removes an earlier object of this name, since O_EXCL would fail on it. This also lets
        // one test call create() repeatedly.
        shm_unlink(path().c_str());
        int fd = shm_open(path().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // The mode is set here because the umask trims the one given to shm_open: with umask 022,
        // 0666 would arrive as 0644.
        ASSERT_EQ(fchmod(fd, mode), 0);
        if (owner != geteuid()) {
            ASSERT_EQ(fchown(fd, owner, owner), 0);
        }
        close(fd);
    }
    // shm_open gets the name with its leading slash, while shm_table::open is given the bare
    // name_.
    std::string path() const { return "/" + name_; }
    void TearDown() override { shm_unlink(path().c_str()); }

    // The process id keeps test processes running side by side off each other's object.
    std::string name_ = "lumo-test-" + std::to_string(getpid()) + "-reader";
};

TEST_F(shm_reader_test, ListsLiveEntriesByUnsignedKeyAndFindsThemByKey) {
    table_image t;
    // As signed numbers two of these keys are negative and would sort before 1. Slot order also
    // differs from key order, and slot 1 stays empty, so the expected order can come only from an
    // unsigned sort.
    t.put(0, 0x80000000u, 0xaa);
    t.put(2, 1, 0xbb);
    t.put(3, 0xffffffffu, 0xcc);
    t.header().state = LUMO_SHM_TABLE_CLOSED;
    create(t.bytes);

    shm_table table;
    ASSERT_EQ(table.open(name_, ENTRY), 0);
    EXPECT_EQ(table.capacity(), CAPACITY);
    EXPECT_EQ(table.count(), 3u);
    EXPECT_EQ(table.writer_pid(), 1234u);
    EXPECT_TRUE(table.closed());
    shm_snapshot snap = table.read_all();
    EXPECT_EQ(snap.busy_slots, 0u);
    ASSERT_EQ(snap.entries.size(), 3u);
    EXPECT_EQ(snap.entries[0].key, 1u);
    EXPECT_EQ(snap.entries[0].bytes, entry(1, 0xbb));
    EXPECT_EQ(snap.entries[1].key, 0x80000000u);
    EXPECT_EQ(snap.entries[2].key, 0xffffffffu);
    EXPECT_EQ(table.find(0x80000000u), entry(0x80000000u, 0xaa));
    EXPECT_EQ(table.find(0xffffffffu), entry(0xffffffffu, 0xcc));
    // Starts at 1 so that the 0 below must have been written by find: an absent key is no error.
    int err = 1;
    EXPECT_FALSE(table.find(7, &err).has_value());
    EXPECT_EQ(err, 0);

    shm_table moved = std::move(table);
    // A moved-from table is closed.
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_FALSE(table.is_open());
    EXPECT_EQ(moved.find(1), entry(1, 0xbb));
}

TEST_F(shm_reader_test, RefusesObjectsThatAreNotValidTables) {
    struct bad_case {
        const char *what;
        std::function<void(std::vector<uint8_t> &, lumo_shm_header &)> spoil;
        int err;
    };
    // -EAGAIN stands for an object that may still be in preparation, -EPROTO for a wrong format,
    // and -EMSGSIZE for a header that is consistent but disagrees with the caller's entry size. A
    // slot of 16 is refused because the entry alone fills it, with no room for the 8 bytes before
    // it.
    const bad_case cases[] = {
        {"shorter than a header", [](auto &b, auto &) { b.resize(100); }, -EAGAIN},
        {"magic not yet stored", [](auto &, auto &h) { h.magic = 0; }, -EAGAIN},
        {"other magic", [](auto &, auto &h) { h.magic ^= 1; }, -EPROTO},
        {"other version", [](auto &, auto &h) { h.version = 2; }, -EPROTO},
        {"slot smaller than an entry", [](auto &, auto &h) { h.slot_size = 16; }, -EPROTO},
        {"index not a power of two", [](auto &, auto &h) { h.index_count = 6; }, -EPROTO},
        {"index offset off", [](auto &, auto &h) { h.index_offset += 8; }, -EPROTO},
        {"larger than the object", [](auto &b, auto &) { b.resize(b.size() - 8); }, -EPROTO},
        {"capacity beyond the object",
         [](auto &, auto &h) {
             // Offset and size are recomputed to match, so the header agrees with itself and only
             // the real object length contradicts it. 24 * 2^30 is 6 * 2^32, which would wrap to 0
             // in 32 bits, hence the 64-bit product.
             h.capacity = 1u << 30;
             h.index_offset = LUMO_SHM_HEADER_SIZE + uint64_t{h.capacity} * SLOT;
             h.object_size = h.index_offset + WORDS * 8;
         },
         -EPROTO},
        {"name without NUL", [](auto &, auto &h) { std::memset(h.name, 'x', sizeof(h.name)); },
         -EPROTO},
        {"keys not u32", [](auto &, auto &h) { h.key_size = 8; }, -EPROTO},
        {"entries of another size", [](auto &, auto &h) { h.entry_size = 12; }, -EMSGSIZE},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        table_image t;
        t.put(0, 1, 1);
        std::vector<uint8_t> b = t.bytes;
        // A copy, because spoil may shrink b below the header. It is written back afterwards, cut
        // to what b still holds.
        lumo_shm_header h = t.header();
        c.spoil(b, h);
        std::memcpy(b.data(), &h, std::min(sizeof(h), b.size()));
        create(b);
        shm_table table;
        EXPECT_EQ(table.open(name_, ENTRY), c.err);
        EXPECT_FALSE(table.is_open());
    }
    shm_table table;
    EXPECT_EQ(table.open("lumo-test-no-such-table"), -ENOENT);
    EXPECT_EQ(table.open("a/b"), -EINVAL);
}

TEST_F(shm_reader_test, RefusesObjectsOthersMayWriteOrAnUntrustedUserOwns) {
    table_image t;
    t.put(0, 1, 1);
    shm_table table;
    create(t.bytes, 0666);
    EXPECT_EQ(table.open(name_), -EACCES);
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing the owner needs root";
    }
    create(t.bytes, 0644, 65534);
    EXPECT_EQ(table.open(name_), -EACCES);
    // The third argument names a further accepted owner; an entry size of 0 accepts the 16-byte
    // entries.
    EXPECT_EQ(table.open(name_, 0, 65534), 0);  // the uid lumod was said to run as
}

// A writer that died in the middle of a write leaves that slot odd: the reader skips it after
// its bound and reports it, and still returns the other entries.
TEST_F(shm_reader_test, ASlotLeftMidWriteIsReportedBusy) {
    table_image t;
    t.put(0, 1, 1);
    // Index word and count are complete, so find(2) reaches the slot and must answer -EBUSY rather
    // than report the key as absent.
    t.put(1, 2, 2, /*seq=*/3);
    create(t.bytes);
    shm_table table;
    ASSERT_EQ(table.open(name_), 0);
    shm_snapshot snap = table.read_all();
    EXPECT_EQ(snap.busy_slots, 1u);
    ASSERT_EQ(snap.entries.size(), 1u);
    EXPECT_EQ(snap.entries[0].key, 1u);
    int err = 0;
    EXPECT_FALSE(table.find(2, &err).has_value());
    EXPECT_EQ(err, -EBUSY);
    // A successful find must also reset err, which still holds -EBUSY from the call before.
    EXPECT_EQ(table.find(1, &err), entry(1, 1));
    EXPECT_EQ(err, 0);
}

}  // namespace
}  // namespace lumo::client
