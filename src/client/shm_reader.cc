// The lock-free reader of the shared-memory statistics tables.
#include "client/shm_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "lumo/client.h"

namespace lumo::client {

namespace {

// Attempts before a busy slot or index makes the reader yield, and how long it waits for one.
constexpr int SPIN_ATTEMPTS = 64;
// The budget applies to one slot or one keyed lookup, not to a whole scan: 100 slots that all stay
// busy can hold up read_all() for about a second.
constexpr auto READ_BUDGET = std::chrono::milliseconds(10);

int neg_errno() {
    // The fallback keeps a failure from being returned as 0, which callers take as success.
    return errno != 0 ? -errno : -EIO;
}

}  // namespace

shm_table::~shm_table() {
    close();
}

shm_table::shm_table(shm_table &&other) noexcept {
    *this = std::move(other);
}

shm_table &shm_table::operator=(shm_table &&other) noexcept {
    if (this != &other) {
        close();
        // Taking the pointer out of other leaves it closed, so its destructor does not unmap the
        // memory this table now owns.
        base_ = std::exchange(other.base_, nullptr);
        map_size_ = std::exchange(other.map_size_, 0);
        name_ = std::move(other.name_);
        geo_ = other.geo_;
        writer_pid_ = other.writer_pid_;
    }
    return *this;
}

int shm_table::open(const std::string &name, uint32_t entry_size, uid_t server_uid) {
    // Any earlier mapping is dropped first, so a failed open leaves the table closed rather than
    // on its old contents. The members are set after the last check has passed.
    close();
    if (name.empty() || name.size() >= LUMO_SHM_NAME_SIZE || name.find('/') != std::string::npos) {
        return -EINVAL;
    }
    std::string path = "/" + name;
    int fd = shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return neg_errno();
    }
    struct stat sb {};
    // The checks use the descriptor, not the path, so they apply to the very object that is mapped
    // below even if the name is reused meanwhile.
    if (fstat(fd, &sb) != 0) {
        int err = neg_errno();
        ::close(fd);
        return err;
    }
    if (!trusted_server_uid(sb.st_uid, server_uid) || (sb.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return -EACCES;
    }
    auto size = static_cast<uint64_t>(sb.st_size);
    // The object exists but is still too short for a header, as when its creator has not sized it
    // yet. The caller can try again.
    if (size < LUMO_SHM_HEADER_SIZE) {
        ::close(fd);
        return -EAGAIN;
    }
    void *base = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // The error is saved before the descriptor is closed, since close may change errno. The
    // mapping stays valid without the descriptor.
    int map_err = base == MAP_FAILED ? neg_errno() : 0;
    ::close(fd);
    if (map_err != 0) {
        return map_err;
    }
    int err = lumo_shm_check_header(base, size, entry_size);
    const auto *h = static_cast<const lumo_shm_header *>(base);
    // read_all() and find() take the first four bytes of an entry as its key, so another key size
    // cannot be served.
    if (err == 0 && h->key_size != sizeof(uint32_t)) {
        err = -EPROTO;
    }
    if (err != 0) {
        munmap(base, size);
        return err;
    }
    base_ = static_cast<const unsigned char *>(base);
    map_size_ = size;
    name_ = name;
    geo_ = lumo_shm_geometry_of(base);
    writer_pid_ = h->writer_pid;
    return 0;
}

void shm_table::close() {
    if (base_ != nullptr) {
        munmap(const_cast<unsigned char *>(base_), map_size_);
        base_ = nullptr;
    }
    map_size_ = 0;
    name_.clear();
    geo_ = {};
    writer_pid_ = 0;
}

uint32_t shm_table::count() const {
    if (base_ == nullptr) {
        return 0;
    }
    // atomic_ref needs a non-const object, hence the cast. Just a load is allowed here, as the
    // mapping is read-only and a store would fault. Relaxed order means the count need not match
    // the entries read around it.
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(header()->count))
        .load(std::memory_order_relaxed);
}

