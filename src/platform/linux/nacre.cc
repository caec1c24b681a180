// The shared-memory statistics tables on Linux: POSIX shared memory objects laid out as
// include/lumo/nacre.h describes, written without locks of their own (the engine serialises
// every write and removal of a table under lumo_nacre_lock) and without sleeping: a write is a
// probe of the open-addressing table and a copy between the slot's sequence-counter updates.
#include "platform/nacre.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lumo/nacre.h"
#include "platform/log.h"

namespace lumo::plat {
namespace {

constexpr uint32_t k_max_entry_size = 4096;

// The writer's state inside the engine's opaque nacreWriter.
struct writer_state {
    uint32_t entry_size;
    uint32_t key_size;
    bool (*key_less)(const void *, const void *);
    uint32_t (*key_hash)(const void *);
    unsigned char *base;  // the mapping, or null before attach
    size_t map_len;
    char *name;  // the object's name ("/bfdStats-tx"), for its removal
    uint32_t slots;
    uint32_t slot_size;
    uint32_t configured;
};
static_assert(sizeof(writer_state) <= sizeof(nacreWriter));
static_assert(alignof(writer_state) <= alignof(nacreWriter));

writer_state *state_of(nacreWriter *w) {
    return reinterpret_cast<writer_state *>(w->opaque);
}

lumo_nacre_header *header_of(writer_state *s) {
    return reinterpret_cast<lumo_nacre_header *>(s->base);
}

unsigned char *slot_at(writer_state *s, uint32_t i) {
    return s->base + LUMO_NACRE_SLOTS_OFFSET + size_t{i} * s->slot_size;
}

uint32_t *seq_of(unsigned char *slot) {
    return reinterpret_cast<uint32_t *>(slot);
}

uint32_t *state_field(unsigned char *slot) {
    return reinterpret_cast<uint32_t *>(slot + 4);
}

unsigned char *entry_of(unsigned char *slot) {
    return slot + sizeof(lumo_nacre_slot_header);
}

uint32_t hash_of(writer_state *s, const void *key) {
    if (s->key_hash != nullptr) {
        return s->key_hash(key);
    }
    uint32_t k = 0;
    std::memcpy(&k, key, std::min<uint32_t>(s->key_size, sizeof(k)));
    return k;
}

bool same_key(writer_state *s, const unsigned char *entry, const void *key) {
    return std::memcmp(entry, key, s->key_size) == 0;
}

// Rewrites a slot between the two sequence-counter steps that readers check.
void write_slot(unsigned char *slot, uint32_t state, const void *entry, uint32_t entry_size) {
    uint32_t seq = __atomic_load_n(seq_of(slot), __ATOMIC_RELAXED);
    __atomic_store_n(seq_of(slot), seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(state_field(slot), state, __ATOMIC_RELAXED);
    if (entry != nullptr) {
        std::memcpy(entry_of(slot), entry, entry_size);
    }
    __atomic_store_n(seq_of(slot), seq + 2, __ATOMIC_RELEASE);
}

uint32_t slot_state(unsigned char *slot) {
    return __atomic_load_n(state_field(slot), __ATOMIC_RELAXED);
}

// The slot holding `key`, or UINT32_MAX; *free gets the first reusable slot of the walk.
uint32_t find(writer_state *s, const void *key, uint32_t *free) {
    *free = UINT32_MAX;
    uint32_t i = lumo_nacre_home(hash_of(s, key), s->slots);
    for (uint32_t n = 0; n < s->slots; ++n, i = (i + 1) & (s->slots - 1)) {
        unsigned char *slot = slot_at(s, i);
        uint32_t st = slot_state(slot);
        if (st == LUMO_NACRE_EMPTY) {
            if (*free == UINT32_MAX) {
                *free = i;
            }
            return UINT32_MAX;
        }
        if (st == LUMO_NACRE_DELETED) {
            if (*free == UINT32_MAX) {
                *free = i;
            }
        } else if (same_key(s, entry_of(slot), key)) {
            return i;
        }
    }
    return UINT32_MAX;
}

uint32_t next_power_of_two(uint64_t n) {
    uint32_t p = 1;
    while (p < n && p < (1u << 30)) {
        p <<= 1;
    }
    return p;
}

}  // namespace

int nacreWriterInitialize(nacreWriter *w, nacreWriterConfig config) {
    std::memset(w, 0, sizeof(*w));
    if (config.key_size == 0 || config.key_size > config.entry_size ||
        config.entry_size > k_max_entry_size) {
        return -EINVAL;
    }
    writer_state *s = state_of(w);
    s->entry_size = config.entry_size;
    s->key_size = config.key_size;
    s->key_less = config.key_less;
    s->key_hash = config.key_hash;
    s->configured = 1;
    return 0;
}

int nacreWriterAttach(nacreWriter *w, const char *name, uint32_t capacity) {
    writer_state *s = state_of(w);
    if (s->configured == 0 || s->base != nullptr || name == nullptr || capacity == 0 ||
        std::strchr(name, '/') != nullptr) {
        return -EINVAL;
    }
    const std::string object = std::string("/") + name;
    // A table left by an earlier run goes: readers find the new one by name.
    shm_unlink(object.c_str());
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = -errno;
        log_info("lumo platform: cannot create shared memory %s: %d", object.c_str(), err);
        return err;
    }
    fchmod(fd, 0644);  // whatever the umask
    // At most 3/4 full: walks stay short.
    const uint32_t slots = next_power_of_two(uint64_t{capacity} * 4 / 3 + 1);
    const uint32_t slot_size =
        (static_cast<uint32_t>(sizeof(lumo_nacre_slot_header)) + s->entry_size + 7) & ~7u;
    const size_t len = LUMO_NACRE_SLOTS_OFFSET + size_t{slots} * slot_size;
    void *map = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(len)) == 0) {
        map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    int err = map == MAP_FAILED ? -errno : 0;
    close(fd);
    if (err != 0) {
        shm_unlink(object.c_str());
        log_info("lumo platform: cannot map shared memory %s: %d", object.c_str(), err);
        return err;
    }
    s->base = static_cast<unsigned char *>(map);
    s->map_len = len;
    s->slots = slots;
    s->slot_size = slot_size;
    s->name = strdup(object.c_str());
    lumo_nacre_header *h = header_of(s);
    h->version = LUMO_NACRE_VERSION;
    h->entry_size = s->entry_size;
    h->key_size = s->key_size;
    h->capacity = capacity;
    h->count = 0;
    h->slots = slots;
    h->slot_size = slot_size;
    h->writer_pid = static_cast<uint32_t>(getpid());
    __atomic_store_n(&h->magic, LUMO_NACRE_MAGIC, __ATOMIC_RELEASE);
    return 0;
}

