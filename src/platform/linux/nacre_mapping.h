// The linux backend's shared-memory tables beyond the writer interface: a view of a writer's
// own mapping, for tests and diagnostics in the writing process. Other processes map the
// object by name (include/lumo/shm_format.h).
#pragma once

#include <span>

#include "platform/nacre.h"

namespace lumo::plat {

// The whole object as the writer maps it (header, then slots); empty while not attached.
[[nodiscard]] std::span<const unsigned char> nacre_writer_mapping(const nacreWriter *w);

}  // namespace lumo::plat