bool shm_table::closed() const {
    if (base_ == nullptr) {
        return true;
    }
    // Acquire keeps later reads of the entries from moving ahead of this load.
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(header()->state))
               .load(std::memory_order_acquire) == LUMO_SHM_TABLE_CLOSED;
}

bool shm_table::read_slot(uint32_t i, uint32_t *state, uint8_t *out) const {
    const unsigned char *s = lumo_shm_slot(base_, geo_, i);
    auto attempt = [&] { return lumo_shm_try_read_slot(s, geo_.entry_size, state, out); };
    // Tries up to 64 times without giving up the processor, which suits a short write, then yields
    // between attempts until the budget runs out. After false, state and out must not be used.
    for (int n = 0; n < SPIN_ATTEMPTS; ++n) {
        if (attempt()) {
            return true;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + READ_BUDGET;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        if (attempt()) {
            return true;
        }
    }
    return false;
}

// Each slot is consistent in itself, but slots are read one after another, so the result is not
// the table at a single instant. A closed table has capacity 0 and gives an empty snapshot.
shm_snapshot shm_table::read_all() const {
    shm_snapshot snap;
    std::vector<uint8_t> buf(geo_.entry_size);
    for (uint32_t i = 0; i < geo_.capacity; ++i) {
        uint32_t state = 0;
        if (!read_slot(i, &state, buf.data())) {
            // A busy slot is counted and skipped, so the caller can tell that entries may be
            // missing.
            snap.busy_slots += 1;
            continue;
        }
        if (state == LUMO_SHM_SLOT_LIVE) {
            uint32_t key;
            std::memcpy(&key, buf.data(), sizeof(key));
            snap.entries.push_back({key, buf});
        }
    }
    std::sort(snap.entries.begin(), snap.entries.end(),
              [](const shm_entry &a, const shm_entry &b) { return a.key < b.key; });
    return snap;
}

std::optional<std::vector<uint8_t>> shm_table::find(uint32_t key, int *err) const {
    if (err != nullptr) {
        *err = 0;
    }
    if (base_ == nullptr) {
        return std::nullopt;
    }
    std::vector<uint8_t> buf(geo_.entry_size);
    if ((geo_.flags & LUMO_SHM_FLAG_KEYED_U32) != 0) {
        auto attempt = [&] { return lumo_shm_try_find(base_, geo_, key, buf.data()); };
        // Starting at -EAGAIN makes the first loop run at least once. Any other result ends both
        // loops: 1 means found, the rest is reported as no entry.
        int r = -EAGAIN;
        for (int n = 0; n < SPIN_ATTEMPTS && r == -EAGAIN; ++n) {
            r = attempt();
        }
        const auto deadline = std::chrono::steady_clock::now() + READ_BUDGET;
        while (r == -EAGAIN && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
            r = attempt();
        }
        if (r == 1) {
            return buf;
        }
        if (r == -EAGAIN && err != nullptr) {
            *err = -EBUSY;
        }
        return std::nullopt;
    }
    // Without the keyed flag the slots are searched one by one, so a lookup costs up to capacity
    // reads.
    for (uint32_t i = 0; i < geo_.capacity; ++i) {
        uint32_t state = 0;
        if (!read_slot(i, &state, buf.data())) {
            if (err != nullptr) {
                *err = -EBUSY;
            }
            // The search goes on, as the key may be in a later slot. If slot 3 is busy and slot 5
            // matches, the error is reset to 0; with no match, -EBUSY says the absence is not
            // certain.
            continue;
        }
        uint32_t k;
        std::memcpy(&k, buf.data(), sizeof(k));
        if (state == LUMO_SHM_SLOT_LIVE && k == key) {
            if (err != nullptr) {
                *err = 0;
            }
            return buf;
        }
    }
    return std::nullopt;
}

}  // namespace lumo::client
