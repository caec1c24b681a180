// Formats a message into the caller's stack buffer and hands it to a lumo_trace_fn. The
// message is formatted whether or not the callback will print it; a NULL callback skips both.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lumo/bfd.h"

namespace lumo::bfd {

__attribute__((format(printf, 6, 7))) inline void bfd_trace(lumo_trace_fn trace, int detail,
                                                            uint32_t discriminator, char *buf,
                                                            size_t size, const char *fmt, ...) {
    if (trace == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    trace(detail, discriminator, buf);
}

}  // namespace lumo::bfd
