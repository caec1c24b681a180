// The linux shared-memory tables: what the writer stores is what a reader mapping the object by
// name finds, through the documented format (include/lumo/shm_format.h) and through the Python
// example reader; full tables, removals, stale objects, and readers racing the writer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lumo/shm_format.h"
#include "platform/linux/nacre_mapping.h"
#include "platform/nacre.h"

namespace lumo::test {
namespace {

using plat::nacreWriter;

bool u32_less(const void *a, const void *b) {
    uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x < y;
}

uint32_t u32_hash(const void *k) {
    uint32_t x;
    std::memcpy(&x, k, 4);
    return x;
}

std::string unique_name(const char *what) {
    static int n = 0;
    return "lumo-test-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(++n);
}

// An entry whose every 8-byte word after the key carries `fill`: a copy mixing two writes shows.
std::vector<uint8_t> make_entry(uint32_t key, uint64_t fill, uint32_t size) {
    std::vector<uint8_t> e(size, 0);
    std::memcpy(e.data(), &key, 4);
    auto low = static_cast<uint32_t>(fill);
    std::memcpy(e.data() + 4, &low, 4);
    for (uint32_t off = 8; off + 8 <= size; off += 8) {
        std::memcpy(e.data() + off, &fill, 8);
    }
    return e;
}

// Whether an entry is whole: the key it should have and one fill value throughout.
bool entry_whole(const uint8_t *e, uint32_t size, uint32_t *key, uint64_t *fill) {
    std::memcpy(key, e, 4);
    uint32_t low;
    std::memcpy(&low, e + 4, 4);
    uint64_t first = 0;
    for (uint32_t off = 8; off + 8 <= size; off += 8) {
        uint64_t v;
        std::memcpy(&v, e + off, 8);
        if (off == 8) {
            first = v;
        } else if (v != first) {
            return false;
        }
    }
    *fill = first;
    return low == static_cast<uint32_t>(first);
}

// What another process sees: the object mapped read-only by name.
class reader_mapping {
  public:
    explicit reader_mapping(const std::string &name) {
        int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
        if (fd < 0) {
            err_ = -errno;
            return;
        }
        struct stat sb {};
        fstat(fd, &sb);
        size_ = static_cast<size_t>(sb.st_size);
        void *p = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) {
            err_ = -errno;
            return;
        }
        base_ = static_cast<const unsigned char *>(p);
        err_ = lumo_shm_check_header(base_, size_, 0);
        if (err_ == 0) {
            g_ = lumo_shm_geometry_of(base_);
        }
    }
    ~reader_mapping() {
        if (base_ != nullptr) {
            munmap(const_cast<unsigned char *>(base_), size_);
        }
    }
    [[nodiscard]] int error() const { return err_; }
    [[nodiscard]] const unsigned char *base() const { return base_; }
    [[nodiscard]] const lumo_shm_header &header() const {
        return *reinterpret_cast<const lumo_shm_header *>(base_);
    }
    [[nodiscard]] uint64_t word(uint32_t i) const {
        return lumo_shm_load_word(base_ + g_.index_offset, i);
    }
    // Every live entry by key, with its slot, walking all slots.
    [[nodiscard]] std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>> slots() const {
        std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>> out;
        std::vector<uint8_t> buf(g_.entry_size);
        for (uint32_t i = 0; i < g_.capacity; ++i) {
            uint32_t st = 0;
            while (!lumo_shm_try_read_slot(lumo_shm_slot(base_, g_, i), g_.entry_size, &st,
                                           buf.data())) {
            }
            if (st == LUMO_SHM_SLOT_LIVE) {
                uint32_t key;
                std::memcpy(&key, buf.data(), 4);
                EXPECT_EQ(out.count(key), 0u) << "key " << key << " in two slots";
                out[key] = {i, buf};
            }
        }
        return out;
    }
    [[nodiscard]] std::map<uint32_t, std::vector<uint8_t>> entries() const {
        std::map<uint32_t, std::vector<uint8_t>> out;
        for (auto &[k, v] : slots()) {
            out[k] = v.second;
        }
        return out;
    }
    // The documented lookup through the index.
    [[nodiscard]] std::optional<std::vector<uint8_t>> find(uint32_t key) const {
        std::vector<uint8_t> buf(g_.entry_size);
        int r;
        while ((r = lumo_shm_try_find(base_, g_, key, buf.data())) == -EAGAIN) {
        }
        if (r == 1) {
            return buf;
        }
        return std::nullopt;
    }
    [[nodiscard]] uint32_t count() const {
        return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(header().count)).load();
    }
    [[nodiscard]] uint32_t state() const {
        return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(header().state)).load();
    }

  private:
    const unsigned char *base_ = nullptr;
    size_t size_ = 0;
    int err_ = 0;
    lumo_shm_geometry g_{};
};

