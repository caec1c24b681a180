// The namespace watcher: finds the namespaces bound under the namespace folder and keeps their
// use state current.
//
// `ip netns add` creates an empty file in the folder, then bind-mounts the namespace on it;
// `ip netns del` unmounts and removes it. So the folder is rescanned whenever inotify reports a
// change in it and whenever the mount table changes (/proc/self/mountinfo polls with EPOLLPRI).
// A file counts as bound when it is a namespace file (same device as the nsfs files) of type
// network.
//
// While some served namespace is not bound, the watcher also looks for processes living in it
// (every task's /proc/<pid>/task/<tid>/ns/net, lumod's own excluded): at once when a namespace
// becomes unbound, then once a second. A release of the engine's objects kicks the watcher to
// let a namespace die without delay.
//
// A scan that cannot finish (out of descriptors or memory, an unreadable folder) tells nothing:
// the last known state stays, and the scan is tried again a second later. An empty result is
// believed only from a scan that read everything it had to.
//
// The watcher also announces again the registrations that the notifiers refused for want of
// resources (netns.h): when one is due, and after a kick (a descriptor came free).
#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unordered_set>

#include "platform/linux/netns.h"
#include "platform/linux/runtime.h"
#include "platform/log.h"

namespace lumo::plat::linux_backend {
namespace {

constexpr auto k_process_scan_interval = std::chrono::seconds(1);

struct watcher {
    std::thread thread;
    int epoll_fd = -1;
    int inotify_fd = -1;
    int watch = -1;
    int mount_fd = -1;
    std::atomic<int> kick_fd{-1};
    std::atomic<bool> stop{false};
    dev_t nsfs_dev = 0;
    std::string dir;
    bool process_scan_due = false;
    bool folder_scan_due = false;        // the last folder scan failed: try again
    bool folder_failure_logged = false;  // a failure was logged; no scan succeeded since
    bool proc_failure_logged = false;
    uint64_t scans_started = 0;  // process scans begun
    std::chrono::steady_clock::time_point next_process_scan{};
    std::chrono::steady_clock::time_point next_register_retry{};
};

watcher g_watcher;

int make_dirs(const std::string &path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            return -errno;
        }
    }
    return 0;
}

void watch_folder(watcher &w) {
    if (w.watch >= 0) {
        return;
    }
    w.watch = inotify_add_watch(w.inotify_fd, w.dir.c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
}

// Whether a failed call means the scan could not look (descriptors, memory), rather than that
// the object is gone or not ours to read (a file removed, a process that exited or is
// another's).
bool shortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS || err == EAGAIN ||
           err == EINTR;
}

void scan_failed(watcher &w, bool &logged, const char *what, int err) {
    if (!logged) {
        logged = true;
        log_info("lumo platform: cannot scan %s (%d): namespaces keep their state, retrying", what,
                 -err);
    }
    if (w.next_process_scan == std::chrono::steady_clock::time_point{}) {
        w.next_process_scan = std::chrono::steady_clock::now() + k_process_scan_interval;
    }
}

