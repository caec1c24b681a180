// The shared-memory statistics tables as lumod writes them and readers map them: the object
// names, the table header, the entry slots, the key index and the lock-free reads. Every field
// is in host byte order. docs/shm-format.md describes the same bytes for readers in other
// languages.
//
// An object is a header, `capacity` entry slots and an index of `index_count` 8-byte words:
//
//   0        header_size                     index_offset                       object_size
//   +--------+--------+--------+-----+--------+--------+--------+-----+--------+
//   | header | slot 0 | slot 1 | ... | slot   | word 0 | word 1 | ... | word   |
//   |        |        |        |     | cap-1  |        |        |     | idx-1  |
//   +--------+--------+--------+-----+--------+--------+--------+-----+--------+
//
//   slot:  0      4        8                        8 + entry_size
//          +------+--------+------------------------+---------+
//          | seq  | state  | entry (key first)      | padding |
//          +------+--------+------------------------+---------+
//
//   index word: low 32 bits the key's hash (the key itself for the engine's tables), high 32
//   bits the entry's slot + 1; 0 is an empty word.
//
// An entry stays in its slot from insert to removal. The writer changes a slot only between two
// increments of its seq (odd while it writes), so a reader that sees the same even seq before
// and after copying a slot has a consistent copy. The index is open addressing with linear
// probing; a removal shifts later words back (no tombstones) while the header's index_seq is odd.
#pragma once

#include <atomic>
#include <bit>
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
inline constexpr uint32_t LUMO_SHM_NAME_SIZE = 48;  // table name, NUL-padded
inline constexpr uint32_t LUMO_SHM_SLOT_ENTRY_OFFSET = 8;
// Multiplier of the index hash (the golden-ratio hash_32).
inline constexpr uint32_t LUMO_SHM_HASH_MULTIPLIER = 0x61c88647u;

// Header flag: the key is the entry's first u32 and index words carry the key itself, so a
// reader may look a key up through the index. Without it a reader scans the slots.
inline constexpr uint32_t LUMO_SHM_FLAG_KEYED_U32 = 1;

enum lumo_shm_table_state : uint32_t {
    LUMO_SHM_TABLE_OPEN = 1,    // a writer is attached
    LUMO_SHM_TABLE_CLOSED = 2,  // the writer detached; the contents are final
};

enum lumo_shm_slot_state : uint32_t {
    LUMO_SHM_SLOT_FREE = 0,  // holds no entry; its bytes mean nothing to a reader
    LUMO_SHM_SLOT_LIVE = 1,  // holds an entry
};

// The object header. The writer fills every field before it stores magic, last, with release
// order; a reader that finds the magic may rely on the rest. Only count, state and index_seq
// change afterwards.
struct lumo_shm_header {
    uint64_t magic;                 // LUMO_SHM_MAGIC
    uint32_t version;               // LUMO_SHM_VERSION
    uint32_t header_size;           // offset of slot 0: a multiple of 8, >= LUMO_SHM_HEADER_SIZE
    uint32_t entry_size;            // bytes of one entry
    uint32_t key_size;              // bytes of the key at the start of an entry
    uint32_t capacity;              // entry slots: the most live entries the table takes
    uint32_t slot_size;             // stride of the slots: a multiple of 8, >= 8 + entry_size
    uint32_t index_count;           // index words: a power of two, at least twice the capacity
    uint32_t flags;                 // LUMO_SHM_FLAG_*
    uint64_t index_offset;          // header_size + capacity * slot_size
    uint64_t object_size;           // index_offset + index_count * 8
    uint32_t count;                 // live entries, updated after each insert or removal
    uint32_t state;                 // lumo_shm_table_state
    uint32_t index_seq;             // odd while a removal shifts index words
    uint32_t writer_pid;            // process id of the writer
    uint64_t reserved;              // 0
    char name[LUMO_SHM_NAME_SIZE];  // the table's name without the leading '/', NUL-padded
};
static_assert(sizeof(lumo_shm_header) == LUMO_SHM_HEADER_SIZE);
static_assert(offsetof(lumo_shm_header, version) == 8);
static_assert(offsetof(lumo_shm_header, header_size) == 12);
static_assert(offsetof(lumo_shm_header, entry_size) == 16);
static_assert(offsetof(lumo_shm_header, key_size) == 20);
static_assert(offsetof(lumo_shm_header, capacity) == 24);
static_assert(offsetof(lumo_shm_header, slot_size) == 28);
static_assert(offsetof(lumo_shm_header, index_count) == 32);
static_assert(offsetof(lumo_shm_header, flags) == 36);
static_assert(offsetof(lumo_shm_header, index_offset) == 40);
static_assert(offsetof(lumo_shm_header, object_size) == 48);
static_assert(offsetof(lumo_shm_header, count) == 56);
static_assert(offsetof(lumo_shm_header, state) == 60);
static_assert(offsetof(lumo_shm_header, index_seq) == 64);
static_assert(offsetof(lumo_shm_header, writer_pid) == 68);
static_assert(offsetof(lumo_shm_header, name) == 80);

