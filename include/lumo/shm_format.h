// The shared-memory statistics tables as lumod writes them and readers map them: the object
// names, the table header, the slots and the lock-free read of one slot. Every field is in host
// byte order. docs/shm-format.md describes the same bytes for readers in other languages.
//
// An object is a header followed by slot_count slots of slot_size bytes:
//
//   0                 128              128 + slot_size
//   +-----------------+----------------+----------------+---
//   | lumo_shm_header | slot 0         | slot 1         | ...
//   +-----------------+----------------+----------------+---
//
//   slot:  0      4        8                        8 + entry_size
//          +------+--------+------------------------+---------+
//          | seq  | state  | entry (key first)      | padding |
//          +------+--------+------------------------+---------+
//
// One writer changes a slot only between two increments of its seq (odd while it writes), so a
// reader that sees the same even seq before and after copying a slot has a consistent copy.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumo {

// The tables of the engine: object "/" + name, entry size, capacity in entries.
inline constexpr const char *LUMO_SHM_TX_TABLE = "bfdStats-tx";
inline constexpr const char *LUMO_SHM_RX_TABLE = "bfdStats-rx";
inline constexpr const char *LUMO_SHM_MODULE_TABLE = "bfdStats-module";
inline constexpr uint32_t LUMO_SHM_TX_ENTRY_SIZE = 184;
inline constexpr uint32_t LUMO_SHM_RX_ENTRY_SIZE = 168;
inline constexpr uint32_t LUMO_SHM_MODULE_ENTRY_SIZE = 128;
inline constexpr uint32_t LUMO_SHM_TX_CAPACITY = 32768;
inline constexpr uint32_t LUMO_SHM_RX_CAPACITY = 32768;
inline constexpr uint32_t LUMO_SHM_MODULE_CAPACITY = 8192;

// "LUMOSTAT" in the first 8 bytes of the object (as a u64 on a little-endian machine).
inline constexpr uint64_t LUMO_SHM_MAGIC = 0x54415453'4f4d554cull;
inline constexpr uint32_t LUMO_SHM_VERSION = 1;
inline constexpr uint32_t LUMO_SHM_HEADER_SIZE = 128;
inline constexpr uint32_t LUMO_SHM_NAME_SIZE = 64;  // table name, NUL-padded
inline constexpr uint32_t LUMO_SHM_SLOT_ENTRY_OFFSET = 8;
// Multiplier of the home-slot hash (the golden-ratio hash_32).
inline constexpr uint32_t LUMO_SHM_HASH_MULTIPLIER = 0x61c88647u;

// Header flag: the key is the entry's first u32 and its home slot is lumo_shm_home_slot(key),
// so a reader may look a key up by probing. Without it a reader scans every slot.
inline constexpr uint32_t LUMO_SHM_FLAG_KEYED_U32 = 1;

enum lumo_shm_table_state : uint32_t {
    LUMO_SHM_TABLE_OPEN = 1,    // a writer is attached
    LUMO_SHM_TABLE_CLOSED = 2,  // the writer detached; the contents are final
};

enum lumo_shm_slot_state : uint32_t {
    LUMO_SHM_SLOT_EMPTY = 0,    // never used, or cleared: ends every probe
    LUMO_SHM_SLOT_LIVE = 1,     // holds an entry
    LUMO_SHM_SLOT_REMOVED = 2,  // tombstone: its entry was removed; probes go on past it
};

// The object header. The writer fills every field before it stores magic, last, with release
// order; a reader that finds the magic may rely on the rest. count and state change later.
struct lumo_shm_header {
    uint64_t magic;        // LUMO_SHM_MAGIC
    uint32_t version;      // LUMO_SHM_VERSION
    uint32_t header_size;  // offset of slot 0; at least LUMO_SHM_HEADER_SIZE
    uint32_t entry_size;   // bytes of one entry
    uint32_t key_size;     // bytes of the key at the start of an entry
    uint32_t capacity;     // most live entries the table takes
    uint32_t slot_count;   // a power of two, at least twice the capacity
    uint32_t slot_size;    // stride of the slots: a multiple of 8, >= 8 + entry_size
    uint32_t flags;        // LUMO_SHM_FLAG_*
    uint32_t count;        // live entries, updated after each insert or removal
    uint32_t state;        // lumo_shm_table_state
    uint32_t writer_pid;   // process id of the writer
    uint32_t reserved;     // 0
    uint64_t object_size;  // header_size + slot_count * slot_size
    char name[LUMO_SHM_NAME_SIZE];  // the table's name without the leading '/', NUL-padded
};
static_assert(sizeof(lumo_shm_header) == LUMO_SHM_HEADER_SIZE);
static_assert(offsetof(lumo_shm_header, version) == 8);
static_assert(offsetof(lumo_shm_header, header_size) == 12);
static_assert(offsetof(lumo_shm_header, entry_size) == 16);
static_assert(offsetof(lumo_shm_header, key_size) == 20);
static_assert(offsetof(lumo_shm_header, capacity) == 24);
static_assert(offsetof(lumo_shm_header, slot_count) == 28);
static_assert(offsetof(lumo_shm_header, slot_size) == 32);
static_assert(offsetof(lumo_shm_header, flags) == 36);
static_assert(offsetof(lumo_shm_header, count) == 40);
static_assert(offsetof(lumo_shm_header, state) == 44);
static_assert(offsetof(lumo_shm_header, writer_pid) == 48);
static_assert(offsetof(lumo_shm_header, object_size) == 56);
static_assert(offsetof(lumo_shm_header, name) == 64);

