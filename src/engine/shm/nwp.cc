// The writer pack over the platform's nacre tables.
#include "engine/shm/nwp.h"

#include <cstring>

#include "engine/core/locks.h"
#include "engine/core/trace.h"

namespace lumo {

// Wraps three table writers, for transmit, receive and module entries, behind one pack with typed
// write, delete and create functions. nwp_initialize sets the writers up and nwp_destroy ends
// them. Nothing here takes a lock: the statistics exporters hold lumo_nacre_lock around their
// writes.
nacre_writer_pack nwp;

namespace {

constexpr uint32_t NWP_KEY_SIZE = 4;

// Attaches only a writer that was initialized. A failure is logged but not returned, so the pack's
// initialized flag says that setup has run, not that each table is attached.
void setup_table(plat::nacreWriter *w, const char *name, uint32_t entry_size, uint32_t capacity) {
    plat::nacreWriterConfig config{entry_size,   NWP_KEY_SIZE, 0,
                                   nir_key_less, nir_key_hash, nullptr};
    int err = plat::nacreWriterInitialize(w, config);
    if (err == 0) {
        err = plat::nacreWriterAttach(w, name, capacity);
    }
    if (err != 0) {
        LUMO_LOG(1, "lumo Netlink: Unable to set up shared memory table %s due to %d", name, err);
    }
}

// The result comes through the status argument, which starts at 0; the call's own return value is
// dropped.
int write_entry(plat::nacreWriter *w, const void *entry) {
    int status = 0;
    (void)plat::nacreWriterFallibleWrite(w, entry, &status);
    return status;
}

// A zeroed entry with the key, built on the stack.
template <class Entry>
int create_entry(plat::nacreWriter *w, uint32_t key) {
    Entry entry{};
    // The key fills the first four bytes of the entry, so each entry type must begin with its
    // 32-bit key.
    std::memcpy(&entry, &key, sizeof(key));
    return write_entry(w, &entry);
}

}  // namespace

bool nir_key_less(const void *a, const void *b) {
    uint32_t ka;
    uint32_t kb;
    // Copying the bytes puts no alignment demand on the pointers.
    std::memcpy(&ka, a, sizeof(ka));
    std::memcpy(&kb, b, sizeof(kb));
    return ka < kb;
}

// The key is its own hash: 7 gives 7, and equal keys give equal hashes.
uint32_t nir_key_hash(const void *key) {
    uint32_t k;
    std::memcpy(&k, key, sizeof(k));
    return k;
}

void nwp_initialize(nacre_writer_pack *p) {
    setup_table(&p->tx, LUMO_SHM_TX_TABLE, sizeof(lumo_tx_stats), LUMO_SHM_TX_CAPACITY);
    setup_table(&p->rx, LUMO_SHM_RX_TABLE, sizeof(lumo_rx_stats), LUMO_SHM_RX_CAPACITY);
    setup_table(&p->md, LUMO_SHM_MODULE_TABLE, sizeof(lumo_module_stats), LUMO_SHM_MODULE_CAPACITY);
    p->initialized = 1;
}

bool nwp_is_initialized(const nacre_writer_pack *p) {
    return p->initialized != 0;
}

void nwp_destroy(nacre_writer_pack *p) {
    // Makes a second call, or one without a prior setup, do nothing.
    if (p->initialized == 0) {
        return;
    }
    plat::nacreWriterDestroy(&p->tx);
    plat::nacreWriterDestroy(&p->rx);
    plat::nacreWriterDestroy(&p->md);
    p->initialized = 0;
}

int nwp_write_tx_entry(nacre_writer_pack *p, const lumo_tx_stats *entry) {
    return write_entry(&p->tx, entry);
}
int nwp_write_rx_entry(nacre_writer_pack *p, const lumo_rx_stats *entry) {
    return write_entry(&p->rx, entry);
}
int nwp_write_md_entry(nacre_writer_pack *p, const lumo_module_stats *entry) {
    return write_entry(&p->md, entry);
}

void nwp_delete_tx_entry(nacre_writer_pack *p, uint32_t key) {
    // Removal needs the key alone; its address is that of the parameter, valid only during the
    // call.
    plat::nacreWriterRemove(&p->tx, &key);
}
void nwp_delete_rx_entry(nacre_writer_pack *p, uint32_t key) {
    plat::nacreWriterRemove(&p->rx, &key);
}
void nwp_delete_md_entry(nacre_writer_pack *p, uint32_t key) {
    plat::nacreWriterRemove(&p->md, &key);
}

int nwp_create_tx_entry(nacre_writer_pack *p, uint32_t key) {
    // Everything after the key is 0 until a full entry is written under the same key.
    return create_entry<lumo_tx_stats>(&p->tx, key);
}
int nwp_create_rx_entry(nacre_writer_pack *p, uint32_t key) {
    return create_entry<lumo_rx_stats>(&p->rx, key);
}
int nwp_create_md_entry(nacre_writer_pack *p, uint32_t key) {
    return create_entry<lumo_module_stats>(&p->md, key);
}

}  // namespace lumo
