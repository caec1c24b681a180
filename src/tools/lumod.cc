// lumod: the engine as a daemon. Serves the namespace it starts in and every namespace bound in
// the namespace folder until SIGTERM or SIGINT, then releases everything and exits 0.
//
// Exit status: 0 after a clean stop, 1 when start fails (one line on stderr: "lumod: STEP:
// REASON"), 2 for a wrong command line. Start fails without the capabilities lumod needs, when
// another lumod serves this namespace already, and when no CPU is left for a transmit wheel.
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <systemd/sd-daemon.h>
#include <CLI/CLI.hpp>

#include "engine/control/module.h"
#include "lumo/protocol.h"
#include "platform/cpu.h"
#include "platform/linux/linux.h"
#include "platform/linux/netns.h"
#include "platform/linux/runtime.h"
#include "platform/linux/transport.h"
#include "platform/netlink_core.h"
#include "tools/cli_common.h"
#include "tools/errno_text.h"

namespace {

namespace backend = lumo::plat::linux_backend;

using lumo::tools::EXIT_FAILED;
using lumo::tools::EXIT_USAGE;
constexpr const char *DEFAULT_NETNS_DIR = "/run/netns";

// --wheel_cpus as given; the engine's copy is in its own CPU numbering.
unsigned g_wheel_cpus_given = 0x38;

// --wheel_cpus names machine CPUs (bit n: CPU n, as taskset and /proc/cpuinfo number them).
// The engine numbers the CPUs lumod may run on 0..n-1: the mask in that numbering.
unsigned engine_wheel_mask(unsigned machine_mask) {
    unsigned out = 0;
    for (int i = 0; i < std::min(backend::cpu_count(), 16); ++i) {
        const int m = backend::machine_cpu(i);
        if (m < 16 && (machine_mask & (1u << m)) != 0) {
            out |= 1u << i;
        }
    }
    return out;
}

// Engine CPUs to machine CPUs (bit n: CPU n; CPUs above 31 cannot be shown).
uint32_t machine_wheel_mask(uint32_t engine_mask) {
    uint32_t out = 0;
    for (int i = 0; i < 32; ++i) {
        const int m = backend::machine_cpu(i);
        if ((engine_mask & (1u << i)) != 0 && m >= 0 && m < 32) {
            out |= 1u << m;
        }
    }
    return out;
}

// The CPUs lumod may run on, as a list ("12-14", "0,2,4-7").
std::string allowed_cpu_list() {
    std::string s;
    for (int i = 0; i < backend::cpu_count();) {
        int j = i;
        while (j + 1 < backend::cpu_count() &&
               backend::machine_cpu(j + 1) == backend::machine_cpu(j) + 1) {
            ++j;
        }
        s += (s.empty() ? "" : ",") + std::to_string(backend::machine_cpu(i));
        if (j > i) {
            s += "-" + std::to_string(backend::machine_cpu(j));
        }
        i = j + 1;
    }
    return s;
}

// The answer to a status request: the engine's record with what only lumod knows (its process
// id, its endpoints, the machine's CPU numbers). namespace_id 0: the endpoint's own namespace.
int fill_status(lumo::plat::net *ns, uint32_t namespace_id, lumo::lumo_status_record *out) {
    if (namespace_id != 0 && namespace_id != lumo::plat::net_id(ns)) {
        ns = backend::endpoint_net(namespace_id);
        if (ns == nullptr) {
            return -ENOENT;
        }
    }
    lumo::lumo_fill_status(ns, out);
    out->pid = static_cast<uint32_t>(::getpid());
    out->wheel_cpus = g_wheel_cpus_given;
    out->wheel_mask = machine_wheel_mask(out->wheel_mask);
    uint32_t rx = 0;
    for (int cpu : backend::receive_cpus()) {
        rx |= cpu < 32 ? 1u << cpu : 0;
    }
    out->rx_cpu_mask = machine_wheel_mask(rx);
    out->endpoint_error = static_cast<uint32_t>(-backend::endpoint_error(ns));
    return 0;
}

int fail(const char *step, int err) {
    std::fprintf(stderr, "lumod: %s: %s\n", step, lumo::tools::errno_text(err).c_str());
    return EXIT_FAILED;
}

// ---- start checks ----

// The capabilities lumod cannot work without: raw and packet sockets, SO_SNDBUFFORCE,
// SO_PRIORITY and the namespaces' sockets.
int check_capabilities() {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (::syscall(SYS_capget, &hdr, data.data()) != 0) {
        return fail("privileges", -errno);
    }
    auto has = [&data](int cap) { return (data[cap / 32].effective & (1u << (cap % 32))) != 0; };
    if (!has(CAP_NET_ADMIN) || !has(CAP_NET_RAW)) {
        std::fprintf(stderr,
                     "lumod: privileges: CAP_NET_ADMIN and CAP_NET_RAW are needed (run lumod "
                     "as root)\n");
        return EXIT_FAILED;
    }
    return 0;
}

// Another lumod serves this namespace when its endpoint answers with lumod's greeting from a
// root process. A process of another user holding the name is a squatter: lumod starts and
// takes the name back once it is free. A root process that does not greet is treated alike.
int check_other_lumod(const std::string &name) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail("control endpoint", -errno);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof(addr.sun_path) - 1));
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                            std::min(name.size(), sizeof(addr.sun_path) - 1));
    ucred cred{};
    socklen_t cred_len = sizeof(cred);
    bool lumod = false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), len) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 && cred.uid == 0) {
        pollfd p{fd, POLLIN, 0};
        unsigned char buf[64];
        if (::poll(&p, 1, 2000) == 1) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            lumo::lumo_nlmsghdr hdr{};
            if (n == static_cast<ssize_t>(lumo::LUMO_NLMSG_HDRLEN + sizeof(lumo::lumo_greeting))) {
                std::memcpy(&hdr, buf, sizeof(hdr));
                lumod = hdr.nlmsg_type == lumo::LUMO_NLMSG_NOOP &&
                        hdr.nlmsg_len == static_cast<uint32_t>(n);
            }
        }
    }
    ::close(fd);
    if (lumod) {
        std::fprintf(stderr,
                     "lumod: control endpoint \\0%s: another lumod (pid %d) serves this "
                     "namespace\n",
                     name.c_str(), static_cast<int>(cred.pid));
        return EXIT_FAILED;
    }
    return 0;
}