bool object_exists(const std::string &name) {
    struct stat sb {};
    return stat(("/dev/shm/" + name).c_str(), &sb) == 0;
}

class nacre_test : public ::testing::Test {
  protected:
    void attach(uint32_t entry_size, uint32_t capacity) {
        name_ = unique_name("t");
        entry_size_ = entry_size;
        ASSERT_EQ(plat::nacreWriterInitialize(&w_, {entry_size, 4, 0, u32_less, u32_hash, nullptr}),
                  0);
        ASSERT_EQ(plat::nacreWriterAttach(&w_, name_.c_str(), capacity), 0);
    }
    int write(uint32_t key, uint64_t fill) {
        std::vector<uint8_t> e = make_entry(key, fill, entry_size_);
        int status = 12345;
        int r = plat::nacreWriterFallibleWrite(&w_, e.data(), &status);
        EXPECT_EQ(r, status);
        return status;
    }
    void remove(uint32_t key) { plat::nacreWriterRemove(&w_, &key); }
    void TearDown() override {
        plat::nacreWriterDestroy(&w_);
        if (!name_.empty()) {
            EXPECT_FALSE(object_exists(name_)) << "destroy leaves " << name_;
        }
    }

    nacreWriter w_{};
    std::string name_;
    uint32_t entry_size_ = 0;
};

TEST_F(nacre_test, HeaderDescribesTheTableAndTheObjectIsWorldReadable) {
    mode_t old = umask(077);
    attach(184, 100);
    umask(old);
    reader_mapping r(name_);
    ASSERT_EQ(r.error(), 0);
    const lumo_shm_header &h = r.header();
    EXPECT_EQ(h.version, LUMO_SHM_VERSION);
    EXPECT_EQ(h.header_size, LUMO_SHM_HEADER_SIZE);
    EXPECT_EQ(h.entry_size, 184u);
    EXPECT_EQ(h.key_size, 4u);
    EXPECT_EQ(h.capacity, 100u);
    EXPECT_EQ(h.slot_size, 192u);
    EXPECT_EQ(h.index_count, 256u);  // a power of two, at least twice the capacity
    EXPECT_EQ(h.flags, LUMO_SHM_FLAG_KEYED_U32);
    EXPECT_EQ(h.index_offset, 128u + 100u * 192u);
    EXPECT_EQ(h.object_size, 128u + 100u * 192u + 256u * 8u);
    EXPECT_EQ(h.count, 0u);
    EXPECT_EQ(h.state, LUMO_SHM_TABLE_OPEN);
    EXPECT_EQ(h.index_seq, 0u);
    EXPECT_EQ(h.writer_pid, static_cast<uint32_t>(getpid()));
    EXPECT_STREQ(h.name, name_.c_str());
    struct stat sb {};
    ASSERT_EQ(stat(("/dev/shm/" + name_).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);  // whatever the umask
    EXPECT_EQ(static_cast<uint64_t>(sb.st_size), h.object_size);
}

TEST_F(nacre_test, WritesInsertAndReplaceByKeyAndRemovalsDelete) {
    attach(168, 8);
    reader_mapping r(name_);
    ASSERT_EQ(r.error(), 0);
    EXPECT_EQ(write(1, 10), 0);
    EXPECT_EQ(write(7, 20), 0);
    EXPECT_EQ(write(1, 30), 0);  // replaces
    auto got = r.entries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], make_entry(1, 30, 168));
    EXPECT_EQ(got[7], make_entry(7, 20, 168));
    EXPECT_EQ(r.count(), 2u);

    remove(1);
    remove(42);  // never written: nothing changes
    remove(1);   // already gone
    got = r.entries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[7], make_entry(7, 20, 168));
    EXPECT_EQ(r.count(), 1u);
    EXPECT_FALSE(r.find(1).has_value());
    EXPECT_EQ(r.find(7), make_entry(7, 20, 168));
}

