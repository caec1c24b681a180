// Shared-memory statistics tables on Linux: POSIX shared-memory objects ("/" + table name, in
// /dev/shm, mode 0644) laid out as include/lumo/shm_format.h and docs/shm-format.md describe.
//
// The table is open addressing with linear probing over slot_count slots, a power of two at
// least twice the capacity, so a table at capacity is at most half full. The home slot of a key
// is the golden-ratio hash of the config's key hash (the identity of the u32 key for the
// engine's tables). Entries never move while they live: an insert takes the first tombstone on
// the key's probe path, or the empty slot that ends it; a replacement rewrites the entry in its
// slot; a removal leaves a tombstone, which turns back into an empty slot when the slot after
// it is empty (and so do the tombstones before it), because no probe path runs through a
// tombstone that an empty slot follows. A reader that walks all slots therefore sees every
// entry that lives for the whole walk exactly once.
//
// Each slot carries a sequence counter: the writer makes it odd, changes the slot's state and
// entry, and makes it even again, so readers in other processes copy slots without locks.
//
// Writers: one process per table, held by an exclusive flock on the object for as long as it is
// attached. Within the process the caller serialises writes and removals (the engine holds
// lumo_nacre_lock around each). A write or removal touches only the mapping, which was
// populated (and locked in memory where the limits allow) at attach: it never sleeps, never
// allocates and makes no system call.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lumo/shm_format.h"
#include "platform/linux/nacre_mapping.h"
#include "platform/nacre.h"

namespace lumo::plat {

namespace {

constexpr uint32_t MAX_ENTRY_SIZE = 1u << 16;
constexpr uint32_t MAX_CAPACITY = 1u << 24;
constexpr uint32_t NO_SLOT = UINT32_MAX;
constexpr int CREATE_ATTEMPTS = 4;

// What a writer holds in its opaque bytes. All zero: neither initialised nor attached.
struct writer_state {
    unsigned char *base;  // the mapping; nullptr while not attached
    uint64_t map_size;
    bool (*key_less)(const void *a, const void *b);  // nullptr: keys compared bytewise
    uint32_t (*key_hash)(const void *key);           // nullptr: the u32 key itself
    int fd;                                          // holds the flock while attached
    uint32_t entry_size;
    uint32_t key_size;
    uint32_t slot_size;
    uint32_t slot_mask;
    uint32_t capacity;
    uint8_t initialized;
};
static_assert(sizeof(writer_state) <= sizeof(nacreWriter::opaque));
static_assert(alignof(writer_state) <= alignof(nacreWriter));

writer_state *state_of(nacreWriter *w) {
    return reinterpret_cast<writer_state *>(w->opaque);
}

lumo_shm_header *header_of(const writer_state *st) {
    return reinterpret_cast<lumo_shm_header *>(st->base);
}

unsigned char *slot_at(const writer_state *st, uint32_t i) {
    return st->base + LUMO_SHM_HEADER_SIZE + uint64_t{i} * st->slot_size;
}

std::atomic_ref<uint32_t> seq_of(unsigned char *slot) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(slot));
}

std::atomic_ref<uint32_t> state_word(unsigned char *slot) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(slot + 4));
}

uint32_t slot_state(unsigned char *slot) {
    return state_word(slot).load(std::memory_order_relaxed);
}

const unsigned char *entry_of(unsigned char *slot) {
    return slot + LUMO_SHM_SLOT_ENTRY_OFFSET;
}

uint32_t key_u32(const void *key) {
    uint32_t k;
    std::memcpy(&k, key, sizeof(k));
    return k;
}

// FNV-1a, for keys of another size without a hash of their own.
uint32_t bytes_hash(const unsigned char *p, uint32_t n) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 16777619u;
    }
    return h;
}

