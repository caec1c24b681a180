// Zeroed allocation from the C heap. calloc never sleeps in a way that matters here, so
// GFP_KERNEL and GFP_ATOMIC are served alike.
#include "platform/alloc.h"

#include <cstdlib>

namespace lumo::plat {

void *kzalloc(std::size_t size, gfp_t /*gfp*/) {
    return std::calloc(1, size == 0 ? 1 : size);
}

void kfree(const void *p) {
    std::free(const_cast<void *>(p));
}

}  // namespace lumo::plat
