// Debug levels: the global level and the per-discriminator table the trace rule reads.
#include "engine/core/trace.h"

namespace lumo {

// Stores the debug levels and answers whether one discriminator's own level admits a line. The
// table is searched from the front under lumo_debugs.lock, which the _locked functions expect
// their caller to hold.
lumo_debug_state lumo_debugs;
lumo_debug_level lumo_levels[LUMO_MAX_DEBUG_SESSIONS];

lumo_debug_level *lumo_find_level_locked(uint32_t disc) {
    for (auto &entry : lumo_levels) {
        if (entry.discriminator == disc) {
            return &entry;
        }
    }
    return nullptr;
}

void lumo_clear_levels_locked() {
    for (auto &entry : lumo_levels) {
        entry = {0, 0};
    }
    lumo_debugs.session_debug_count.store(0, std::memory_order_relaxed);
}

void lumo_debug_init() {
    plat::spin_guard_bh guard(lumo_debugs.lock);
    lumo_clear_levels_locked();
    lumo_debugs.global_level.store(1, std::memory_order_relaxed);
}

bool lumo_session_debug_enabled(unsigned level, uint32_t disc) {
    plat::spin_guard_bh guard(lumo_debugs.lock);
    const lumo_debug_level *entry = lumo_find_level_locked(disc);
    // An entry of level 2 admits lines of level 1 and 2 but not 3; without an entry the answer is
    // false.
    return entry != nullptr && entry->level >= level;
}

}  // namespace lumo