uint32_t key_hash_of(const writer_state *st, const void *key) {
    if (st->key_hash != nullptr) {
        return st->key_hash(key);
    }
    if (st->key_size == sizeof(uint32_t)) {
        return key_u32(key);
    }
    return bytes_hash(static_cast<const unsigned char *>(key), st->key_size);
}

uint32_t home_slot(const writer_state *st, const void *key) {
    return lumo_shm_home_slot(key_hash_of(st, key), st->slot_mask + 1);
}

// Keys are the same when neither is below the other in the config's order.
bool same_key(const writer_state *st, const void *a, const void *b) {
    if (st->key_less != nullptr) {
        return !st->key_less(a, b) && !st->key_less(b, a);
    }
    return std::memcmp(a, b, st->key_size) == 0;
}

// Whether a reader may find a key by its home slot: a u32 key whose hash is the key itself.
bool keyed_u32(const writer_state *st) {
    if (st->key_size != sizeof(uint32_t)) {
        return false;
    }
    if (st->key_hash == nullptr) {
        return true;
    }
    for (uint32_t k : {0u, 1u, 0x80000000u, 0xffffffffu, 0x9e3779b9u}) {
        if (st->key_hash(&k) != k) {
            return false;
        }
    }
    return true;
}

// Changes one slot between two increments of its sequence counter. entry: nullptr leaves the
// slot's entry bytes as they are.
void write_slot(const writer_state *st, unsigned char *slot, uint32_t state, const void *entry) {
    std::atomic_ref<uint32_t> seq = seq_of(slot);
    uint32_t s = seq.load(std::memory_order_relaxed);
    seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    state_word(slot).store(state, std::memory_order_relaxed);
    if (entry != nullptr) {
        const auto *src = static_cast<const unsigned char *>(entry);
        unsigned char *dst = slot + LUMO_SHM_SLOT_ENTRY_OFFSET;
        uint32_t i = 0;
        for (; i + 8 <= st->entry_size; i += 8) {
            uint64_t v;
            std::memcpy(&v, src + i, 8);
            std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(dst + i))
                .store(v, std::memory_order_relaxed);
        }
        for (; i < st->entry_size; ++i) {
            std::atomic_ref<unsigned char>(dst[i]).store(src[i], std::memory_order_relaxed);
        }
    }
    seq.store(s + 2, std::memory_order_release);
}

void set_count(const writer_state *st, uint32_t count) {
    std::atomic_ref<uint32_t>(header_of(st)->count).store(count, std::memory_order_release);
}

uint32_t count_of(const writer_state *st) {
    return std::atomic_ref<uint32_t>(header_of(st)->count).load(std::memory_order_relaxed);
}

struct probe_result {
    uint32_t found = NO_SLOT;       // the live slot holding the key
    uint32_t free_slot = NO_SLOT;   // where the key would be inserted
};

probe_result probe(const writer_state *st, const void *key) {
    probe_result r;
    uint32_t first_tombstone = NO_SLOT;
    uint32_t i = home_slot(st, key);
    for (uint32_t n = 0; n <= st->slot_mask; ++n, i = (i + 1) & st->slot_mask) {
        unsigned char *slot = slot_at(st, i);
        uint32_t state = slot_state(slot);
        if (state == LUMO_SHM_SLOT_EMPTY) {
            r.free_slot = first_tombstone != NO_SLOT ? first_tombstone : i;
            return r;
        }
        if (state == LUMO_SHM_SLOT_LIVE && same_key(st, entry_of(slot), key)) {
            r.found = i;
            return r;
        }
        if (state == LUMO_SHM_SLOT_REMOVED && first_tombstone == NO_SLOT) {
            first_tombstone = i;
        }
    }
    r.free_slot = first_tombstone;
    return r;
}

int neg_errno() {
    return errno != 0 ? -errno : -EIO;
}