// Keys are u32 compared unsigned: 2^31 is a key of its own above 1 (not a negative one below
// it), and every key is found by the documented lookup.
TEST_F(nacre_test, KeysAreUnsignedU32FoundThroughTheIndex) {
    attach(128, 16);
    reader_mapping r(name_);
    ASSERT_EQ(r.error(), 0);
    const uint32_t keys[] = {0x80000000u, 1, 0xffffffffu, 0, 0x7fffffffu};
    for (uint32_t k : keys) {
        EXPECT_EQ(write(k, k + 1ull), 0) << k;
    }
    auto got = r.entries();
    std::vector<uint32_t> order;
    order.reserve(got.size());
    for (auto &[k, e] : got) {
        order.push_back(k);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 0x7fffffffu, 0x80000000u, 0xffffffffu}));
    for (uint32_t k : keys) {
        EXPECT_EQ(r.find(k), make_entry(k, k + 1ull, 128)) << k;
    }
    EXPECT_TRUE(u32_less(&keys[1], &keys[0]));  // the order the table was given: 1 < 2^31
}

TEST_F(nacre_test, FullTableRefusesANewKeyAndStaysAsItWas) {
    attach(168, 4);
    for (uint32_t k = 1; k <= 4; ++k) {
        ASSERT_EQ(write(k, k), 0);
    }
    std::span<const unsigned char> map = plat::nacre_writer_mapping(&w_);
    std::vector<unsigned char> before(map.begin(), map.end());
    EXPECT_EQ(write(5, 5), -ENOSPC);
    EXPECT_TRUE(std::equal(map.begin(), map.end(), before.begin())) << "table changed";

    EXPECT_EQ(write(2, 22), 0);  // replacing in a full table still works
    remove(3);
    EXPECT_EQ(write(5, 5), 0);
    reader_mapping r(name_);
    ASSERT_EQ(r.error(), 0);
    auto got = r.entries();
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], make_entry(2, 22, 168));
    EXPECT_EQ(got.count(3), 0u);
    EXPECT_EQ(got[5], make_entry(5, 5, 168));
}

// Three keys on one home word: removing the middle one shifts the last one's index word back
// into the gap (no tombstone), while every entry stays in the slot it was given.
TEST_F(nacre_test, RemovalsShiftTheIndexBackAndEntriesNeverMove) {
    attach(128, 64);
    reader_mapping r(name_);
    ASSERT_EQ(r.error(), 0);
    const uint32_t words = r.header().index_count;
    const uint32_t home = lumo_shm_home_word(1, words);
    std::vector<uint32_t> same;
    for (uint32_t k = 1; same.size() < 3; ++k) {
        if (lumo_shm_home_word(k, words) == home) {
            same.push_back(k);
        }
    }
    auto at = [&](uint32_t n) { return (home + n) & (words - 1); };
    for (uint32_t k : same) {
        ASSERT_EQ(write(k, k), 0);
    }
    auto before = r.slots();
    remove(same[1]);
    EXPECT_EQ(lumo_shm_word_hash(r.word(at(0))), same[0]);
    EXPECT_EQ(lumo_shm_word_hash(r.word(at(1))), same[2]);
    EXPECT_EQ(r.word(at(2)), 0u);
    EXPECT_EQ(r.header().index_seq, 2u);  // one shift: odd during it, even after
    EXPECT_EQ(r.find(same[2]), make_entry(same[2], same[2], 128));
    EXPECT_FALSE(r.find(same[1]).has_value());
    auto after = r.slots();
    EXPECT_EQ(after.size(), 2u);
    EXPECT_EQ(after[same[0]], before[same[0]]);
    EXPECT_EQ(after[same[2]], before[same[2]]);
    ASSERT_EQ(write(same[1], 99), 0);  // re-inserted: after the others in the run
    EXPECT_EQ(lumo_shm_word_hash(r.word(at(2))), same[1]);
    EXPECT_EQ(r.find(same[1]), make_entry(same[1], 99, 128));
}

