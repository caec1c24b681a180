// The LUMO_MSG_SET_DEBUG_LEVEL handler: the global level and the per-discriminator levels.
#include "engine/control/debug.h"

#include <cerrno>
#include <cstring>

#include "engine/core/trace.h"
#include "platform/netlink.h"

namespace lumo {

namespace {

// Reached only for discriminator 0 without DEBUG_CLEAR_SESSIONS. Per-session entries are left as
// they are.
int set_global_level(uint16_t level) {
    LUMO_LOG(2, "lumo Netlink: Setting debug level for discriminator %u to %u", 0u,
             unsigned{level});
    const auto stored = static_cast<uint8_t>(level);
    plat::set_log_detail(stored >= 2);  // debug lines and warnings' backtraces
    // Logged while the level in force allows it: before lowering, after raising.
    if (stored < 2) {
        LUMO_LOG(2, "lumo Netlink: Set global debug level to %u", unsigned{stored});
        lumo_debugs.global_level.store(stored, std::memory_order_relaxed);
    } else {
        lumo_debugs.global_level.store(stored, std::memory_order_relaxed);
        LUMO_LOG(2, "lumo Netlink: Set global debug level to %u", unsigned{stored});
    }
    return 0;
}

// Clearing a discriminator that has no entry also succeeds, so a repeated request is harmless.
int clear_session_level(uint32_t disc) {
    bool found = false;
    {
        // Lookup and change share one critical section, so the entry cannot be reassigned in
        // between. The guard also holds off bottom halves on this CPU, which could otherwise spin
        // on a lock their own CPU holds.
        plat::spin_guard_bh guard(lumo_debugs.lock);
        lumo_debug_level *entry = lumo_find_level_locked(disc);
        if (entry != nullptr) {
            found = true;
            *entry = {0, 0};
            // The test keeps the count from dropping below zero.
            if (lumo_debugs.session_debug_count.load(std::memory_order_relaxed) > 0) {
                lumo_debugs.session_debug_count.fetch_sub(1, std::memory_order_relaxed);
            }
        }
    }
    // found carries the result out of the critical section, so the log call runs without the
    // spinlock.
    if (found) {
        LUMO_LOG(2, "lumo Netlink: Clear session %u debug", disc);
    }
    return 0;
}

// disc must not be 0, because that value marks a free entry; set_debug_level ensures this.
int set_session_level(uint32_t disc, uint16_t level) {
    const auto stored = static_cast<uint8_t>(level);
    bool full = false;
    int count = 0;
    {
        plat::spin_guard_bh guard(lumo_debugs.lock);
        lumo_debug_level *entry = lumo_find_level_locked(disc);
        if (entry == nullptr) {
            // Searching for 0 finds a free entry. Setting 7 for the first time claims one and
            // raises the count by one; setting 7 again finds that entry and changes only its
            // level.
            entry = lumo_find_level_locked(0);
            if (entry != nullptr) {
                entry->discriminator = disc;
                lumo_debugs.session_debug_count.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (entry == nullptr) {
            full = true;
        } else {
            entry->level = stored;
        }
        // Read under the lock, so the trace below reports the count as this request left it.
        count = lumo_debugs.session_debug_count.load(std::memory_order_relaxed);
    }
    if (full) {
        LUMO_LOG(2, "lumo Netlink: Maximum number of sessions reached.");
        return -ENOSR;
    }
    LUMO_LOG(2, "lumo Netlink: Set debug level for discriminator %u to %u", disc, unsigned{stored});
    LUMO_TRACE(3, disc, "lumo Netlink (%u): Session debugs count now %u", disc,
               static_cast<unsigned>(count));
    return 0;
}

}  // namespace

int set_debug_level(lumo_vrf * /*vrf*/, plat::sk_buff * /*skb*/, const lumo_nlmsghdr *nlh) {
    // The dispatcher guarantees the fixed part; the reserved tail may be absent.
    lumo_debug_level_msg msg{};
    std::memcpy(&msg, plat::nlmsg_data(nlh), LUMO_DEBUG_LEVEL_MIN_LEN);

    // The flag can be combined with a discriminator: all entries are dropped first, then the
    // request continues for that one session. With discriminator 0 it stops after the clearing,
    // and msg.level is ignored, so the global level stays.
    if ((msg.flags & DEBUG_CLEAR_SESSIONS) != 0) {
        LUMO_LOG(2, "lumo Netlink: Clearing session specific debugs");
        {
            plat::spin_guard_bh guard(lumo_debugs.lock);
            lumo_clear_levels_locked();
        }
        if (msg.discriminator == 0) {
            return 0;
        }
    } else if (msg.discriminator == 0) {
        return set_global_level(msg.level);
    }

    LUMO_LOG(2, "lumo Netlink: Setting debug level for discriminator %u to %u", msg.discriminator,
             unsigned{msg.level});
    // Level 0 frees the session's entry instead of storing a zero, which makes room for another
    // discriminator.
    if (msg.level == 0) {
        return clear_session_level(msg.discriminator);
    }
    return set_session_level(msg.discriminator, msg.level);
}

}  // namespace lumo
