// `nacre`, the shared-memory statistics tables: the writer interface the engine uses (its
// Linux realisation, POSIX shared memory readable by other processes, is linux/nacre.cc; the
// sim's, in-memory tables for tests, sim/nacre.cc). Entries are fixed-size records keyed by
// their first key_size bytes. Writes and removals never sleep.
#pragma once

#include <cstdint>

namespace lumo::plat {

struct nacreWriterConfig {
    uint32_t entry_size;
    uint32_t key_size;
    uint32_t options;
    bool (*key_less)(const void *a, const void *b);
    uint32_t (*key_hash)(const void *key);
    void *context;
};

// Opaque writer state embedded in the engine's records.
struct nacreWriter {
    alignas(8) unsigned char opaque[64];
};

int nacreWriterInitialize(nacreWriter *w, nacreWriterConfig config);
int nacreWriterAttach(nacreWriter *w, const char *name, uint32_t capacity);
// Stores the entry under its key (replacing one with the same key), or sets *status non-zero
// and leaves the table unchanged.
int nacreWriterFallibleWrite(nacreWriter *w, const void *entry, int *status);
void nacreWriterRemove(nacreWriter *w, const void *key);
void nacreWriterDestroy(nacreWriter *w);

}  // namespace lumo::plat
