// The worker pools of the work items (work.cc).
#pragma once

namespace lumo::plat::linux_backend {

// Lets every worker finish the items already queued, then ends the worker threads. Items
// queued later wait until a later queueing starts their pool again.
void stop_workers();

}  // namespace lumo::plat::linux_backend
