// Shared-memory statistics tables on Linux: POSIX shared-memory objects ("/" + table name, in
// /dev/shm, mode 0644) laid out as include/lumo/shm_format.h and docs/shm-format.md describe.
//
// A table is `capacity` entry slots and an index of index_count words (a power of two at least
// twice the capacity, so the index is at most half full). An entry takes a free slot at insert
// and keeps it until it is removed; a replacement rewrites it in its slot. So a reader that walks
// the slots sees every entry that lives for the whole walk exactly once. Free slots form a list
// threaded through their key words. The index maps a key's hash (the config's key hash: the u32
// key itself for the engine's tables) to its slot, by open addressing with linear probing from
// the golden-ratio hash of it; a removal shifts the words after it back rather than leaving a
// tombstone, so probes stay as short as the load allows however many entries came and went.
// Keys with equal hashes are told apart by the config's order (neither below the other: the
// same key), except where the hash is the u32 key itself, which makes equal hashes equal keys
// and spares the write a look at the slot.
//
// Each slot carries a sequence counter: the writer makes it odd, changes the slot's state and
// entry, and makes it even again, so readers in other processes copy slots without locks. The
// header's index_seq does the same for the index while a removal shifts words, so that a reader's
// lookup that missed a moving word knows to retry.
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
    uint32_t capacity;
    uint32_t index_mask;  // index_count - 1
    uint32_t free_head;   // first free slot, NO_SLOT when the table is full
    uint8_t initialized;
    uint8_t keyed;  // u32 keys hashed as themselves: equal hashes are equal keys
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

std::atomic_ref<uint64_t> word_at(const writer_state *st, uint32_t i) {
    unsigned char *index = st->base + LUMO_SHM_HEADER_SIZE + uint64_t{st->capacity} * st->slot_size;
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(index + 8 * uint64_t{i}));
}

std::atomic_ref<uint32_t> u32_at(unsigned char *p) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(p));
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

// Keys are the same when neither is below the other in the config's order.
bool same_key(const writer_state *st, const void *a, const void *b) {
    if (st->key_less != nullptr) {
        return !st->key_less(a, b) && !st->key_less(b, a);
    }
    return std::memcmp(a, b, st->key_size) == 0;
}

// Whether index words carry the u32 key itself, so that readers may look keys up.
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

// Makes a slot live with the entry, between two increments of its sequence counter.
void write_slot(const writer_state *st, unsigned char *slot, const void *entry) {
    std::atomic_ref<uint32_t> seq = u32_at(slot);
    uint32_t s = seq.load(std::memory_order_relaxed);
    seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    u32_at(slot + 4).store(LUMO_SHM_SLOT_LIVE, std::memory_order_relaxed);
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
    seq.store(s + 2, std::memory_order_release);
}

// Frees a slot: state free, entry zeroed but for the free list's next slot in the key word.
void free_slot(const writer_state *st, unsigned char *slot, uint32_t next) {
    std::atomic_ref<uint32_t> seq = u32_at(slot);
    uint32_t s = seq.load(std::memory_order_relaxed);
    seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    u32_at(slot + 4).store(LUMO_SHM_SLOT_FREE, std::memory_order_relaxed);
    unsigned char *dst = slot + LUMO_SHM_SLOT_ENTRY_OFFSET;
    uint32_t i = 0;
    for (; i + 8 <= st->entry_size; i += 8) {
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(dst + i))
            .store(i == 0 ? next : 0, std::memory_order_relaxed);
    }
    for (; i < st->entry_size; ++i) {
        std::atomic_ref<unsigned char>(dst[i]).store(0, std::memory_order_relaxed);
    }
    seq.store(s + 2, std::memory_order_release);
}

uint32_t next_free(unsigned char *slot) {
    return u32_at(slot + LUMO_SHM_SLOT_ENTRY_OFFSET).load(std::memory_order_relaxed);
}

void set_count(const writer_state *st, uint32_t count) {
    std::atomic_ref<uint32_t>(header_of(st)->count).store(count, std::memory_order_release);
}

uint32_t count_of(const writer_state *st) {
    return std::atomic_ref<uint32_t>(header_of(st)->count).load(std::memory_order_relaxed);
}

struct lookup {
    uint32_t word = NO_SLOT;  // index word of the key, or the empty word that ended the probe
    uint32_t slot = NO_SLOT;  // the key's slot; NO_SLOT when the table has no entry with it
};

