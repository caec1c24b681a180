// The shared-memory statistics tables as readers in other processes see them: POSIX shared
// memory objects "/bfdStats-tx", "/bfdStats-rx" and "/bfdStats-module" (files of /dev/shm),
// mode 0644, written by lumod only. All fields are in host byte order.
//
//   offset 0    lumo_nacre_header (64 bytes)
//   offset 64   slot 0, slot 1, ... slot (slots - 1), each slot_size bytes:
//
//     0      4      8
//     +------+------+--------------------------------+--------
//     | seq  | state| entry (entry_size bytes)       | padding to slot_size (a multiple of 8)
//     +------+------+--------------------------------+--------
//
// An entry's first key_size bytes are its key (a u32 for these tables). The table is open
// addressing with linear probing: the home slot of key k is (k * 0x9E3779B1 mod 2^32) >>
// (32 - log2(slots)); a lookup walks on (wrapping) until it finds the key or an empty slot.
// A deleted entry leaves a tombstone so that walks go on past it.
//
// Consistency without locks: the writer makes a slot's seq odd, changes state and entry, then
// makes seq even again (release order). A reader copies a slot when seq is even and keeps the
// copy only if seq is unchanged afterwards (acquire order); otherwise it copies again. The
// header's count is the number of entries stored. A table whose magic or version differs is
// not one of these. lumod creates the objects afresh at start and removes them at stop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumo {

inline constexpr uint32_t LUMO_NACRE_MAGIC = 0x5243414E;  // "NACR" in memory
inline constexpr uint32_t LUMO_NACRE_VERSION = 1;
inline constexpr uint32_t LUMO_NACRE_HASH_MULTIPLIER = 0x9E3779B1;

enum lumo_nacre_slot_state : uint32_t {
    LUMO_NACRE_EMPTY = 0,
    LUMO_NACRE_USED = 1,
    LUMO_NACRE_DELETED = 2,
};

struct lumo_nacre_header {
    uint32_t magic;       // LUMO_NACRE_MAGIC
    uint32_t version;     // LUMO_NACRE_VERSION
    uint32_t entry_size;  // bytes of an entry
    uint32_t key_size;    // bytes of the key at the start of an entry
    uint32_t capacity;    // entries the table takes at most
    uint32_t count;       // entries stored now
    uint32_t slots;       // slots that follow (a power of two, above capacity)
    uint32_t slot_size;   // bytes per slot
    uint32_t writer_pid;  // the process that writes the table
    uint32_t reserved[7];
};
static_assert(sizeof(lumo_nacre_header) == 64);
static_assert(offsetof(lumo_nacre_header, count) == 20);
static_assert(offsetof(lumo_nacre_header, slot_size) == 28);

struct lumo_nacre_slot_header {
    uint32_t seq;    // odd while the writer changes the slot
    uint32_t state;  // lumo_nacre_slot_state
};
static_assert(sizeof(lumo_nacre_slot_header) == 8);

inline constexpr size_t LUMO_NACRE_SLOTS_OFFSET = sizeof(lumo_nacre_header);

// The home slot of a key in a table of `slots` slots (a power of two).
[[nodiscard]] constexpr uint32_t lumo_nacre_home(uint32_t key, uint32_t slots) {
    uint32_t bits = 0;
    while ((1u << bits) < slots) {
        ++bits;
    }
    return bits == 0 ? 0 : (key * LUMO_NACRE_HASH_MULTIPLIER) >> (32 - bits);
}

}  // namespace lumo
