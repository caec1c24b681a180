// Real network namespaces for the tests: bound in a private folder (as `ip netns add` binds
// them under /run/netns), entered by a short-lived thread, configured with `ip`.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/net.h"

namespace lumo::plat::test {

inline bool running_as_root() {
    return geteuid() == 0;
}

// A private folder served instead of /run/netns.
class netns_folder {
  public:
    netns_folder() {
        char tmpl[] = "/tmp/lumo_netns_XXXXXX";
        const char *p = mkdtemp(tmpl);
        path_ = p != nullptr ? p : "";
    }
    ~netns_folder() { rmdir(path_.c_str()); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// A network namespace bound at folder/name while the object lives (or until unbind()).
class bound_netns {
  public:
    bound_netns(const std::string &folder, const std::string &name) : path_(folder + "/" + name) {
        std::thread([this] {
            if (unshare(CLONE_NEWNET) != 0) {
                return;
            }
            int fd = open(path_.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0444);
            if (fd < 0) {
                return;
            }
            close(fd);
            ok_ = mount("/proc/thread-self/ns/net", path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
        }).join();
        struct stat st;
        if (ok_ && stat(path_.c_str(), &st) == 0) {
            inode_ = static_cast<uint32_t>(st.st_ino);
        }
    }
    ~bound_netns() { unbind(); }
    bound_netns(const bound_netns &) = delete;
    bound_netns &operator=(const bound_netns &) = delete;

    // What `ip netns del` does.
    void unbind() {
        if (ok_) {
            umount2(path_.c_str(), MNT_DETACH);
            unlink(path_.c_str());
            ok_ = false;
        }
    }
    bool ok() const { return ok_; }
    uint32_t inode() const { return inode_; }
    const std::string &path() const { return path_; }

    // Runs fn in a thread that lives in the namespace; yields fn's result.
    int run(const std::function<int()> &fn) const {
        int result = -1;
        std::thread([&] {
            int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) {
                result = fn();
            }
            if (fd >= 0) {
                close(fd);
            }
        }).join();
        return result;
    }
    // Runs a shell command in the namespace; yields its exit status.
    int shell(const std::string &cmd) const {
        return run([&] { return std::system(cmd.c_str()); });
    }

  private:
    std::string path_;
    bool ok_ = false;
    uint32_t inode_ = 0;
};

// The backend's record of the namespace with this inode, once it is served (its "lo" has
// registered); null when that does not happen within about 20 s.
inline net *wait_for_namespace(uint32_t inode) {
    static std::atomic<uint32_t> wanted{0};
    static std::atomic<net *> found{nullptr};
    wanted.store(inode);
    found.store(nullptr);
    notifier_block nb{[](notifier_block *, unsigned long event, void *ptr) {
                          net_device *dev = netdev_notifier_info_to_dev(ptr);
                          if (event == NETDEV_REGISTER && net_id(dev->nd_net) == wanted.load()) {
                              found.store(dev->nd_net);
                          }
                          return NOTIFY_OK;
                      },
                      0};
    net *result = nullptr;
    for (int i = 0; i < 10000 && result == nullptr; ++i) {
        if (register_netdevice_notifier(&nb) != 0) {
            return nullptr;
        }
        unregister_netdevice_notifier(&nb);
        result = found.load();
        if (result == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return result;
}

}  // namespace lumo::plat::test
