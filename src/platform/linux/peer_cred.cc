// The privilege of control connections and of each message's sender (peer_cred.h).
#include "platform/linux/peer_cred.h"

#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/linux/netns.h"
#include "platform/linux/runtime.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace lumo::plat::linux_backend {
namespace {

constexpr int CAP_NET_ADMIN_BIT = 12;

bool read_cap_eff(pid_t pid, unsigned long long *caps) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        return false;
    }
    char line[256];
    bool found = false;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::sscanf(line, "CapEff: %llx", caps) == 1) {
            found = true;
            break;
        }
    }
    std::fclose(f);
    return found;
}

bool inode_of(const char *path, ino_t *ino) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return false;
    }
    *ino = st.st_ino;
    return true;
}

bool owner_userns(const net *ns, ino_t *ino) {
    int fd = ioctl(ns->fd, NS_GET_USERNS);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    close(fd);
    *ino = st.st_ino;
    return ok;
}

// Whether the process that connected on `fd` holds CAP_NET_ADMIN now, in the user namespace
// that owns `ns` or in lumod's own. /proc is read by pid, then the peer's pidfd shows that the
// process is still alive, so the pid was not reused meanwhile. Without a pidfd: false.
bool peer_holds_net_admin(int fd, pid_t pid, const net *ns) {
    if (pid <= 0) {
        return false;
    }
    int pidfd = -1;
    socklen_t len = sizeof(pidfd);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0 || pidfd < 0) {
        return false;
    }
    unsigned long long caps = 0;
    ino_t peer_userns = 0;
    ino_t owner = 0;
    ino_t own = 0;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/ns/user", static_cast<int>(pid));
    bool ok = read_cap_eff(pid, &caps) && inode_of(path, &peer_userns) &&
              inode_of("/proc/self/ns/user", &own);
    if (ok && !owner_userns(ns, &owner)) {
        owner = own;
    }
    // Still the process that connected: its pid cannot have been reused.
    ok = ok && syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
    close(pidfd);
    return ok && (caps & (1ULL << CAP_NET_ADMIN_BIT)) != 0 &&
           (peer_userns == owner || peer_userns == own);
}

// Whether the peer's groups at connect (its effective gid and SO_PEERGROUPS) include `gid`.
bool peer_in_group(int fd, gid_t primary, gid_t gid) {
    if (primary == gid) {
        return true;
    }
    std::vector<gid_t> groups(64);
    for (int tries = 0; tries < 4; ++tries) {
        auto len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return std::find(groups.begin(), groups.end(), gid) != groups.end();
        }
        if (errno != ERANGE) {
            return false;
        }
        groups.resize(len / sizeof(gid_t) + 1);  // the kernel said how many there are
    }
    return false;
}

}  // namespace

bool identify_peer(int fd, const net *ns, peer_identity *out) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return false;
    }
    out->pid = cred.pid;
    out->uid = cred.uid;
    const std::optional<gid_t> &admin = current_options().admin_group;
    out->privileged = (cred.uid == 0 && peer_holds_net_admin(fd, cred.pid, ns)) ||
                      (admin.has_value() && peer_in_group(fd, cred.gid, *admin));
    return true;
}

int pass_sender_credentials(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0 ? 0 : -errno;
}

ssize_t recv_from_sender(int fd, void *buf, size_t len, const peer_identity &peer, int flags,
                         bool *sender_ok) {
    iovec iov{buf, len};
    // Room for the credentials only: descriptors a client sends along do not fit, and the
    // kernel discards them (MSG_CTRUNC), so a client cannot make lumod hold descriptors.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | flags);
    *sender_ok = false;
    if (n < 0) {
        return n;
    }
    for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS &&
            cm->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred sender;
            std::memcpy(&sender, CMSG_DATA(cm), sizeof(sender));
            // pid 0: the kernel attached no credentials (the sender's are unknown).
            *sender_ok = sender.pid > 0 && sender.uid == peer.uid;
        }
    }
    return n;
}

}  // namespace lumo::plat::linux_backend
