// The writer pack on the sim backend: the three tables it sets up and tears down, and entries
// created, written and deleted by key in the right table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/trace.h"
#include "engine/shm/nwp.h"
#include "platform/sim/sim.h"

namespace lumo::test {
namespace {

// A record of type T with the key and every other byte `fill`.
template <class T>
T record(uint32_t key, uint8_t fill) {
    T r;
    // The fill covers padding as well, so two records built from the same arguments match byte for
    // byte.
    std::memset(&r, fill, sizeof(r));
    // Copied after the fill, which would otherwise overwrite it; the key is taken to be the first
    // four bytes of the record.
    std::memcpy(&r, &key, sizeof(key));
    return r;
}

// The whole object as raw bytes, the form in which sim::nacre_entries returns table contents, so
// that one comparison covers every field.
template <class T>
std::vector<uint8_t> bytes(const T &r) {
    const auto *p = reinterpret_cast<const uint8_t *>(&r);
    return {p, p + sizeof(r)};
}

using tx = lumo_tx_stats;
using rx = lumo_rx_stats;
using md = lumo_module_stats;

// The address of a temporary, for the duration of the call it is passed to.
template <class T>
const T *ptr(const T &r) {
    return &r;
}

class nwp_test : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        lumo_debugs.global_level.store(1);
    }
    // Destroys the pack even when a test has done so itself, since a second destroy does nothing.
    // The errors are looked at afterwards so that those raised by the teardown count too; front()
    // is evaluated only when the check fails, hence not on an empty list.
    void TearDown() override {
        nwp_destroy(&pack_);
        EXPECT_TRUE(sim::errors().empty()) << sim::errors().front();
    }

    nacre_writer_pack pack_{};
};

TEST_F(nwp_test, InitializeSetsUpThreeTablesAndDestroyRemovesThem) {
    EXPECT_FALSE(nwp_is_initialized(&pack_));
    nwp_destroy(&pack_);  // not initialised: nothing
    nwp_initialize(&pack_);
    EXPECT_TRUE(nwp_is_initialized(&pack_));
    for (const char *name : {"bfdStats-tx", "bfdStats-rx", "bfdStats-module"}) {
        EXPECT_TRUE(sim::nacre_table_exists(name)) << name;
    }
    EXPECT_EQ(sim::count_logs("Unable to set up"), 0u);
    nwp_destroy(&pack_);
    EXPECT_FALSE(nwp_is_initialized(&pack_));
    for (const char *name : {"bfdStats-tx", "bfdStats-rx", "bfdStats-module"}) {
        EXPECT_FALSE(sim::nacre_table_exists(name)) << name;
    }
    nwp_destroy(&pack_);  // twice: nothing
}

TEST_F(nwp_test, EntriesGoToTheirOwnTableByKey) {
    nwp_initialize(&pack_);
    // Held for the entry calls and table reads below. It is taken after nwp_initialize and, being
    // local to the test body, let go before TearDown destroys the pack.
    plat::spin_guard_bh g(lumo_nacre_lock);
    EXPECT_EQ(nwp_write_tx_entry(&pack_, ptr(record<tx>(7, 1))), 0);
    EXPECT_EQ(nwp_write_rx_entry(&pack_, ptr(record<rx>(7, 2))), 0);
    EXPECT_EQ(nwp_write_rx_entry(&pack_, ptr(record<rx>(7, 3))), 0);  // replaces
    // Read as signed, this key would be negative and sort before 1. Key 1 is created after it, so
    // insertion order would not give the order expected below either.
    EXPECT_EQ(nwp_write_md_entry(&pack_, ptr(record<md>(0x80000000u, 4))), 0);
    EXPECT_EQ(nwp_create_md_entry(&pack_, 1), 0);

    using table = std::vector<std::vector<uint8_t>>;
    EXPECT_EQ(sim::nacre_entries("bfdStats-tx"), table{bytes(record<tx>(7, 1))});
    EXPECT_EQ(sim::nacre_entries("bfdStats-rx"), table{bytes(record<rx>(7, 3))});
    // In key order: 1 before 2^31, the created entry zeroed but for its key.
    EXPECT_EQ(sim::nacre_entries("bfdStats-module"),
              (table{bytes(record<md>(1, 0)), bytes(record<md>(0x80000000u, 4))}));

    // Key 7 is in the tx table as well; the tx size of 1 below shows that the deletion stayed in
    // its own table.
    nwp_delete_rx_entry(&pack_, 7);
    nwp_delete_tx_entry(&pack_, 99);  // never written: nothing changes
    nwp_delete_md_entry(&pack_, 1);
    EXPECT_TRUE(sim::nacre_entries("bfdStats-rx").empty());
    EXPECT_EQ(sim::nacre_entries("bfdStats-tx").size(), 1u);
    EXPECT_EQ(sim::nacre_entries("bfdStats-module").size(), 1u);
    EXPECT_EQ(nwp_create_tx_entry(&pack_, 8), 0);
    EXPECT_EQ(nwp_create_rx_entry(&pack_, 8), 0);
    // back() is the highest key: 8 follows the 7 still in tx, and is alone in the emptied rx.
    EXPECT_EQ(sim::nacre_entries("bfdStats-tx").back(), bytes(record<tx>(8, 0)));
    EXPECT_EQ(sim::nacre_entries("bfdStats-rx").back(), bytes(record<rx>(8, 0)));
}

