// The receive path of the namespaces: their receive threads (packet_rx.cc).
#pragma once

#include <cstdint>

#include "platform/linux/socket_internal.h"

namespace lumo::plat::linux_backend {

// Adds a bound receive socket's port to its namespace's receive path, setting that up (rings,
// filter, link and address tracking) for the first port. 0 or a negative errno.
[[nodiscard]] int packet_rx_add_port(socket *sock);
// Removes the port; the last one tears the namespace's receive path down. Once it returns, no
// receive thread delivers to the socket any more.
void packet_rx_remove_port(socket *sock);
// Ends the receive threads (after every receive socket is released).
void stop_receive_threads();

}  // namespace lumo::plat::linux_backend
