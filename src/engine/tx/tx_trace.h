// The transmit engine's trace callback, handed to the packet validation and authentication
// code of liblumo_bfd. The receive engine has its own r_trace, hence the namespace.
#pragma once

#include <cstdint>

namespace lumo::tx {

// Prints "lumo Tx (%u): %s" under the trace rule: level 3 for detail 1, level 2 otherwise.
void r_trace(int detail, uint32_t discriminator, const char *text);

}  // namespace lumo::tx