// A BFD port already bound in this namespace fails its VRF, and without the default VRF lumod
// serves nothing: refuse to start, naming the holder's uid (root: another lumod or BFD
// daemon). Read from /proc/net/udp{,6}: local address "ADDR:PORT" in hex, uid in column 8.
int check_bfd_ports() {
    static constexpr unsigned ports[] = {3784, 3785, 6784, 4784, 51081};
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retr;
            unsigned uid = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid)) {
                continue;
            }
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos) {
                continue;
            }
            const unsigned port =
                static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16));
            for (unsigned p : ports) {
                if (port == p) {
                    std::fprintf(stderr, "lumod: BFD port %u: already bound by %s\n", p,
                                 uid == 0 ? "a root process (another lumod or BFD daemon)"
                                          : ("uid " + std::to_string(uid)).c_str());
                    return EXIT_FAILED;
                }
            }
        }
    }
    return 0;
}

// Checks what CLI11 cannot: "" when the value is acceptable, else the reason.
std::string check_control_name(const std::string &name) {
    // An abstract AF_UNIX address holds up to 107 bytes after its leading NUL; the backend
    // takes up to 100.
    if (name.empty() || name.size() > 100 || name.find('\0') != std::string::npos) {
        return "must be 1 to 100 bytes without NUL";
    }
    return "";
}

std::string check_netns_dir(const std::string &dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        // ip netns creates the default folder with its first namespace; another folder that
        // does not exist is a mistake that would serve nothing.
        return dir == DEFAULT_NETNS_DIR ? "" : dir + ": " + lumo::tools::errno_text(errno);
    }
    return S_ISDIR(st.st_mode) ? "" : dir + ": not a directory";
}

