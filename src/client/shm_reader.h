// Reading lumod's shared-memory statistics tables ("bfdStats-tx", "bfdStats-rx",
// "bfdStats-module"; docs/shm-format.md) without a lock and without talking to lumod.
//
// A table is mapped read-only. Geometry is taken from the header once, at open, and every offset
// is computed from those copies, so a header changed afterwards cannot send a read outside the
// mapping. An object is trusted only when it is owned by root or server_uid and nobody else may
// write it (anyone may create a file of that name while lumod is not running).
//
// A shm_table is not thread-safe for open/close; reads of an open table may run concurrently.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumo/shm_format.h"

namespace lumo::client {

struct shm_entry {
    uint32_t key;                // the entry's first u32
    std::vector<uint8_t> bytes;  // the whole entry, key included
};

struct shm_snapshot {
    std::vector<shm_entry> entries;  // every live entry, ascending by unsigned key
    size_t busy_slots = 0;           // slots whose write did not finish within the read bound
};

class shm_table {
  public:
    shm_table() = default;
    ~shm_table();
    shm_table(const shm_table &) = delete;
    shm_table &operator=(const shm_table &) = delete;
    shm_table(shm_table &&other) noexcept;
    shm_table &operator=(shm_table &&other) noexcept;

    // Maps table `name` (without the leading '/') read-only. entry_size 0 accepts any size.
    // 0; -ENOENT when there is no such table (lumod not running, or without shared-memory
    // export); -EAGAIN while lumod is still setting it up; -EACCES when the object is not
    // trusted; -EPROTO when it is not a table of this format (or its keys are not u32);
    // -EMSGSIZE when its entries have another size; another negative errno from the system.
    [[nodiscard]] int open(const std::string &name, uint32_t entry_size = 0, uid_t server_uid = 0);
    void close();
    [[nodiscard]] bool is_open() const { return base_ != nullptr; }

    [[nodiscard]] const std::string &name() const { return name_; }
    [[nodiscard]] uint32_t entry_size() const { return geo_.entry_size; }
    [[nodiscard]] uint32_t capacity() const { return geo_.capacity; }
    [[nodiscard]] uint32_t writer_pid() const { return writer_pid_; }
    // Live entries as the writer last counted them.
    [[nodiscard]] uint32_t count() const;
    // The writer has detached (lumod stopped): the contents are final and the name may already
    // belong to a new table; open it again to follow lumod.
    [[nodiscard]] bool closed() const;

    // Consistent copies of every live entry.
    [[nodiscard]] shm_snapshot read_all() const;
    // A consistent copy of the entry with `key`, if there is one. -EBUSY in *err (when given)
    // when a slot on the way stayed busy.
    [[nodiscard]] std::optional<std::vector<uint8_t>> find(uint32_t key, int *err = nullptr) const;

  private:
    // A consistent copy of slot i into out (entry_size bytes); false when it stayed busy.
    bool read_slot(uint32_t i, uint32_t *state, uint8_t *out) const;
    const lumo_shm_header *header() const {
        return reinterpret_cast<const lumo_shm_header *>(base_);
    }

    const unsigned char *base_ = nullptr;
    size_t map_size_ = 0;
    std::string name_;
    lumo_shm_geometry geo_{};  // copied from the header at open; every offset comes from it
    uint32_t writer_pid_ = 0;
};

}  // namespace lumo::client