// Reads the folder's namespace files (inode -> name) into `found`, and an open descriptor of
// the folder into `dir_fd` (-1 when the folder does not exist). 0, or the errno of a failure
// that left the listing incomplete.
int list_folder(const watcher &w, std::map<uint32_t, std::string> &found, int *dir_fd) {
    *dir_fd = -1;
    int fd = open(w.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 0 : errno;  // no folder: nothing is bound
    }
    int dup_fd = dup(fd);  // the stream owns one, the caller keeps the other for openat
    DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (d == nullptr) {
        int err = errno;
        if (dup_fd >= 0) {
            close(dup_fd);
        }
        close(fd);
        return err;
    }
    int err = 0;
    for (;;) {
        errno = 0;
        dirent *e = readdir(d);  // NOLINT(concurrency-mt-unsafe): a stream of this thread
        if (e == nullptr) {
            err = errno;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        struct stat st;
        if (fstatat(fd, e->d_name, &st, 0) != 0) {
            if (shortage(errno)) {
                err = errno;
                break;
            }
            continue;
        }
        if (st.st_dev == w.nsfs_dev) {
            found.emplace(static_cast<uint32_t>(st.st_ino), e->d_name);
        }
    }
    closedir(d);
    if (err != 0) {
        close(fd);
        return err;
    }
    *dir_fd = fd;
    return 0;
}

// Rescans the folder: new namespaces are announced, bound flags updated. A failed listing
// changes nothing; a namespace that could not be opened is tried again by the next scan.
void rescan_folder(watcher &w) {
    watch_folder(w);
    std::map<uint32_t, std::string> found;
    int dir_fd = -1;
    if (int err = list_folder(w, found, &dir_fd); err != 0) {
        w.folder_scan_due = true;
        scan_failed(w, w.folder_failure_logged, w.dir.c_str(), err);
        return;
    }
    bool retry = false;
    lock_namespaces();
    for (const auto &[inode, name] : found) {
        if (find_net_locked(inode) != nullptr) {
            continue;
        }
        int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0) {
            retry = retry || shortage(errno);
            continue;
        }
        if (fstat(fd, &st) != 0 || static_cast<uint32_t>(st.st_ino) != inode) {
            close(fd);  // replaced meanwhile: the next scan sees the new one
            continue;
        }
        (void)add_net_locked(fd, inode);
    }
    for_each_net_locked([&](net *ns) {
        bool bound = found.count(ns->inode) != 0;
        if (ns->bound.exchange(bound) && !bound && !ns->initial) {
            ns->awaiting_scan.store(true);
            ns->unbound_scan = w.scans_started;
            w.process_scan_due = true;
        }
    });
    bool again = reap_nets_locked();
    unlock_namespaces();
    if (dir_fd >= 0) {
        close(dir_fd);
    }
    w.folder_scan_due = retry;
    if (retry) {
        scan_failed(w, w.folder_failure_logged, "a namespace file", EMFILE);
    } else {
        w.folder_failure_logged = false;
    }
    if (again && w.next_process_scan == std::chrono::steady_clock::time_point{}) {
        w.next_process_scan = std::chrono::steady_clock::now() + k_process_scan_interval;
    }
}

// The network namespaces that processes other than lumod live in, into `used`. 0, or the
// errno of a failure that left the set incomplete (a process that exited meanwhile is not one).
int namespaces_of_other_processes(std::unordered_set<uint32_t> &used) {
    const pid_t self = getpid();
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return errno;
    }
    int err = 0;
    for (;;) {
        errno = 0;
        dirent *p = readdir(proc);  // NOLINT(concurrency-mt-unsafe): this thread's stream
        if (p == nullptr) {
            err = errno;
            break;
        }
        char *end = nullptr;
        long pid = std::strtol(p->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) {
            continue;
        }
        std::string tasks = std::string("/proc/") + p->d_name + "/task";
        DIR *t = opendir(tasks.c_str());
        if (t == nullptr) {
            if (shortage(errno)) {
                err = errno;
                break;
            }
            continue;
        }
        while (dirent *e = readdir(t)) {  // NOLINT(concurrency-mt-unsafe): this thread's
            if (e->d_name[0] == '.') {
                continue;
            }
            std::string link = tasks + "/" + e->d_name + "/ns/net";
            char target[64];
            ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            if (n <= 0) {
                if (n < 0 && shortage(errno)) {
                    err = errno;
                    break;
                }
                continue;
            }
            target[n] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "net:[%lu]", &inode) == 1) {
                used.insert(static_cast<uint32_t>(inode));
            }
        }
        closedir(t);
        if (err != 0) {
            break;
        }
    }
    closedir(proc);
    return err;
}

// Looks for processes in the served namespaces. A failed scan changes nothing: a namespace
// seen in use stays in use, one awaiting its first scan keeps waiting.
void scan_processes(watcher &w) {
    const uint64_t scan = ++w.scans_started;
    std::unordered_set<uint32_t> used;
    if (int err = namespaces_of_other_processes(used); err != 0) {
        w.process_scan_due = false;
        w.next_process_scan = {};
        scan_failed(w, w.proc_failure_logged, "/proc", err);
        return;
    }
    w.proc_failure_logged = false;
    lock_namespaces();
    for_each_net_locked([&](net *ns) {
        if (!ns->initial) {
            ns->foreign_users.store(used.count(ns->inode) != 0);
            if (scan > ns->unbound_scan) {
                ns->awaiting_scan.store(false);
            }
        }
    });
    bool again = reap_nets_locked();
    unlock_namespaces();
    w.process_scan_due = false;
    w.next_process_scan = again ? std::chrono::steady_clock::now() + k_process_scan_interval
                                : std::chrono::steady_clock::time_point{};
}

void reap(watcher &w) {
    lock_namespaces();
    bool again = reap_nets_locked();
    unlock_namespaces();
    if (again && w.next_process_scan == std::chrono::steady_clock::time_point{}) {
        w.next_process_scan = std::chrono::steady_clock::now() + k_process_scan_interval;
    }
}

