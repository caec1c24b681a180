// Kernel-style timers at jiffy resolution, kept per CPU.
//
// A timer is queued on the timer base of one CPU. A pinned timer (TIMER_PINNED) is queued on the
// CPU that arms it; an unpinned one may be queued elsewhere (the linux backend uses the caller's
// CPU when it has a base there, else the first base). The callback runs in softirq context on
// the base's CPU, once per arming, at or after `expires`.
//
// Rules:
//  - mod_timer() on a pending timer moves it; on a running one it re-arms it (the callback may
//    re-arm its own timer).
//  - del_timer() dequeues without waiting for a running callback.
//  - del_timer_sync() dequeues and waits until no callback of the timer runs; it must not be
//    called with a lock the callback takes, nor from the timer's own callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lumo::plat {

inline constexpr uint32_t TIMER_PINNED = 1u << 0;

struct timer_base;

struct timer_list {
    void (*function)(timer_list *) = nullptr;
    unsigned long expires = 0;
    uint32_t flags = 0;
    // Owned by the backend: bucket links, the base the timer is queued on (or null) and the
    // base whose callback is running it (or null).
    timer_list *next = nullptr;
    timer_list **pprev = nullptr;
    std::atomic<timer_base *> base{nullptr};
    std::atomic<timer_base *> running{nullptr};
};

void timer_setup(timer_list *t, void (*fn)(timer_list *), uint32_t flags);
// Arms (or re-arms) the timer for `expires`. Returns 1 when it was pending, else 0.
int mod_timer(timer_list *t, unsigned long expires);
// Arms the timer on the given CPU's base.
void add_timer_on(timer_list *t, int cpu);
// Returns 1 when the timer was pending, else 0.
int del_timer(timer_list *t);
int del_timer_sync(timer_list *t);
[[nodiscard]] bool timer_pending(const timer_list *t);

}  // namespace lumo::plat

// The record that contains a timer, a work item or a list link.
#define lumo_container_of(ptr, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))
