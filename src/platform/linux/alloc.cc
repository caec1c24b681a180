// Zeroed allocation from the C heap. malloc never sleeps in a way that matters here, so
// GFP_KERNEL and GFP_ATOMIC are served alike.
#include "platform/alloc.h"

#include <cstdlib>
#include <cstring>

namespace lumo::plat {

// malloc and memset rather than calloc: glibc's calloc bypasses the per-thread cache and takes
// the arena on every call, which on the receive path (two buffers a packet) cost about a third
// of the receive thread's time.
void *kzalloc(std::size_t size, gfp_t /*gfp*/) {
    const std::size_t n = size == 0 ? 1 : size;
    void *p = std::malloc(n);
    if (p != nullptr) {
        std::memset(p, 0, n);
    }
    return p;
}

void kfree(const void *p) {
    std::free(const_cast<void *>(p));
}

}  // namespace lumo::plat
