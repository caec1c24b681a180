#pragma once

#include <cstdint>

namespace lumo::plat {

// A 32-bit random number; usable in every context, never sleeps.
[[nodiscard]] uint32_t get_random_u32();

}  // namespace lumo::plat