// Creates the object afresh, mode 0644 whatever the umask, and takes its flock. An object left
// by an earlier writer of this user that is gone (its flock is free), or one of another user,
// is unlinked first: readers must never see stale entries or another user's data under the
// name. One held by a live writer of this user is refused with -EBUSY.
int create_object(const char *path) {
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        int fd = shm_open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (fchmod(fd, 0644) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
                int err = neg_errno();
                close(fd);
                shm_unlink(path);
                return err;
            }
            return fd;
        }
        if (errno != EEXIST) {
            return neg_errno();
        }
        int old = shm_open(path, O_RDONLY | O_CLOEXEC, 0);
        if (old >= 0) {
            struct stat sb {};
            bool busy = fstat(old, &sb) == 0 && sb.st_uid == geteuid() &&
                        flock(old, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            close(old);
            if (busy) {
                return -EBUSY;
            }
        } else if (errno == ENOENT) {
            continue;
        }
        if (shm_unlink(path) != 0 && errno != ENOENT) {
            return neg_errno();
        }
    }
    return -EEXIST;
}

// Unlinks the object under the writer's name if it is still the writer's own.
void unlink_if_ours(const char *name, int fd) {
    char path[LUMO_SHM_NAME_SIZE + 1];
    std::snprintf(path, sizeof(path), "/%s", name);
    int cur = shm_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (cur < 0) {
        return;
    }
    struct stat a {}, b {};
    bool ours = fstat(cur, &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
                a.st_ino == b.st_ino;
    close(cur);
    if (ours) {
        shm_unlink(path);
    }
}

}  // namespace

std::span<const unsigned char> nacre_writer_mapping(const nacreWriter *w) {
    auto *st = reinterpret_cast<const writer_state *>(w->opaque);
    if (st->base == nullptr) {
        return {};
    }
    return {st->base, st->map_size};
}

int nacreWriterInitialize(nacreWriter *w, nacreWriterConfig config) {
    std::memset(w->opaque, 0, sizeof(w->opaque));
    if (config.entry_size == 0 || config.entry_size > MAX_ENTRY_SIZE || config.key_size == 0 ||
        config.key_size > config.entry_size) {
        return -EINVAL;
    }
    writer_state *st = state_of(w);
    st->key_less = config.key_less;
    st->key_hash = config.key_hash;
    st->fd = -1;
    st->entry_size = config.entry_size;
    st->key_size = config.key_size;
    st->slot_size = (LUMO_SHM_SLOT_ENTRY_OFFSET + config.entry_size + 7) & ~7u;
    st->initialized = 1;
    return 0;
}

// Runs at start, in process context: may sleep and allocate.
int nacreWriterAttach(nacreWriter *w, const char *name, uint32_t capacity) {
    writer_state *st = state_of(w);
    if (st->initialized == 0 || name == nullptr || capacity == 0 || capacity > MAX_CAPACITY) {
        return -EINVAL;
    }
    if (st->base != nullptr) {
        return -EBUSY;
    }
    size_t len = std::strlen(name);
    if (len == 0 || std::strchr(name, '/') != nullptr) {
        return -EINVAL;
    }
    if (len >= LUMO_SHM_NAME_SIZE) {
        return -ENAMETOOLONG;
    }
    uint32_t slot_count = 1;
    while (slot_count < 2 * capacity) {
        slot_count <<= 1;
    }
    uint64_t size = LUMO_SHM_HEADER_SIZE + uint64_t{slot_count} * st->slot_size;

    char path[LUMO_SHM_NAME_SIZE + 1];
    std::snprintf(path, sizeof(path), "/%s", name);
    int fd = create_object(path);
    if (fd < 0) {
        return fd;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int err = neg_errno();
        close(fd);
        shm_unlink(path);
        return err;
    }
    // Populated now so that no write ever faults a page in; locked where the limits allow.
    void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (base == MAP_FAILED) {
        int err = neg_errno();
        close(fd);
        shm_unlink(path);
        return err;
    }
    (void)mlock(base, size);

    st->base = static_cast<unsigned char *>(base);
    st->map_size = size;
    st->fd = fd;
    st->slot_mask = slot_count - 1;
    st->capacity = capacity;

    lumo_shm_header *h = header_of(st);
    h->version = LUMO_SHM_VERSION;
    h->header_size = LUMO_SHM_HEADER_SIZE;
    h->entry_size = st->entry_size;
    h->key_size = st->key_size;
    h->capacity = capacity;
    h->slot_count = slot_count;
    h->slot_size = st->slot_size;
    h->flags = keyed_u32(st) ? LUMO_SHM_FLAG_KEYED_U32 : 0;
    h->count = 0;
    h->state = LUMO_SHM_TABLE_OPEN;
    h->writer_pid = static_cast<uint32_t>(getpid());
    h->object_size = size;
    std::memcpy(h->name, name, len);
    std::atomic_ref<uint64_t>(h->magic).store(LUMO_SHM_MAGIC, std::memory_order_release);
    return 0;
}

