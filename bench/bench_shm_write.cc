// One statistics export into shared memory: nacreWriterFallibleWrite of a 168-byte receive
// entry into a half-full table of the receive table's capacity (32768 entries, so 16384 live),
// replacing the entry of a key met in random order. Beside it: the plain copy of the entry into
// an array of the same size at the same positions (the floor of any write: mostly cache misses)
// and an insert of a new key followed by its removal (a session's creation and release). Read
// the ratios from one run.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lumo/shm_format.h"
#include "platform/nacre.h"

namespace {

constexpr uint32_t ENTRY = lumo::LUMO_SHM_RX_ENTRY_SIZE;
constexpr uint32_t CAPACITY = lumo::LUMO_SHM_RX_CAPACITY;
constexpr uint32_t LIVE = CAPACITY / 2;

bool key_less(const void *a, const void *b) {
    uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x < y;
}

uint32_t key_hash(const void *k) {
    uint32_t x;
    std::memcpy(&x, k, 4);
    return x;
}

// A table of LIVE entries keyed 1..LIVE, destroyed with the fixture.
struct half_full_table {
    half_full_table() {
        name = "lumo-bench-" + std::to_string(getpid());
        if (lumo::plat::nacreWriterInitialize(&w, {ENTRY, 4, 0, key_less, key_hash, nullptr}) !=
                0 ||
            lumo::plat::nacreWriterAttach(&w, name.c_str(), CAPACITY) != 0) {
            return;
        }
        for (uint32_t k = 1; k <= LIVE; ++k) {
            std::memcpy(entry, &k, 4);
            int status = 0;
            (void)lumo::plat::nacreWriterFallibleWrite(&w, entry, &status);
            ok = ok && status == 0;
        }
    }
    ~half_full_table() { lumo::plat::nacreWriterDestroy(&w); }

    lumo::plat::nacreWriter w{};
    std::string name;
    alignas(8) unsigned char entry[ENTRY] = {};
    bool ok = true;
};

std::vector<uint32_t> shuffled_keys() {
    std::vector<uint32_t> keys(LIVE);
    for (uint32_t i = 0; i < LIVE; ++i) {
        keys[i] = i + 1;
    }
    std::shuffle(keys.begin(), keys.end(), std::mt19937(1));
    return keys;
}

// The floor: the same entry copied into a plain array as large as the table's slots, at the
// same random positions, with no index and no sequence counters.
void BM_copy_entry(benchmark::State &state) {
    constexpr size_t STRIDE = 176;
    std::vector<unsigned char> slots(size_t{CAPACITY} * STRIDE);
    std::vector<uint32_t> keys = shuffled_keys();
    alignas(8) unsigned char src[ENTRY] = {1};
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(src);
        std::memcpy(&slots[size_t{keys[i]} * STRIDE], src, ENTRY);
        i = (i + 1) % keys.size();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_copy_entry);

void BM_write_replace_half_full(benchmark::State &state) {
    half_full_table t;
    if (!t.ok) {
        state.SkipWithError("table setup failed");
        return;
    }
    std::vector<uint32_t> keys = shuffled_keys();
    size_t i = 0;
    for (auto _ : state) {
        std::memcpy(t.entry, &keys[i], 4);
        i = (i + 1) % keys.size();
        int status = 0;
        (void)lumo::plat::nacreWriterFallibleWrite(&t.w, t.entry, &status);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_write_replace_half_full);

void BM_insert_and_remove_half_full(benchmark::State &state) {
    half_full_table t;
    if (!t.ok) {
        state.SkipWithError("table setup failed");
        return;
    }
    uint32_t key = LIVE + 1;
    for (auto _ : state) {
        std::memcpy(t.entry, &key, 4);
        int status = 0;
        (void)lumo::plat::nacreWriterFallibleWrite(&t.w, t.entry, &status);
        lumo::plat::nacreWriterRemove(&t.w, &key);
        benchmark::DoNotOptimize(status);
        key = key == UINT32_MAX ? LIVE + 1 : key + 1;
    }
}
BENCHMARK(BM_insert_and_remove_half_full);

}  // namespace