TEST_F(nwp_test, WriteFailuresAndAFullTableReturnTheStatus) {
    nwp_initialize(&pack_);
    plat::spin_guard_bh g(lumo_nacre_lock);
    sim::fail_nacre_write(1, -EIO);
    EXPECT_EQ(nwp_write_tx_entry(&pack_, ptr(record<tx>(1, 1))), -EIO);
    EXPECT_TRUE(sim::nacre_entries("bfdStats-tx").empty());
    for (uint32_t k = 1; k <= LUMO_SHM_MODULE_CAPACITY; ++k) {
        ASSERT_EQ(nwp_create_md_entry(&pack_, k), 0);
    }
    // Keys 1 up to the capacity are in, and one more is refused. Any non-zero status will do; the
    // size check shows that the table did not grow.
    EXPECT_NE(nwp_create_md_entry(&pack_, LUMO_SHM_MODULE_CAPACITY + 1), 0);
    EXPECT_EQ(sim::nacre_entries("bfdStats-module").size(), LUMO_SHM_MODULE_CAPACITY);
}

TEST_F(nwp_test, ATableThatCannotBeSetUpIsLoggedAndItsWritesFail) {
    // Another writer holds "bfdStats-rx" with entries of another size.
    plat::nacreWriter squatter{};
    ASSERT_EQ(plat::nacreWriterInitialize(&squatter, {8, 4, 0, nullptr, nullptr, nullptr}), 0);
    ASSERT_EQ(plat::nacreWriterAttach(&squatter, "bfdStats-rx", 4), 0);
    nwp_initialize(&pack_);
    // One table failing does not stop the pack: it counts as initialised, rx writes report an
    // error, and tx writes still succeed.
    EXPECT_TRUE(nwp_is_initialized(&pack_));
    EXPECT_TRUE(sim::has_log("lumo Netlink: Unable to set up shared memory table bfdStats-rx"));
    plat::spin_guard_bh g(lumo_nacre_lock);
    EXPECT_NE(nwp_write_rx_entry(&pack_, ptr(record<rx>(1, 1))), 0);
    EXPECT_EQ(nwp_write_tx_entry(&pack_, ptr(record<tx>(1, 1))), 0);
}

TEST(nir_key, ComparesUnsignedAndHashesToTheKey) {
    const uint32_t one = 1;
    const uint32_t big = 0x80000000u;
    EXPECT_TRUE(nir_key_less(&one, &big));
    EXPECT_FALSE(nir_key_less(&big, &one));
    EXPECT_FALSE(nir_key_less(&one, &one));
    EXPECT_EQ(nir_key_hash(&big), big);
    EXPECT_EQ(nir_key_hash(&one), one);
}

}  // namespace
}  // namespace lumo::test