// Any context; the caller serialises it with every other write and removal of the table.
int nacreWriterFallibleWrite(nacreWriter *w, const void *entry, int *status) {
    writer_state *st = state_of(w);
    if (st->base == nullptr) {
        *status = -ENODEV;
        return *status;
    }
    probe_result r = probe(st, entry);
    if (r.found != NO_SLOT) {
        write_slot(st, slot_at(st, r.found), LUMO_SHM_SLOT_LIVE, entry);
        *status = 0;
        return 0;
    }
    uint32_t count = count_of(st);
    if (count >= st->capacity || r.free_slot == NO_SLOT) {
        *status = -ENOSPC;
        return *status;
    }
    write_slot(st, slot_at(st, r.free_slot), LUMO_SHM_SLOT_LIVE, entry);
    set_count(st, count + 1);
    *status = 0;
    return 0;
}

// Any context; the caller serialises it with every other write and removal of the table.
void nacreWriterRemove(nacreWriter *w, const void *key) {
    writer_state *st = state_of(w);
    if (st->base == nullptr) {
        return;
    }
    uint32_t i = probe(st, key).found;
    if (i == NO_SLOT) {
        return;
    }
    uint32_t next = (i + 1) & st->slot_mask;
    if (slot_state(slot_at(st, next)) != LUMO_SHM_SLOT_EMPTY) {
        write_slot(st, slot_at(st, i), LUMO_SHM_SLOT_REMOVED, nullptr);
    } else {
        // The end of a probe run: this slot and the tombstones before it become empty.
        write_slot(st, slot_at(st, i), LUMO_SHM_SLOT_EMPTY, nullptr);
        uint32_t p = (i - 1) & st->slot_mask;
        for (uint32_t n = 0; n < st->slot_mask && p != i; ++n, p = (p - 1) & st->slot_mask) {
            unsigned char *slot = slot_at(st, p);
            if (slot_state(slot) != LUMO_SHM_SLOT_REMOVED) {
                break;
            }
            write_slot(st, slot, LUMO_SHM_SLOT_EMPTY, nullptr);
        }
    }
    set_count(st, count_of(st) - 1);
}

// Runs at stop, in process context. Readers that still map the object see it closed.
void nacreWriterDestroy(nacreWriter *w) {
    writer_state *st = state_of(w);
    if (st->base != nullptr) {
        lumo_shm_header *h = header_of(st);
        std::atomic_ref<uint32_t>(h->state).store(LUMO_SHM_TABLE_CLOSED,
                                                  std::memory_order_release);
        char name[LUMO_SHM_NAME_SIZE];
        std::memcpy(name, h->name, sizeof(name));
        name[sizeof(name) - 1] = '\0';
        unlink_if_ours(name, st->fd);
        munmap(st->base, st->map_size);
        close(st->fd);
    }
    std::memset(w->opaque, 0, sizeof(w->opaque));
}

}  // namespace lumo::plat
