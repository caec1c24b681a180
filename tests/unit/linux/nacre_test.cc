#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "lumo/nacre.h"
#include "platform/nacre.h"

namespace lumo::plat::test {
namespace {

constexpr uint32_t k_entry_size = 128;

using entry = std::vector<uint8_t>;

entry make_entry(uint32_t key, uint8_t fill) {
    entry e(k_entry_size, fill);
    std::memcpy(e.data(), &key, sizeof(key));
    return e;
}

// An independent reader of a table, as another process would read it.
std::optional<std::map<uint32_t, entry>> read_table(const std::string &name,
                                                    uint32_t *count = nullptr) {
    int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st;
    fstat(fd, &st);
    void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    const auto *base = static_cast<const unsigned char *>(map);
    lumo_nacre_header h;
    std::memcpy(&h, base, sizeof(h));
    std::map<uint32_t, entry> out;
    if (h.magic == LUMO_NACRE_MAGIC && h.version == LUMO_NACRE_VERSION) {
        for (uint32_t i = 0; i < h.slots; ++i) {
            const unsigned char *slot = base + LUMO_NACRE_SLOTS_OFFSET + size_t{i} * h.slot_size;
            for (;;) {
                auto *seq = reinterpret_cast<const uint32_t *>(slot);
                uint32_t before = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
                if (before % 2 != 0) {
                    continue;
                }
                lumo_nacre_slot_header sh;
                std::memcpy(&sh, slot, sizeof(sh));
                entry e(slot + sizeof(sh), slot + sizeof(sh) + h.entry_size);
                __atomic_thread_fence(__ATOMIC_ACQUIRE);
                if (__atomic_load_n(seq, __ATOMIC_RELAXED) != before) {
                    continue;
                }
                if (sh.state == LUMO_NACRE_USED) {
                    uint32_t key;
                    std::memcpy(&key, e.data(), sizeof(key));
                    out[key] = e;
                }
                break;
            }
        }
    }
    if (count != nullptr) {
        *count = h.count;
    }
    munmap(map, static_cast<size_t>(st.st_size));
    return out;
}

uint32_t key_hash(const void *key) {
    uint32_t k;
    std::memcpy(&k, key, sizeof(k));
    return k;
}

bool key_less(const void *a, const void *b) {
    return key_hash(a) < key_hash(b);
}

class nacre : public ::testing::Test {
  protected:
    void SetUp() override {
        nacreWriterConfig config{k_entry_size, 4, 0, key_less, key_hash, nullptr};
        ASSERT_EQ(nacreWriterInitialize(&writer_, config), 0);
        ASSERT_EQ(nacreWriterAttach(&writer_, name_.c_str(), capacity_), 0);
    }
    void TearDown() override { nacreWriterDestroy(&writer_); }
    int write(const entry &e) {
        int status = -1;
        nacreWriterFallibleWrite(&writer_, e.data(), &status);
        return status;
    }
    void remove(uint32_t key) { nacreWriterRemove(&writer_, &key); }

    std::string name_ = "lumo_test_nacre_" + std::to_string(getpid());
    uint32_t capacity_ = 64;
    nacreWriter writer_;
};

TEST_F(nacre, entries_are_stored_replaced_and_removed_by_key) {
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm/" + name_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(write(make_entry(7, 0xaa)), 0);
    EXPECT_EQ(write(make_entry(0x80000000u, 0xbb)), 0);
    EXPECT_EQ(write(make_entry(7, 0xcc)), 0);  // replaces
    remove(12345);                             // never written: nothing happens
    uint32_t count = 0;
    auto table = read_table(name_, &count);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ(table->at(7), make_entry(7, 0xcc));
    EXPECT_EQ(table->at(0x80000000u), make_entry(0x80000000u, 0xbb));
    remove(7);
    table = read_table(name_, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(table->count(7), 0u);
    EXPECT_EQ(table->count(0x80000000u), 1u);
}

TEST_F(nacre, a_full_table_refuses_new_keys_and_stays_as_it_was) {
    for (uint32_t k = 1; k <= capacity_; ++k) {
        ASSERT_EQ(write(make_entry(k, static_cast<uint8_t>(k))), 0);
    }
    EXPECT_NE(write(make_entry(capacity_ + 1, 1)), 0);
    EXPECT_EQ(write(make_entry(3, 0xee)), 0);  // an existing key is still replaced
    uint32_t count = 0;
    auto table = read_table(name_, &count);
    EXPECT_EQ(count, capacity_);
    EXPECT_EQ(table->size(), capacity_);
    EXPECT_EQ(table->count(capacity_ + 1), 0u);
    EXPECT_EQ(table->at(3), make_entry(3, 0xee));
}

TEST_F(nacre, churn_keeps_every_live_key_findable) {
    // Keys come and go far more often than the table has slots: tombstones must neither
    // lose entries nor use the table up.
    std::map<uint32_t, uint8_t> live;
    uint32_t next = 1;
    for (int round = 0; round < 5000; ++round) {
        if (live.size() < capacity_ / 2 || round % 3 != 0) {
            uint32_t k = next++ * 2654435761u;
            ASSERT_EQ(write(make_entry(k, static_cast<uint8_t>(round))), 0) << round;
            live[k] = static_cast<uint8_t>(round);
        }
        if (live.size() > capacity_ / 2) {
            auto victim = live.begin();
            std::advance(victim, round % live.size());
            remove(victim->first);
            live.erase(victim);
        }
    }
    uint32_t count = 0;
    auto table = read_table(name_, &count);
    EXPECT_EQ(count, live.size());
    ASSERT_EQ(table->size(), live.size());
    for (auto [k, fill] : live) {
        EXPECT_EQ(table->at(k), make_entry(k, fill));
    }
}

TEST(nacre_writer, destroy_removes_the_table_and_unattached_writers_refuse) {
    std::string name = "lumo_test_nacre_d_" + std::to_string(getpid());
    nacreWriter w;
    nacreWriterConfig bad{4, 8, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(nacreWriterInitialize(&w, bad), -EINVAL);
    nacreWriterConfig config{k_entry_size, 4, 0, key_less, key_hash, nullptr};
    ASSERT_EQ(nacreWriterInitialize(&w, config), 0);
    entry e = make_entry(1, 1);
    int status = 0;
    nacreWriterFallibleWrite(&w, e.data(), &status);
    EXPECT_NE(status, 0);
    ASSERT_EQ(nacreWriterAttach(&w, name.c_str(), 16), 0);
    nacreWriterFallibleWrite(&w, e.data(), &status);
    EXPECT_EQ(status, 0);
    nacreWriterDestroy(&w);
    EXPECT_FALSE(read_table(name).has_value());
    nacreWriterDestroy(&w);  // twice: nothing left to do
}

}  // namespace
}  // namespace lumo::plat::test
