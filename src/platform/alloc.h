// Zeroed allocation that may fail. Every record of the engine is allocated here so that each
// -ENOMEM path can be exercised by the sim backend's fault injection.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace lumo::plat {

// GFP_KERNEL may sleep (process context only); GFP_ATOMIC never sleeps.
enum gfp_t : unsigned { GFP_KERNEL = 0, GFP_ATOMIC = 1 };

// Returns zero-filled memory aligned for any fundamental type, or nullptr.
[[nodiscard]] void *kzalloc(std::size_t size, gfp_t gfp);
void kfree(const void *p);

// Allocates a zero-filled T and value-initialises it on top of the zeroes.
template <typename T, typename... Args>
[[nodiscard]] T *knew(gfp_t gfp, Args &&...args) {
    void *p = kzalloc(sizeof(T), gfp);
    if (p == nullptr) {
        return nullptr;
    }
    return new (p) T(std::forward<Args>(args)...);
}

template <typename T>
void kdelete(T *p) {
    if (p != nullptr) {
        p->~T();
        kfree(p);
    }
}

}  // namespace lumo::plat