// The gid named by --admin-group: a group name, else a number.
std::string resolve_group(const std::string &name, gid_t *gid) {
    std::vector<char> buf(16384);
    group gr{};
    group *found = nullptr;
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        *gid = found->gr_gid;
        return "";
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(name.c_str(), &end, 10);
    if (!name.empty() && name[0] != '-' && end != name.c_str() && *end == '\0' && errno == 0 &&
        v < 0xFFFFFFFFull) {
        *gid = static_cast<gid_t>(v);
        return "";
    }
    return "no group " + name;
}

int run(int argc, char **argv) {
    CLI::App app{
        "lumod: the BFD offload engine; serves this namespace and every namespace "
        "bound in the namespace folder"};

    backend::options opts;
    bool shmem_stats = false;
    unsigned wheel_cpus = lumo::wheel_cpus;
    bool no_rt = false;
    bool no_ingress_drop = false;
    std::string log = "stderr";
    std::string admin_group;

    app.add_flag("--toggle_BfdShmemStats_enabled", shmem_stats,
                 "Keep the shared-memory statistics tables /bfdStats-tx, /bfdStats-rx and "
                 "/bfdStats-module");
    auto *wheel_option =
        app.add_option("--wheel_cpus", wheel_cpus,
                       "CPUs that get a transmit wheel when the kernel command line isolates "
                       "none and lumod may run on more than two CPUs (bit n: the machine's CPU "
                       "n, as taskset numbers them; low 16 bits used). Without it: the 4th to 6th "
                       "of the CPUs lumod may run on, or the first of them when there are fewer "
                       "than four")
            ->type_name("MASK")
            ->default_str("0x38");
    app.add_option("--netns-dir", opts.netns_dir, "Serve every namespace bound in this folder")
        ->type_name("DIR")
        ->capture_default_str()
        ->check([](const std::string &dir) { return check_netns_dir(dir); });
    app.add_option("--control-name", opts.control_name,
                   "Abstract AF_UNIX name of the control endpoint in every namespace")
        ->type_name("NAME")
        ->capture_default_str()
        ->check([](const std::string &name) { return check_control_name(name); });
    app.add_option("--log", log, "Where log lines go")
        ->check(CLI::IsMember({"stderr", "syslog"}))
        ->capture_default_str();
    app.add_option("--hz", opts.hz, "Jiffies per second")
        ->check(CLI::IsMember({1000u, 250u}))
        ->capture_default_str();
    app.add_flag("--no-rt", no_rt, "Run the timer threads under SCHED_OTHER instead of SCHED_FIFO");
    app.add_option("--client-queue-bytes", opts.client_queue_bytes,
                   "Output queue of each control connection, in bytes of memory")
        ->type_name("BYTES")
        ->check(CLI::Range(size_t{lumo::LUMO_MAX_MESSAGE}, size_t{1} << 30))
        ->capture_default_str();
    app.add_option("--unprivileged-queue-bytes", opts.unprivileged_queue_bytes,
                   "Output queues of all unprivileged control connections of one uid together, "
                   "in bytes of memory")
        ->type_name("BYTES")
        ->check(CLI::Range(size_t{2} * lumo::LUMO_MAX_MESSAGE, size_t{1} << 30))
        ->capture_default_str();
    app.add_option("--control-queue-bytes", opts.control_queue_bytes,
                   "Output queues of all control connections together, in bytes of memory "
                   "(unprivileged connections may hold half)")
        ->type_name("BYTES")
        ->check(CLI::Range(size_t{4} * lumo::LUMO_MAX_MESSAGE, size_t{1} << 36))
        ->capture_default_str();
    app.add_option("--max-connections", opts.max_connections,
                   "Control connections served at once, all namespaces together (unprivileged "
                   "ones: 7/8 of them); default: half the descriptor limit, at most 16384")
        ->type_name("N")
        ->check(CLI::Range(1u, 1u << 20));
    app.add_option("--rx-ring-kib", opts.rx_ring_kib,
                   "Size of each served namespace's receive ring, in KiB (a multiple of 64)")
        ->type_name("KIB")
        ->check(CLI::Range(size_t{64}, size_t{64} << 10))
        ->check([](const std::string &v) {
            char *end = nullptr;
            const unsigned long long kib = std::strtoull(v.c_str(), &end, 10);
            return end != v.c_str() && *end == '\0' && kib % 64 == 0
                       ? std::string()
                       : std::string("must be a multiple of 64");
        })
        ->capture_default_str();

    app.add_option("--rx-rings", opts.rx_rings,
                   "Receive rings of each served namespace, in a fanout group by the CPU a "
                   "frame arrives on (each of --rx-ring-kib)")
        ->type_name("N")
        ->check(CLI::Range(1u, 16u))
        ->capture_default_str();
    app.add_flag("--no-ingress-drop", no_ingress_drop,
                 "Leave received BFD datagrams to the kernel's IP and UDP input after the "
                 "receive ring has taken them, instead of dropping them at tc ingress");

    app.add_option("--admin-group", admin_group,
                   "Members of this group (name or gid), by their groups when they connect, are "
                   "privileged clients like root with CAP_NET_ADMIN (default: none)")
        ->type_name("GROUP")
        ->check([](const std::string &name) {
            gid_t gid = 0;
            return resolve_group(name, &gid);
        });

    lumo::tools::set_common_options(app, "lumod");
    if (const auto rc = lumo::tools::parse_command_line(app, argc, argv)) {
        return *rc;
    }
    opts.realtime = !no_rt;
    opts.ingress_drop = !no_ingress_drop;
    if (!admin_group.empty()) {
        gid_t gid = 0;
        (void)resolve_group(admin_group, &gid);
        opts.admin_group = gid;
    }
    opts.log = log == "syslog" ? backend::log_target::syslog : backend::log_target::stderr_stream;

    if (int rc = check_capabilities(); rc != 0) {
        return rc;
    }
    if (int rc = check_other_lumod(opts.control_name); rc != 0) {
        return rc;
    }
    if (int rc = check_bfd_ports(); rc != 0) {
        return rc;
    }

    if (int err = backend::start(opts); err != 0) {
        return fail("start platform", err);
    }
    // The module parameters, fixed from here on. The default applies the wheel choice to the
    // CPUs lumod may run on: 0x38 of them, or the first when there are three (0x38 would
    // leave none).
    lumo::toggle_BfdShmemStats_enabled = shmem_stats;
    g_wheel_cpus_given = wheel_cpus;
    if (wheel_option->count() > 0) {
        lumo::wheel_cpus = engine_wheel_mask(wheel_cpus);
    } else {
        lumo::wheel_cpus = backend::cpu_count() == 3 ? 0x1u : wheel_cpus;
    }
    if (lumo::choose_wheel_cpus(lumo::plat::saved_command_line(), backend::cpu_count(),
                                lumo::wheel_cpus)
            .wheels() == 0) {
        backend::stop();
        std::fprintf(stderr,
                     "lumod: wheel CPUs: --wheel_cpus 0x%x names no CPU lumod may run on (CPUs "
                     "%s)\n",
                     wheel_cpus, allowed_cpu_list().c_str());
        return EXIT_FAILED;
    }
    lumo::plat::nl_set_status_provider(fill_status);
    if (int err = lumo::lumo_init(); err != 0) {
        backend::stop();
        return fail("start engine", err);
    }
    // Without the default VRF (its sockets could not be made) lumod would serve nothing.
    lumo::lumo_status_record st{};
    lumo::lumo_fill_status(backend::initial_net(), &st);
    if (st.vrf_present == 0) {
        lumo::lumo_exit();
        backend::stop();
        std::fprintf(stderr,
                     "lumod: default namespace: its VRF could not be created (the log says "
                     "why)\n");
        return EXIT_FAILED;
    }
    if (int err = backend::serve_namespaces(); err != 0) {
        lumo::lumo_exit();
        backend::stop();
        return fail("serve namespaces", err);
    }
    // Every namespace bound at start has its VRF and its endpoint listens: tell systemd
    // (Type=notify; nothing happens without $NOTIFY_SOCKET).
    (void)sd_notify(0, "READY=1");
    (void)backend::wait_for_stop_signal();
    (void)sd_notify(0, "STOPPING=1");
    lumo::lumo_exit();
    backend::stop();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Authentication keys live in many records (sessions, packets, request buffers, received
    // frames): no core file or same-uid ptrace may read them. Root can still attach a
    // debugger.
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "lumod: %s\n", e.what());
        return EXIT_FAILED;
    }
}
