/*
 * Turns the messages lumo_auth_process reports during a send into transmit trace lines.
 */
#include "engine/tx/tx_trace.h"

#include "engine/core/trace.h"

namespace lumo::tx {

void r_trace(int detail, uint32_t discriminator, const char *text) {
    LUMO_TRACE(detail == 1 ? 3 : 2, discriminator, "lumo Tx (%u): %s", discriminator, text);
}

}  // namespace lumo::tx