void retry_registrations(watcher &w, bool freed) {
    if (!registration_retry_waiting()) {
        w.next_register_retry = {};
        return;
    }
    lock_namespaces();
    w.next_register_retry = retry_registrations_locked(freed);
    unlock_namespaces();
}

// Milliseconds until `at` (0 when past), for epoll_wait; -1 for the zero time point.
int ms_until(std::chrono::steady_clock::time_point at) {
    if (at == std::chrono::steady_clock::time_point{}) {
        return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        at - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long>(0, left.count()));
}

void drain(int fd) {
    char buf[4096];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

void watcher_main(watcher *w) {
    setup_thread("lumo_nswatch", -1, thread_policy::normal, false);
    while (!w->stop.load()) {
        if (w->process_scan_due) {
            scan_processes(*w);
        }
        int timeout_ms = ms_until(w->next_process_scan);
        if (int retry_ms = ms_until(w->next_register_retry); retry_ms >= 0) {
            timeout_ms = timeout_ms < 0 ? retry_ms : std::min(timeout_ms, retry_ms);
        }
        epoll_event events[8];
        int n = epoll_wait(w->epoll_fd, events, 8, timeout_ms);
        bool rescan = false;
        bool kicked = false;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == w->inotify_fd) {
                drain(fd);
                rescan = true;
            } else if (fd == w->mount_fd) {
                rescan = true;
            } else {
                drain(fd);
                kicked = true;
            }
        }
        if (w->stop.load()) {
            break;
        }
        if (!rescan && w->folder_scan_due &&
            w->next_process_scan != std::chrono::steady_clock::time_point{} &&
            std::chrono::steady_clock::now() >= w->next_process_scan) {
            rescan = true;  // the last folder scan failed: try again
            w->next_process_scan = {};
        }
        if (rescan) {
            rescan_folder(*w);
        } else if (kicked) {
            reap(*w);
        }
        retry_registrations(*w, kicked);
        if (w->next_process_scan != std::chrono::steady_clock::time_point{} &&
            std::chrono::steady_clock::now() >= w->next_process_scan) {
            w->process_scan_due = true;
        }
    }
}

void close_fds(watcher &w) {
    for (int *fd : {&w.epoll_fd, &w.inotify_fd, &w.mount_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    w.watch = -1;
}

}  // namespace

int start_namespace_watcher() {
    watcher &w = g_watcher;
    if (w.thread.joinable()) {
        return 0;
    }
    net *init = initial_net();
    if (init == nullptr) {
        return -EINVAL;
    }
    struct stat st;
    if (fstat(init->fd, &st) != 0) {
        return -errno;
    }
    w.nsfs_dev = st.st_dev;
    w.dir = current_options().netns_dir;
    w.stop.store(false);
    w.process_scan_due = false;
    w.folder_scan_due = false;
    w.folder_failure_logged = false;
    w.proc_failure_logged = false;
    w.next_process_scan = {};
    w.next_register_retry = {};
    int err = make_dirs(w.dir);
    if (err != 0) {
        log_info("lumo platform: cannot create namespace folder %s (%d)", w.dir.c_str(), err);
        return err;
    }
    w.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    w.inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    w.mount_fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    // The kick descriptor stays open for the process's life: releases may kick at any time.
    int kick = w.kick_fd.load();
    if (kick < 0) {
        kick = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        w.kick_fd.store(kick);
    }
    if (w.epoll_fd < 0 || w.inotify_fd < 0 || w.mount_fd < 0 || kick < 0) {
        err = -errno;
        close_fds(w);
        return err;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = w.inotify_fd;
    epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, w.inotify_fd, &ev);
    ev.events = EPOLLIN;
    ev.data.fd = kick;
    epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, kick, &ev);
    ev.events = EPOLLPRI | EPOLLERR;
    ev.data.fd = w.mount_fd;
    epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, w.mount_fd, &ev);
    // The namespaces bound now are served before this returns; a registration refused before
    // the watcher ran (at the notifier's registration) gets its retry time.
    rescan_folder(w);
    retry_registrations(w, false);
    w.thread = std::thread(watcher_main, &w);
    return 0;
}

void stop_namespace_watcher() {
    watcher &w = g_watcher;
    if (!w.thread.joinable()) {
        return;
    }
    w.stop.store(true);
    kick_namespace_watcher();
    w.thread.join();
    close_fds(w);
}

void kick_namespace_watcher() {
    int fd = g_watcher.kick_fd.load();
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(fd, &one, sizeof(one));
        (void)r;
    }
}

}  // namespace lumo::plat::linux_backend
