// Who may act on a control connection: the privilege of its peer, decided once from what the
// kernel fixed when the peer connected, and the check of every message's sender.
//
// A connection is privileged when, by its SO_PEERCRED credentials (taken by the kernel at
// connect, effective ids), either
//  - its uid is 0 and the connecting process holds CAP_NET_ADMIN when lumod accepts it, in the
//    user namespace that owns the served network namespace or in lumod's own (read from
//    /proc/<pid>/status, with the peer's pidfd showing that the pid still names the process
//    that connected; a kernel without SO_PEERPIDFD makes this rule fail closed), or
//  - its gid or one of its supplementary groups (SO_PEERGROUPS) is the admin group
//    (options::admin_group).
// An uid other than 0 never passes the first rule, so a process that connects and then
// execs a setuid-root program stays unprivileged whatever /proc shows later.
//
// A message is privileged when its connection is and its sender is the identity that was
// checked: the credentials the kernel attaches to each message (SO_PASSCRED, filled from the
// sending process at send time, real uid; a sender may claim only ids it holds) must carry the
// connection's uid. A privileged connection handed to a process of another uid (SCM_RIGHTS, a
// child or sibling after setuid) thus sends unprivileged. The sender's capabilities are not
// read again per message: that would be a /proc read racing with exec, the race this design
// removes. What remains is deliberate: a process that hands its privileged connection to
// another process of the same uid delegates its privilege.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/net.h"

namespace lumo::plat::linux_backend {

// What lumod decided about an accepted connection's peer.
struct peer_identity {
    pid_t pid = 0;            // the connecting process (SO_PEERCRED)
    uid_t uid = 0;            // its effective uid at connect
    bool privileged = false;  // by the rules above
};

// Reads the peer's credentials of an accepted connection in namespace `ns`. False when the
// kernel reports none (the connection is then closed).
[[nodiscard]] bool identify_peer(int fd, const net *ns, peer_identity *out);

// Has the kernel attach the sender's credentials to every message received on the socket.
// Set on a listener, accepted connections inherit it (messages sent before the accept carry
// credentials too). 0 or a negative errno.
[[nodiscard]] int pass_sender_credentials(int fd);

// One message (recvmsg with MSG_DONTWAIT | MSG_TRUNC and `flags`, such as MSG_PEEK: the result
// is the message's real length, or -1 with errno) and whether its sender qualifies for the
// connection's privilege. File descriptors a client sends along are discarded.
[[nodiscard]] ssize_t recv_from_sender(int fd, void *buf, size_t len, const peer_identity &peer,
                                       int flags, bool *sender_ok);

}  // namespace lumo::plat::linux_backend