// Home slot of a u32 key in a table of slot_count slots (a power of two); probing goes on
// linearly from there, wrapping at the end.
[[nodiscard]] constexpr uint32_t lumo_shm_home_slot(uint32_t key, uint32_t slot_count) {
    uint32_t bits = 0;
    while ((1u << bits) < slot_count) {
        ++bits;
    }
    return bits == 0 ? 0 : (key * LUMO_SHM_HASH_MULTIPLIER) >> (32 - bits);
}

// Checks a mapped object of object_size bytes: 0 when its header is valid for entries of
// entry_size bytes (0: any size), -EAGAIN while the writer is still setting it up, -EPROTO when
// it is not a table of this format, -EMSGSIZE when it is one with entries of another size.
[[nodiscard]] inline int lumo_shm_check_header(const void *base, uint64_t object_size,
                                               uint32_t entry_size) {
    if (object_size < LUMO_SHM_HEADER_SIZE) {
        return -EAGAIN;  // created, not yet sized
    }
    auto *h = static_cast<const lumo_shm_header *>(base);
    uint64_t magic =
        std::atomic_ref<uint64_t>(const_cast<uint64_t &>(h->magic)).load(std::memory_order_acquire);
    if (magic == 0) {
        return -EAGAIN;
    }
    if (magic != LUMO_SHM_MAGIC || h->version != LUMO_SHM_VERSION ||
        h->header_size < LUMO_SHM_HEADER_SIZE || h->header_size % 8 != 0 || h->key_size == 0 ||
        h->key_size > h->entry_size || h->slot_count == 0 ||
        (h->slot_count & (h->slot_count - 1)) != 0 || h->slot_size % 8 != 0 ||
        h->slot_size < uint64_t{LUMO_SHM_SLOT_ENTRY_OFFSET} + h->entry_size ||
        std::memchr(h->name, 0, sizeof(h->name)) == nullptr) {
        return -EPROTO;
    }
    uint64_t need = uint64_t{h->header_size} + uint64_t{h->slot_count} * h->slot_size;
    if (h->object_size != need || object_size < need) {
        return -EPROTO;
    }
    if (entry_size != 0 && h->entry_size != entry_size) {
        return -EMSGSIZE;
    }
    return 0;
}

// One attempt at a consistent copy of a slot: true when state and entry (entry_size bytes into
// out) were copied while no write was in progress, false when a write overlapped (retry).
// Works on a read-only mapping. The entry words are read with relaxed atomic loads between an
// acquire load of seq and an acquire fence, so the copy is free of data races.
[[nodiscard]] inline bool lumo_shm_try_read_slot(const unsigned char *slot, uint32_t entry_size,
                                                 uint32_t *state, unsigned char *out) {
    auto word32 = [slot](size_t off) {
        return std::atomic_ref<uint32_t>(
            *reinterpret_cast<uint32_t *>(const_cast<unsigned char *>(slot) + off));
    };
    uint32_t seq1 = word32(0).load(std::memory_order_acquire);
    if ((seq1 & 1) != 0) {
        return false;
    }
    uint32_t st = word32(4).load(std::memory_order_relaxed);
    unsigned char *src = const_cast<unsigned char *>(slot) + LUMO_SHM_SLOT_ENTRY_OFFSET;
    size_t i = 0;
    for (; i + 8 <= entry_size; i += 8) {
        uint64_t v =
            std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(src + i)).load(
                std::memory_order_relaxed);
        std::memcpy(out + i, &v, 8);
    }
    for (; i < entry_size; ++i) {
        out[i] = std::atomic_ref<unsigned char>(src[i]).load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (word32(0).load(std::memory_order_relaxed) != seq1) {
        return false;
    }
    *state = st;
    return true;
}

}  // namespace lumo
