// The shared-memory statistics tables of the engine: the writer pack `nwp` with one writer per
// table ("bfdStats-tx", "bfdStats-rx", "bfdStats-module"), set up at start and torn down at
// stop when toggle_BfdShmemStats_enabled is set, and the create, write and delete operations
// the statistics exports and record releases use. Every table is keyed by the u32 at the start
// of its entries.
//
// Locking: every write, create and delete runs under lumo_nacre_lock, taken with bottom halves
// disabled around that single call and nothing else; it is the last lock of the engine's order.
// nwp_initialize and nwp_destroy run at start and stop, when nothing else uses the pack.
#pragma once

#include <cstdint>

#include "engine/core/locks.h"
#include "lumo/shm_format.h"
#include "lumo/stats.h"
#include "platform/lock.h"
#include "platform/nacre.h"

namespace lumo {

static_assert(sizeof(lumo_tx_stats) == LUMO_SHM_TX_ENTRY_SIZE);
static_assert(sizeof(lumo_rx_stats) == LUMO_SHM_RX_ENTRY_SIZE);
static_assert(sizeof(lumo_module_stats) == LUMO_SHM_MODULE_ENTRY_SIZE);

struct nacre_writer_pack {
    plat::nacreWriter tx;  // "bfdStats-tx", keyed by the packet's discriminator
    plat::nacreWriter rx;  // "bfdStats-rx", keyed by the session's discriminator
    plat::nacreWriter md;  // "bfdStats-module", keyed by the VRF's namespace identifier
    uint8_t initialized;   // 1 after nwp_initialize, 0 before it and after nwp_destroy
};

extern nacre_writer_pack nwp;

// The key description given to the tables: u32 keys compared unsigned, hashed as themselves.
[[nodiscard]] bool nir_key_less(const void *a, const void *b);
[[nodiscard]] uint32_t nir_key_hash(const void *key);

// Sets the transmit, receive and module tables up, in that order, and marks the pack
// initialised even when a table could not be had (it is logged; writes to it then fail).
void nwp_initialize(nacre_writer_pack *p);
[[nodiscard]] bool nwp_is_initialized(const nacre_writer_pack *p);
// Destroys the three tables when the pack is initialised; otherwise does nothing.
void nwp_destroy(nacre_writer_pack *p);

// Store a complete entry (its key in the first 4 bytes), inserting it or replacing the entry
// with its key: 0 when stored, otherwise the table's non-zero status and the table is as it was.
[[nodiscard]] int nwp_write_tx_entry(nacre_writer_pack *p, const lumo_tx_stats *entry)
    LUMO_REQUIRES(lumo_nacre_lock);
[[nodiscard]] int nwp_write_rx_entry(nacre_writer_pack *p, const lumo_rx_stats *entry)
    LUMO_REQUIRES(lumo_nacre_lock);
[[nodiscard]] int nwp_write_md_entry(nacre_writer_pack *p, const lumo_module_stats *entry)
    LUMO_REQUIRES(lumo_nacre_lock);

// Remove the entry with the key; a missing key is harmless.
void nwp_delete_tx_entry(nacre_writer_pack *p, uint32_t key) LUMO_REQUIRES(lumo_nacre_lock);
void nwp_delete_rx_entry(nacre_writer_pack *p, uint32_t key) LUMO_REQUIRES(lumo_nacre_lock);
void nwp_delete_md_entry(nacre_writer_pack *p, uint32_t key) LUMO_REQUIRES(lumo_nacre_lock);

// Write a zeroed entry with the key, as the write operations do.
[[nodiscard]] int nwp_create_tx_entry(nacre_writer_pack *p, uint32_t key)
    LUMO_REQUIRES(lumo_nacre_lock);
[[nodiscard]] int nwp_create_rx_entry(nacre_writer_pack *p, uint32_t key)
    LUMO_REQUIRES(lumo_nacre_lock);
[[nodiscard]] int nwp_create_md_entry(nacre_writer_pack *p, uint32_t key)
    LUMO_REQUIRES(lumo_nacre_lock);

}  // namespace lumo