lookup find(const writer_state *st, const void *key, uint32_t hash) {
    lookup r;
    uint32_t i = lumo_shm_home_word(hash, st->index_mask + 1);
    for (uint32_t n = 0; n <= st->index_mask; ++n, i = (i + 1) & st->index_mask) {
        uint64_t w = word_at(st, i).load(std::memory_order_relaxed);
        if (w == 0) {
            r.word = i;
            return r;
        }
        if (lumo_shm_word_hash(w) == hash &&
            (st->keyed != 0 || same_key(st, entry_of(slot_at(st, lumo_shm_word_slot(w))), key))) {
            r.word = i;
            r.slot = lumo_shm_word_slot(w);
            return r;
        }
    }
    return r;
}

// Takes word i out of the index, moving each later word of the run whose home does not lie
// after the gap back into it, while index_seq is odd.
void index_remove(const writer_state *st, uint32_t i) {
    std::atomic_ref<uint32_t> seq(header_of(st)->index_seq);
    uint32_t s = seq.load(std::memory_order_relaxed);
    seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const uint32_t mask = st->index_mask;
    uint32_t j = i;
    for (uint32_t n = 0; n < mask; ++n) {
        j = (j + 1) & mask;
        uint64_t w = word_at(st, j).load(std::memory_order_relaxed);
        if (w == 0) {
            break;
        }
        uint32_t home = lumo_shm_home_word(lumo_shm_word_hash(w), mask + 1);
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (!stays) {
            word_at(st, i).store(w, std::memory_order_relaxed);
            i = j;
        }
    }
    word_at(st, i).store(0, std::memory_order_relaxed);
    seq.store(s + 2, std::memory_order_release);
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
    struct stat a {
    }, b{};
    bool ours =
        fstat(cur, &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    uint32_t index_count = 1;
    while (index_count < 2 * capacity) {
        index_count <<= 1;
    }
    uint64_t index_offset = LUMO_SHM_HEADER_SIZE + uint64_t{capacity} * st->slot_size;
    uint64_t size = index_offset + uint64_t{index_count} * 8;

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
    st->capacity = capacity;
    st->index_mask = index_count - 1;
    st->free_head = 0;
    for (uint32_t i = 0; i < capacity; ++i) {  // the object is all zero: every slot free
        uint32_t next = i + 1 < capacity ? i + 1 : NO_SLOT;
        std::memcpy(slot_at(st, i) + LUMO_SHM_SLOT_ENTRY_OFFSET, &next, sizeof(next));
    }

    lumo_shm_header *h = header_of(st);
    h->version = LUMO_SHM_VERSION;
    h->header_size = LUMO_SHM_HEADER_SIZE;
    h->entry_size = st->entry_size;
    h->key_size = st->key_size;
    h->capacity = capacity;
    h->slot_size = st->slot_size;
    h->index_count = index_count;
    st->keyed = keyed_u32(st) ? 1 : 0;
    h->flags = st->keyed != 0 ? LUMO_SHM_FLAG_KEYED_U32 : 0;
    h->index_offset = index_offset;
    h->object_size = size;
    h->state = LUMO_SHM_TABLE_OPEN;
    h->writer_pid = static_cast<uint32_t>(getpid());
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
    const uint32_t hash = key_hash_of(st, entry);
    lookup r = find(st, entry, hash);
    if (r.slot != NO_SLOT) {
        write_slot(st, slot_at(st, r.slot), entry);
        *status = 0;
        return 0;
    }
    if (st->free_head == NO_SLOT || r.word == NO_SLOT) {
        *status = -ENOSPC;
        return *status;
    }
    const uint32_t slot = st->free_head;
    st->free_head = next_free(slot_at(st, slot));
    write_slot(st, slot_at(st, slot), entry);
    word_at(st, r.word).store(lumo_shm_index_word(hash, slot), std::memory_order_release);
    set_count(st, count_of(st) + 1);
    *status = 0;
    return 0;
}

// Any context; the caller serialises it with every other write and removal of the table.
void nacreWriterRemove(nacreWriter *w, const void *key) {
    writer_state *st = state_of(w);
    if (st->base == nullptr) {
        return;
    }
    lookup r = find(st, key, key_hash_of(st, key));
    if (r.slot == NO_SLOT) {
        return;
    }
    free_slot(st, slot_at(st, r.slot), st->free_head);
    st->free_head = r.slot;
    index_remove(st, r.word);
    set_count(st, count_of(st) - 1);
}

// Runs at stop, in process context. Readers that still map the object see it closed.
void nacreWriterDestroy(nacreWriter *w) {
    writer_state *st = state_of(w);
    if (st->base != nullptr) {
        lumo_shm_header *h = header_of(st);
        std::atomic_ref<uint32_t>(h->state).store(LUMO_SHM_TABLE_CLOSED, std::memory_order_release);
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
