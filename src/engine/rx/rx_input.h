// The receive path: the data-ready callback of every receive socket.
#pragma once

#include "platform/socket.h"

namespace lumo {

// Softirq context, any CPU; the socket's user data is its VRF.
void rx_data_ready(plat::socket *sock);

}  // namespace lumo
