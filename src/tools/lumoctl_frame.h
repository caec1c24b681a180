// Received frames as lumoctl shows them (watch, sync): hex, with a Simple Password blanked, so
// that no output of lumoctl carries a password that crossed the wire.
#pragma once

#include <string>

#include "client/notifications.h"

namespace lumo::tools {

// The frame in lower-case hex; the password bytes of a Simple Password section read as 00.
[[nodiscard]] std::string shown_frame_hex(const client::packet_change_view &v);

}  // namespace lumo::tools