// A hash with many collisions: keys that share one are told apart by the order.
uint32_t coarse_hash(const void *k) {
    return u32_hash(k) >> 4;
}

struct random_case {
    const char *name;
    uint32_t (*hash)(const void *);
};

class nacre_random_test : public nacre_test, public ::testing::WithParamInterface<random_case> {};

// Random inserts, replacements and removals, with keys crowded onto few index words, against a
// model: after each step the walk, every lookup and the count agree with it.
TEST_P(nacre_random_test, OperationsAgreeWithAModel) {
    name_ = unique_name("random");
    entry_size_ = 128;
    ASSERT_EQ(plat::nacreWriterInitialize(&w_, {128, 4, 0, u32_less, GetParam().hash, nullptr}), 0);
    ASSERT_EQ(plat::nacreWriterAttach(&w_, name_.c_str(), 32), 0);
    reader_mapping r(name_);
    ASSERT_EQ(r.error(), 0);
    const bool keyed = GetParam().hash == u32_hash;
    EXPECT_EQ(r.header().flags, keyed ? LUMO_SHM_FLAG_KEYED_U32 : 0u);
    std::map<uint32_t, uint64_t> model;
    std::mt19937 rng(7);
    std::vector<uint32_t> keys;
    for (uint32_t k = 0; k < 48; ++k) {
        keys.push_back(k % 3 == 0 ? k : k * 0x9e3779b9u);
    }
    for (int step = 0; step < 4000; ++step) {
        uint32_t k = keys[rng() % keys.size()];
        if (rng() % 3 == 0) {
            remove(k);
            model.erase(k);
        } else {
            int st = write(k, static_cast<uint64_t>(step));
            if (model.count(k) != 0 || model.size() < 32) {
                ASSERT_EQ(st, 0) << "step " << step;
                model[k] = static_cast<uint64_t>(step);
            } else {
                ASSERT_EQ(st, -ENOSPC) << "step " << step;
            }
        }
        if (step % 50 == 0 || step > 3900) {
            auto got = r.entries();
            ASSERT_EQ(got.size(), model.size()) << "step " << step;
            ASSERT_EQ(r.count(), model.size());
            for (auto &[mk, fill] : model) {
                ASSERT_EQ(got[mk], make_entry(mk, fill, 128)) << "step " << step;
                if (keyed) {
                    ASSERT_EQ(r.find(mk), make_entry(mk, fill, 128)) << "step " << step;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(hashes, nacre_random_test,
                         ::testing::Values(random_case{"key_itself", u32_hash},
                                           random_case{"colliding", coarse_hash}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(nacre_test, BadConfigurationNamesAndDetachedWritersAreRefused) {
    nacreWriter w{};
    int status = 0;
    uint32_t key = 1;
    EXPECT_EQ(plat::nacreWriterAttach(&w, "x", 4), -EINVAL);  // not initialised
    EXPECT_EQ(plat::nacreWriterInitialize(&w, {0, 4, 0, nullptr, nullptr, nullptr}), -EINVAL);
    EXPECT_EQ(plat::nacreWriterInitialize(&w, {8, 9, 0, nullptr, nullptr, nullptr}), -EINVAL);
    ASSERT_EQ(plat::nacreWriterInitialize(&w, {8, 4, 0, u32_less, u32_hash, nullptr}), 0);
    EXPECT_EQ(plat::nacreWriterFallibleWrite(&w, &key, &status), -ENODEV);  // not attached
    EXPECT_EQ(status, -ENODEV);
    plat::nacreWriterRemove(&w, &key);  // harmless
    EXPECT_EQ(plat::nacreWriterAttach(&w, "", 4), -EINVAL);
    EXPECT_EQ(plat::nacreWriterAttach(&w, "a/b", 4), -EINVAL);
    EXPECT_EQ(plat::nacreWriterAttach(&w, std::string(LUMO_SHM_NAME_SIZE, 'n').c_str(), 4),
              -ENAMETOOLONG);
    EXPECT_EQ(plat::nacreWriterAttach(&w, "lumo-test-zero", 0), -EINVAL);
    plat::nacreWriterDestroy(&w);  // never attached
    plat::nacreWriterDestroy(&w);  // twice
}

TEST_F(nacre_test, ASecondWriterIsRefusedWhileTheFirstHoldsTheTable) {
    attach(128, 4);
    ASSERT_EQ(write(1, 1), 0);
    EXPECT_EQ(plat::nacreWriterAttach(&w_, name_.c_str(), 4), -EBUSY);  // already attached
    nacreWriter other{};
    ASSERT_EQ(plat::nacreWriterInitialize(&other, {128, 4, 0, u32_less, u32_hash, nullptr}), 0);
    EXPECT_EQ(plat::nacreWriterAttach(&other, name_.c_str(), 4), -EBUSY);
    plat::nacreWriterDestroy(&other);
    reader_mapping r(name_);
    ASSERT_EQ(r.error(), 0);
    EXPECT_EQ(r.entries().size(), 1u);  // the first writer's table is untouched
}

// An object under the name that no writer holds (left by a writer that died, or made by
// someone else) is replaced by a fresh table: readers never see its contents.
TEST_F(nacre_test, StaleOrForeignObjectsAreReplaced) {
    for (bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "foreign" : "stale");
        std::string name = unique_name("stale");
        int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 4096), 0);
        ASSERT_EQ(pwrite(fd, "garbage", 7, 0), 7);
        if (foreign && geteuid() == 0) {
            ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        }
        close(fd);
        nacreWriter w{};
        ASSERT_EQ(plat::nacreWriterInitialize(&w, {128, 4, 0, u32_less, u32_hash, nullptr}), 0);
        ASSERT_EQ(plat::nacreWriterAttach(&w, name.c_str(), 4), 0);
        struct stat sb {};
        ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &sb), 0);
        EXPECT_EQ(sb.st_uid, geteuid());
        EXPECT_EQ(sb.st_mode & 0777, 0644u);
        reader_mapping r(name);
        EXPECT_EQ(r.error(), 0);
        EXPECT_TRUE(r.entries().empty());
        plat::nacreWriterDestroy(&w);
        EXPECT_FALSE(object_exists(name));
    }
}

TEST_F(nacre_test, DestroyUnlinksAndAReaderStillMappingSeesItClosed) {
    attach(128, 4);
    ASSERT_EQ(write(3, 3), 0);
    reader_mapping r(name_);
    ASSERT_EQ(r.error(), 0);
    plat::nacreWriterDestroy(&w_);
    EXPECT_FALSE(object_exists(name_));
    EXPECT_EQ(r.state(), LUMO_SHM_TABLE_CLOSED);
    EXPECT_EQ(r.entries().size(), 1u);  // the last contents stay readable
    int status = 0;
    auto e = make_entry(3, 4, 128);
    EXPECT_EQ(plat::nacreWriterFallibleWrite(&w_, e.data(), &status), -ENODEV);
}

// Reader threads copy slots while the writer rewrites, removes and re-inserts the same keys:
// a copy the seqlock accepts is never a mix of two writes. One reader uses the writer's own
// mapping (so ThreadSanitizer sees both sides), one maps the object by name as another process
// does.
TEST_F(nacre_test, ReadersRacingTheWriterNeverReturnATornEntry) {
    constexpr uint32_t ENTRY = 168;
    constexpr uint32_t KEYS = 4;
    constexpr uint64_t WRITES = 200000;
    attach(ENTRY, 8);
    std::atomic<bool> done{false};
    std::span<const unsigned char> own = plat::nacre_writer_mapping(&w_);
    auto reader = [&](const unsigned char *base, std::atomic<uint64_t> *good,
                      std::atomic<uint64_t> *torn) {
        const lumo_shm_geometry g = lumo_shm_geometry_of(base);
        std::vector<uint8_t> buf(ENTRY);
        while (!done.load(std::memory_order_relaxed)) {
            for (uint32_t i = 0; i < g.capacity; ++i) {
                uint32_t st = 0;
                if (!lumo_shm_try_read_slot(lumo_shm_slot(base, g, i), ENTRY, &st, buf.data()) ||
                    st != LUMO_SHM_SLOT_LIVE) {
                    continue;
                }
                uint32_t key;
                uint64_t fill;
                if (entry_whole(buf.data(), ENTRY, &key, &fill) && key >= 1 && key <= KEYS &&
                    fill % KEYS == key - 1) {
                    good->fetch_add(1, std::memory_order_relaxed);
                } else {
                    torn->fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
    };
    reader_mapping other(name_);
    ASSERT_EQ(other.error(), 0);
    std::atomic<uint64_t> good_own{0}, torn_own{0}, good_other{0}, torn_other{0};
    std::thread r1(reader, own.data(), &good_own, &torn_own);
    std::thread r2(reader, reinterpret_cast<const unsigned char *>(&other.header()), &good_other,
                   &torn_other);
    // At least WRITES writes, and on until both readers have run beside the writer (on a
    // loaded machine or two CPUs a reader may not be scheduled before WRITES are done).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (uint64_t n = 0; n < WRITES || ((good_own.load() == 0 || good_other.load() == 0) &&
                                        std::chrono::steady_clock::now() < give_up);
         ++n) {
        auto key = static_cast<uint32_t>(n % KEYS) + 1;
        if (n % 97 == 0) {
            remove(key);
        }
        if (write(key, n) != 0) {
            ADD_FAILURE() << "write " << n << " failed";
            break;
        }
    }
    done.store(true);
    r1.join();
    r2.join();
    EXPECT_EQ(torn_own.load(), 0u);
    EXPECT_EQ(torn_other.load(), 0u);
    EXPECT_GT(good_own.load(), 0u);
    EXPECT_GT(good_other.load(), 0u);
}

// A reader looking keys up while the writer removes and re-inserts keys of one crowded run,
// which moves the index words of the keys that stay: a key that is live for the whole lookup is
// always found, whole. gen[k] is odd while key k is live; the writer makes it even before it
// removes k and odd after it has written k.
TEST_F(nacre_test, LookupsRacingRemovalsNeverMissALiveKey) {
    constexpr uint32_t KEYS = 8;
    constexpr int OPS = 400000;
    attach(128, 16);
    const auto *h =
        reinterpret_cast<const lumo_shm_header *>(plat::nacre_writer_mapping(&w_).data());
    std::vector<uint32_t> keys;
    for (uint32_t k = 1; keys.size() < KEYS; ++k) {
        if (lumo_shm_home_word(k, h->index_count) == lumo_shm_home_word(1, h->index_count)) {
            keys.push_back(k);
        }
    }
    std::atomic<uint32_t> gen[KEYS] = {};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> checked{0}, missed{0};
    std::thread reader([&] {
        const unsigned char *base = plat::nacre_writer_mapping(&w_).data();
        const lumo_shm_geometry g = lumo_shm_geometry_of(base);
        std::vector<uint8_t> buf(128);
        for (uint32_t n = 0; !done.load(std::memory_order_relaxed); ++n) {
            const uint32_t i = n % KEYS;
            const uint32_t g1 = gen[i].load();
            if (g1 % 2 == 0) {
                continue;
            }
            int r;
            while ((r = lumo_shm_try_find(base, g, keys[i], buf.data())) == -EAGAIN) {
            }
            if (gen[i].load() != g1) {
                continue;  // removed meanwhile: either answer is right
            }
            uint32_t key;
            uint64_t fill;
            checked.fetch_add(1, std::memory_order_relaxed);
            if (r != 1 || !entry_whole(buf.data(), 128, &key, &fill) || key != keys[i]) {
                missed.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    std::mt19937 rng(3);
    for (int n = 0; n < OPS; ++n) {
        const uint32_t i = rng() % KEYS;
        if (gen[i].load() % 2 == 1) {
            gen[i].fetch_add(1);
            remove(keys[i]);
        } else {
            if (write(keys[i], static_cast<uint64_t>(n)) != 0) {
                ADD_FAILURE() << "write " << n << " failed";
                break;
            }
            gen[i].fetch_add(1);
        }
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(missed.load(), 0u);
    EXPECT_GT(checked.load(), 0u);
}

// The example reader, written from the format document alone, reads what the writer wrote.
TEST_F(nacre_test, PythonExampleReaderReadsTheTable) {
    const auto script =
        std::filesystem::path(__FILE__).parent_path() / "../../../docs/examples/read_shm.py";
    ASSERT_TRUE(std::filesystem::exists(script)) << script;
    attach(168, 16);
    std::vector<uint8_t> a = make_entry(0x80000000u, 0, 168);
    uint64_t packets = 5;
    uint32_t delay_min = 68719476;
    std::memcpy(a.data() + 32, &packets, 8);
    std::memcpy(a.data() + 112, &delay_min, 4);
    std::vector<uint8_t> b = make_entry(1, 0x0102030405060708ull, 168);
    int status = 0;
    for (const auto &e : {a, b, make_entry(9, 9, 168)}) {
        ASSERT_EQ(plat::nacreWriterFallibleWrite(&w_, e.data(), &status), 0);
    }
    remove(9);

    auto run = [&](const char *args, int *rc) {
        std::string cmd = "python3 " + script.string() + " " + args + " " + name_ + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, n);
        }
        *rc = p != nullptr ? pclose(p) : -1;
        return out;
    };
    auto hex = [](const std::vector<uint8_t> &e) {
        std::string s;
        char two[3];
        for (uint8_t c : e) {
            std::snprintf(two, sizeof(two), "%02x", c);
            s += two;
        }
        return s;
    };
    int rc = 0;
    std::string raw = run("--raw", &rc);
    EXPECT_EQ(rc, 0) << raw;
    EXPECT_EQ(raw, "1 " + hex(b) + "\n2147483648 " + hex(a) + "\n");

    std::string js = run("--json --layout rx", &rc);
    EXPECT_EQ(rc, 0) << js;
    EXPECT_NE(js.find("\"discriminator\": 2147483648"), std::string::npos) << js;
    EXPECT_NE(js.find("\"packets\": 5"), std::string::npos) << js;
    // No delay recorded: null, not the minimum's sentinel.
    EXPECT_NE(js.find("\"last\": null"), std::string::npos) << js;
    EXPECT_EQ(js.find("68719476"), std::string::npos) << js;
    EXPECT_NE(js.find("\"busy_slots\": 0"), std::string::npos) << js;
    EXPECT_LT(js.find("\"discriminator\": 1,"), js.find("\"discriminator\": 2147483648")) << js;
}

}  // namespace
}  // namespace lumo::test
