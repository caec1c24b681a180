// The engine's load-time parameters and their defaults.
#include "engine/core/params.h"

namespace lumo {

bool toggle_BfdShmemStats_enabled = false;
unsigned int wheel_cpus = 0x38;

}  // namespace lumo