int nacreWriterFallibleWrite(nacreWriter *w, const void *entry, int *status) {
    writer_state *s = state_of(w);
    if (s->base == nullptr) {
        *status = -ENODEV;
        return *status;
    }
    lumo_nacre_header *h = header_of(s);
    uint32_t free = UINT32_MAX;
    uint32_t at = find(s, entry, &free);
    if (at != UINT32_MAX) {
        write_slot(slot_at(s, at), LUMO_NACRE_USED, entry, s->entry_size);
        *status = 0;
        return 0;
    }
    uint32_t count = __atomic_load_n(&h->count, __ATOMIC_RELAXED);
    if (count >= h->capacity || free == UINT32_MAX) {
        *status = -ENOSPC;
        return *status;
    }
    write_slot(slot_at(s, free), LUMO_NACRE_USED, entry, s->entry_size);
    __atomic_store_n(&h->count, count + 1, __ATOMIC_RELEASE);
    *status = 0;
    return 0;
}

void nacreWriterRemove(nacreWriter *w, const void *key) {
    writer_state *s = state_of(w);
    if (s->base == nullptr) {
        return;
    }
    uint32_t free = UINT32_MAX;
    uint32_t at = find(s, key, &free);
    if (at == UINT32_MAX) {
        return;
    }
    // A tombstone keeps walks going past the slot, unless the walk ended right after it:
    // then it and the tombstones before it become empty again.
    uint32_t next = (at + 1) & (s->slots - 1);
    bool end_of_walk = slot_state(slot_at(s, next)) == LUMO_NACRE_EMPTY;
    write_slot(slot_at(s, at), end_of_walk ? LUMO_NACRE_EMPTY : LUMO_NACRE_DELETED, nullptr, 0);
    for (uint32_t i = (at - 1) & (s->slots - 1); end_of_walk && i != at;
         i = (i - 1) & (s->slots - 1)) {
        unsigned char *slot = slot_at(s, i);
        if (slot_state(slot) != LUMO_NACRE_DELETED) {
            break;
        }
        write_slot(slot, LUMO_NACRE_EMPTY, nullptr, 0);
    }
    lumo_nacre_header *h = header_of(s);
    __atomic_store_n(&h->count, __atomic_load_n(&h->count, __ATOMIC_RELAXED) - 1, __ATOMIC_RELEASE);
}

void nacreWriterDestroy(nacreWriter *w) {
    writer_state *s = state_of(w);
    if (s->base != nullptr) {
        munmap(s->base, s->map_len);
        shm_unlink(s->name);
    }
    std::free(s->name);
    std::memset(w, 0, sizeof(*w));
}

}  // namespace lumo::plat
