// The control I/O thread of the endpoints (control.cc).
#pragma once

namespace lumo::plat::linux_backend {

// Ends the control I/O thread once pending requests are done. Endpoints still open stay open;
// the next endpoint started starts the thread again.
void stop_control_io();

}  // namespace lumo::plat::linux_backend
