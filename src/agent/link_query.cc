/*
 * Asks the kernel about one network interface, or changes it, through ioctls on a throwaway
 * datagram socket. query_link and add_link_multicast first build an ifreq from the name, then hand
 * a lambda to with_netns_socket, which opens the socket inside in_netns so that it belongs to the
 * wanted namespace. Errors travel back through these layers as negative errno values, with 0 for
 * success.
 */
#include "agent/link_query.h"

#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

namespace lumo::agent {

namespace {

int errno_result() {
    // A failure must not come back as 0, which callers read as success, so an unset errno becomes
    // -EIO.
    return errno == 0 ? -EIO : -errno;
}

// Runs fn with a datagram socket of the namespace at `path` (empty: the caller's). fn's result,
// or the errno of the set-up.
int with_netns_socket(const std::string &path, const std::function<int(int)> &fn) {
    return in_netns(path, [&fn]() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return errno_result();
        const int r = fn(fd);
        ::close(fd);
        return r;
    });
}

bool fill_ifreq(const std::string &ifname, ifreq *ifr) {
    *ifr = {};
    // The kernel's name field has IFNAMSIZ (16) bytes with the terminating NUL, so 15 characters
    // fit and 16 are refused rather than cut.
    if (ifname.empty() || ifname.size() >= IFNAMSIZ)
        return false;
    std::memcpy(ifr->ifr_name, ifname.c_str(), ifname.size() + 1);
    return true;
}

}  // namespace

int in_netns(const std::string &path, const std::function<int()> &fn) {
    if (path.empty())
        return fn();
    const int nsfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0)
        return errno_result();
    int result = 0;
    try {
        // setns with CLONE_NEWNET moves only the calling thread, and the move ends with that
        // thread. The join makes it sound to capture locals by reference and to read result
        // afterwards.
        std::thread t([&] { result = ::setns(nsfd, CLONE_NEWNET) == 0 ? fn() : errno_result(); });
        t.join();
    } catch (const std::system_error &e) {
        // std::thread throws when no thread can be started; its code holds a positive errno such
        // as EAGAIN.
        result = -e.code().value();
    }
    ::close(nsfd);
    return result;
}

std::string netns_path(const std::string &netns_dir, const std::string &netns) {
    return netns.empty() ? std::string() : netns_dir + "/" + netns;
}

bool is_own_netns(const std::string &path) {
    struct stat ours {
    }, theirs{};
    // Device and inode together identify a namespace, so different paths to the same one compare
    // equal. A failed stat counts as "not ours".
    return ::stat("/proc/self/ns/net", &ours) == 0 && ::stat(path.c_str(), &theirs) == 0 &&
           ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

int query_link(const std::string &path, const std::string &ifname, link_info *out) {
    ifreq ifr;
    if (!fill_ifreq(ifname, &ifr))
        return -EINVAL;
    return with_netns_socket(path, [&](int fd) {
        link_info info;
        // The answers share a union inside ifreq, so each ioctl starts from a fresh copy that
        // holds only the name. *out is written after all three succeed.
        ifreq r = ifr;
        if (::ioctl(fd, SIOCGIFINDEX, &r) != 0)
            return errno_result();
        info.ifindex = static_cast<uint32_t>(r.ifr_ifindex);
        r = ifr;
        if (::ioctl(fd, SIOCGIFHWADDR, &r) != 0)
            return errno_result();
        // Other device types leave the MAC all zero.
        if (r.ifr_hwaddr.sa_family == ARPHRD_ETHER)
            std::memcpy(info.mac.data(), r.ifr_hwaddr.sa_data, info.mac.size());
        r = ifr;
        if (::ioctl(fd, SIOCGIFFLAGS, &r) != 0)
            return errno_result();
        info.enslaved = (r.ifr_flags & IFF_SLAVE) != 0;
        *out = info;
        return 0;
    });
}

int add_link_multicast(const std::string &path, const std::string &ifname,
                       const std::array<uint8_t, 6> &mac) {
    ifreq ifr;
    if (!fill_ifreq(ifname, &ifr))
        return -EINVAL;
    // SIOCADDMULTI takes the address in ifr_hwaddr and demands the family AF_UNSPEC there.
    ifr.ifr_hwaddr.sa_family = AF_UNSPEC;
    std::memcpy(ifr.ifr_hwaddr.sa_data, mac.data(), mac.size());
    return with_netns_socket(path, [&](int fd) {
        ifreq r = ifr;
        return ::ioctl(fd, SIOCADDMULTI, &r) == 0 ? 0 : errno_result();
    });
}

}  // namespace lumo::agent