// Index word of an entry: its key's hash and its slot.
[[nodiscard]] constexpr uint64_t lumo_shm_index_word(uint32_t hash, uint32_t slot) {
    return uint64_t{hash} | (uint64_t{slot} + 1) << 32;
}
[[nodiscard]] constexpr uint32_t lumo_shm_word_hash(uint64_t word) {
    return static_cast<uint32_t>(word);
}
// The slot an index word names; meaningful for a word that is not 0.
[[nodiscard]] constexpr uint32_t lumo_shm_word_slot(uint64_t word) {
    return static_cast<uint32_t>(word >> 32) - 1;
}

// Home word of a hash in an index of index_count words (a power of two); probing goes on
// linearly from there, wrapping at the end.
[[nodiscard]] constexpr uint32_t lumo_shm_home_word(uint32_t hash, uint32_t index_count) {
    const int bits = std::countr_zero(index_count);
    return bits == 0 ? 0 : (hash * LUMO_SHM_HASH_MULTIPLIER) >> (32 - bits);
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
        h->key_size > h->entry_size || h->capacity == 0 || h->slot_size % 8 != 0 ||
        h->slot_size < uint64_t{LUMO_SHM_SLOT_ENTRY_OFFSET} + h->entry_size ||
        h->index_count < h->capacity || (h->index_count & (h->index_count - 1)) != 0 ||
        std::memchr(h->name, 0, sizeof(h->name)) == nullptr) {
        return -EPROTO;
    }
    uint64_t index_offset = uint64_t{h->header_size} + uint64_t{h->capacity} * h->slot_size;
    if (h->index_offset != index_offset ||
        h->object_size != index_offset + uint64_t{h->index_count} * 8 ||
        object_size < h->object_size) {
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
        uint64_t v = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(src + i))
                         .load(std::memory_order_relaxed);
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

// Loads of the index and of index_seq, for readers.
[[nodiscard]] inline uint64_t lumo_shm_load_word(const unsigned char *index, uint32_t i) {
    return std::atomic_ref<uint64_t>(
               *reinterpret_cast<uint64_t *>(const_cast<unsigned char *>(index) + 8 * size_t{i}))
        .load(std::memory_order_acquire);
}
[[nodiscard]] inline uint32_t lumo_shm_load_index_seq(const lumo_shm_header *h,
                                                      std::memory_order order) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(h->index_seq)).load(order);
}

// Where things are in a table: the header's geometry, copied once by a reader so that later
// changes to the mapping cannot move its reads.
struct lumo_shm_geometry {
    uint32_t header_size;
    uint32_t entry_size;
    uint32_t capacity;
    uint32_t slot_size;
    uint32_t index_count;
    uint32_t flags;
    uint64_t index_offset;
};

// Valid only for a header lumo_shm_check_header accepted.
[[nodiscard]] inline lumo_shm_geometry lumo_shm_geometry_of(const void *base) {
    auto *h = static_cast<const lumo_shm_header *>(base);
    return {h->header_size, h->entry_size, h->capacity,    h->slot_size,
            h->index_count, h->flags,      h->index_offset};
}

[[nodiscard]] inline const unsigned char *lumo_shm_slot(const void *base,
                                                        const lumo_shm_geometry &g, uint32_t i) {
    return static_cast<const unsigned char *>(base) + g.header_size + uint64_t{i} * g.slot_size;
}

// One attempt to look a u32 key up through the index of a table with LUMO_SHM_FLAG_KEYED_U32:
// 1 with the entry copied into out (entry_size bytes), 0 when the table has no entry with the
// key, -EAGAIN when a removal shifted the index or a slot was being written meanwhile (retry).
[[nodiscard]] inline int lumo_shm_try_find(const void *base, const lumo_shm_geometry &g,
                                           uint32_t key, unsigned char *out) {
    auto *h = static_cast<const lumo_shm_header *>(base);
    const uint32_t seq = lumo_shm_load_index_seq(h, std::memory_order_acquire);
    if ((seq & 1) != 0) {
        return -EAGAIN;
    }
    const unsigned char *index = static_cast<const unsigned char *>(base) + g.index_offset;
    const uint32_t mask = g.index_count - 1;
    uint32_t i = lumo_shm_home_word(key, g.index_count);
    for (uint32_t n = 0; n < g.index_count; ++n, i = (i + 1) & mask) {
        const uint64_t w = lumo_shm_load_word(index, i);
        if (w == 0) {
            break;
        }
        if (lumo_shm_word_hash(w) != key || lumo_shm_word_slot(w) >= g.capacity) {
            continue;
        }
        uint32_t state = 0;
        if (!lumo_shm_try_read_slot(lumo_shm_slot(base, g, lumo_shm_word_slot(w)), g.entry_size,
                                    &state, out)) {
            return -EAGAIN;
        }
        uint32_t k;
        std::memcpy(&k, out, sizeof(k));
        if (state == LUMO_SHM_SLOT_LIVE && k == key) {
            return 1;
        }
        // Removed (or its slot reused) since the word was read: go on, the end decides.
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return lumo_shm_load_index_seq(h, std::memory_order_relaxed) == seq ? 0 : -EAGAIN;
}

}  // namespace lumo
