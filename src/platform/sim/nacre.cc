// In-memory shared-memory tables: the writer operations store entries by key in the world,
// with the table's capacity and injected write failures.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/nacre.h"
#include "platform/sim/world.h"

namespace lumo::sim {

namespace {

// What a writer holds in its opaque bytes.
struct writer_state {
    uint64_t generation;  // the world it belongs to
    uint64_t table_id;    // 0 while not attached
    plat::nacreWriterConfig config;
    bool initialized;
};
// The state lives inside the caller's opaque bytes, so any field added to it has to fit there.
static_assert(sizeof(writer_state) <= sizeof(plat::nacreWriter::opaque));

writer_state *state_of(plat::nacreWriter *wr) {
    return reinterpret_cast<writer_state *>(wr->opaque);
}

// Looks the table up by id on each call instead of keeping a pointer: another writer may have
// destroyed it. Null also covers a writer that is not attached or belongs to an earlier world.
nacre_table *table_of(plat::nacreWriter *wr) {
    writer_state *st = state_of(wr);
    if (!st->initialized || st->generation != w().generation || st->table_id == 0) {
        return nullptr;
    }
    auto it = w().nacre_tables.find(st->table_id);
    return it == w().nacre_tables.end() ? nullptr : it->second.get();
}

nacre_table *table_named(const std::string &name) {
    for (auto &[id, t] : w().nacre_tables) {
        if (t->name == name) {
            return t.get();
        }
    }
    return nullptr;
}

}  // namespace

// Returns copies, so later writes don't change the result. key_less is handed whole entries, which
// works because the key is their leading bytes.
std::vector<std::vector<uint8_t>> nacre_entries(const std::string &name) {
    std::vector<std::vector<uint8_t>> out;
    nacre_table *t = table_named(name);
    if (t == nullptr) {
        return out;
    }
    for (auto &[key, entry] : t->entries) {
        out.push_back(entry);
    }
    if (t->config.key_less != nullptr) {
        std::stable_sort(out.begin(), out.end(), [&](const auto &a, const auto &b) {
            return t->config.key_less(a.data(), b.data());
        });
    }
    return out;
}

bool nacre_table_exists(const std::string &name) {
    return table_named(name) != nullptr;
}

// Counts from the writes made so far: after 4 writes, n = 1 makes the 5th fail with `status`. Zero
// is ignored.
void fail_nacre_write(uint64_t n, int status) {
    if (n != 0) {
        w().nacre_faults.push_back({w().nacre_writes + n, status});
    }
}

}  // namespace lumo::sim

namespace lumo::plat {

using sim::w;

int nacreWriterInitialize(nacreWriter *wr, nacreWriterConfig config) {
    // Cleared before the checks, so a rejected config leaves the writer uninitialised and a later
    // attach fails.
    std::memset(wr->opaque, 0, sizeof(wr->opaque));
    if (config.entry_size == 0 || config.key_size == 0 || config.key_size > config.entry_size) {
        return -EINVAL;
    }
    sim::writer_state *st = sim::state_of(wr);
    st->generation = w().generation;
    st->config = config;
    st->initialized = true;
    return 0;
}

// Creates the table or joins an existing one of that name. A joiner must agree on the entry size;
// the first writer's capacity and config stay in force.
int nacreWriterAttach(nacreWriter *wr, const char *name, uint32_t capacity) {
    sim::writer_state *st = sim::state_of(wr);
    if (!st->initialized || st->generation != w().generation || name == nullptr || capacity == 0) {
        return -EINVAL;
    }
    sim::world &wd = w();
    if (sim::nacre_table *t = sim::table_named(name)) {
        if (t->config.entry_size != st->config.entry_size) {
            return -EINVAL;
        }
        for (auto &[id, tp] : wd.nacre_tables) {
            if (tp.get() == t) {
                st->table_id = id;
            }
        }
        return 0;
    }
    auto t = std::make_unique<sim::nacre_table>();
    t->name = name;
    t->capacity = capacity;
    t->config = st->config;
    st->table_id = wd.next_nacre_id++;
    wd.nacre_tables.emplace(st->table_id, std::move(t));
    return 0;
}

int nacreWriterFallibleWrite(nacreWriter *wr, const void *entry, int *status) {
    sim::world &wd = w();
    sim::nacre_table *t = sim::table_of(wr);
    if (t == nullptr) {
        *status = -ENODEV;
        return *status;
    }
    // A write that an injected fault refuses still uses up a number; one without a table does not.
    uint64_t n = ++wd.nacre_writes;
    for (const auto &[at, st] : wd.nacre_faults) {
        if (at == n) {
            *status = st;
            return st;
        }
    }
    const auto *bytes = static_cast<const uint8_t *>(entry);
    std::vector<uint8_t> key(bytes, bytes + t->config.key_size);
    auto it = t->entries.find(key);
    // Capacity limits distinct keys only. In a full table of two entries, rewriting either key
    // succeeds, while a third key gives -ENOSPC.
    if (it == t->entries.end() && t->entries.size() >= t->capacity) {
        *status = -ENOSPC;
        return *status;
    }
    t->entries[key].assign(bytes, bytes + t->config.entry_size);
    *status = 0;
    return 0;
}

// Reads just the key_size leading bytes, so a bare key is enough. An absent key is no error.
void nacreWriterRemove(nacreWriter *wr, const void *key) {
    sim::nacre_table *t = sim::table_of(wr);
    if (t == nullptr) {
        return;
    }
    const auto *bytes = static_cast<const uint8_t *>(key);
    t->entries.erase(std::vector<uint8_t>(bytes, bytes + t->config.key_size));
}

// Removes the table itself, even while other writers are attached; their next write then returns
// -ENODEV.
void nacreWriterDestroy(nacreWriter *wr) {
    sim::writer_state *st = sim::state_of(wr);
    if (sim::table_of(wr) != nullptr) {
        w().nacre_tables.erase(st->table_id);
    }
    std::memset(wr->opaque, 0, sizeof(wr->opaque));
}

}  // namespace lumo::plat
