// A shared-memory statistics table as liblumo's reader maps it: the input is the whole object,
// written to a private shared-memory object (mode 0600) that shm_table opens, reads whole and
// looks keys up in, through the index or by scanning.
//
// Only slot 0 keeps the writer's seq as given: other slots and the index sequence are made
// even, so that an input cannot make every read wait its full budget for a write that never
// ends (the reader's bound per busy slot is what keeps the run short, not what is fuzzed).
//
// Checked beyond memory safety: an opened table reports the header's geometry; every entry of
// a snapshot is entry_size bytes with its key first, in ascending key order; a lookup returns
// an entry of the key asked for.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/shm_reader.h"
#include "lumo/shm_format.h"

namespace {

using namespace lumo;

constexpr size_t MAX_OBJECT = 1 << 16;

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// Makes every write but the one in slot 0 look finished.
void settle_writes(std::vector<uint8_t> &object) {
    if (lumo_shm_check_header(object.data(), object.size(), 0) != 0) {
        return;
    }
    const lumo_shm_geometry g = lumo_shm_geometry_of(object.data());
    for (uint32_t i = 1; i < g.capacity; ++i) {
        object[g.header_size + uint64_t{i} * g.slot_size] &= 0xfe;
    }
    object[offsetof(lumo_shm_header, index_seq)] &= 0xfe;
}

bool write_object(const std::string &name, const std::vector<uint8_t> &object) {
    const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < object.size()) {
        const ssize_t n = write(fd, object.data() + done, object.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == object.size();
}

uint32_t key_of(const std::vector<uint8_t> &entry) {
    uint32_t key;
    std::memcpy(&key, entry.data(), sizeof key);
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > MAX_OBJECT) {
        return 0;
    }
    static const std::string name = "lumo-fuzz-shm-" + std::to_string(getpid());
    std::vector<uint8_t> object(data, data + size);
    settle_writes(object);
    if (!write_object(name, object)) {
        shm_unlink(("/" + name).c_str());
        return 0;
    }

    client::shm_table table;
    const int err = table.open(name, 0, geteuid());
    shm_unlink(("/" + name).c_str());
    if (err != 0) {
        check(!table.is_open());
        return 0;
    }
    lumo_shm_header h;
    std::memcpy(&h, object.data(), sizeof h);
    check(table.entry_size() == h.entry_size && table.capacity() == h.capacity);
    (void)table.count();
    (void)table.closed();

    const client::shm_snapshot snap = table.read_all();
    check(snap.entries.size() + snap.busy_slots <= table.capacity());
    for (size_t i = 0; i < snap.entries.size(); ++i) {
        const client::shm_entry &e = snap.entries[i];
        check(e.bytes.size() == table.entry_size() && key_of(e.bytes) == e.key);
        check(i == 0 || snap.entries[i - 1].key <= e.key);
    }
    // A few lookups: the first and last keys seen, and one no entry may have.
    std::vector<uint32_t> keys = {0xfffffffeu};
    if (!snap.entries.empty()) {
        keys.push_back(snap.entries.front().key);
        keys.push_back(snap.entries.back().key);
    }
    for (uint32_t key : keys) {
        int find_err = 1;
        const auto found = table.find(key, &find_err);
        check(find_err == 0 || find_err == -EBUSY);
        if (found) {
            check(found->size() == table.entry_size() && key_of(*found) == key);
        }
    }
    return 0;
}
