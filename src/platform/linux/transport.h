// The control transport: the control I/O thread of the endpoints (transport.cc).
#pragma once

#include "platform/net.h"

namespace lumo::plat::linux_backend {

// The namespace serves (its VRF is listed): its endpoints accept connections from now on, or
// as soon as a name another process holds is free. Namespace mutex held (after the notifiers
// of its REGISTER ran).
void serve_endpoints(net *ns);

// 0 when the namespace's endpoint accepts connections (or it has none); -EADDRINUSE (the last
// bind error) while another process holds its name; -EAGAIN before the namespace serves.
[[nodiscard]] int endpoint_error(const net *ns);

// The namespace with this identifier that has an endpoint, or null. Its record stays readable
// for a while after it is let go (netns.cc).
[[nodiscard]] net *endpoint_net(uint32_t id);

// Ends the control I/O thread (and the rebinding of taken names) once pending requests are done.
// Endpoints still open stay open; the next endpoint started starts the thread again.
void stop_control_io();

}  // namespace lumo::plat::linux_backend
