// lumod: the engine as a daemon. Serves the namespace it starts in and every namespace bound in
// the namespace folder until SIGTERM or SIGINT, then releases everything and exits 0.
//
// Exit status: 0 after a clean stop, 1 when start fails, 2 for a wrong command line.
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "engine/control/module.h"
#include "lumo/protocol.h"
#include "platform/linux/linux.h"
#include "platform/netlink_core.h"
#include "tools/errno_text.h"

namespace {

namespace backend = lumo::plat::linux_backend;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr const char *DEFAULT_NETNS_DIR = "/run/netns";

// The answer to a status request: the engine's record and the process id only lumod knows.
void fill_status(lumo::plat::net *ns, lumo::lumo_status_record *out) {
    lumo::lumo_fill_status(ns, out);
    out->pid = static_cast<uint32_t>(::getpid());
}

int fail(const char *step, int err) {
    std::fprintf(stderr, "lumod: %s: %s\n", step, lumo::tools::errno_text(err).c_str());
    return EXIT_FAILED;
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
    std::string log = "stderr";
    std::string admin_group;

    app.add_flag("--toggle_BfdShmemStats_enabled", shmem_stats,
                 "Keep the shared-memory statistics tables /bfdStats-tx, /bfdStats-rx and "
                 "/bfdStats-module");
    app.add_option("--wheel_cpus", wheel_cpus,
                   "CPUs that get a transmit wheel when the kernel command line isolates none and "
                   "more than two CPUs are online (bit n: CPU n; low 16 bits used)")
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
                   "Output queue of each control connection, in bytes")
        ->type_name("BYTES")
        ->check(CLI::Range(size_t{lumo::LUMO_MAX_MESSAGE}, size_t{1} << 30))
        ->capture_default_str();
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

    app.add_option("--admin-group", admin_group,
                   "Members of this group (name or gid), by their groups when they connect, are "
                   "privileged clients like root with CAP_NET_ADMIN (default: none)")
        ->type_name("GROUP")
        ->check([](const std::string &name) {
            gid_t gid = 0;
            return resolve_group(name, &gid);
        });

    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return std::string("lumod: ") + e.what() + "\nRun with --help for more information.\n";
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : EXIT_USAGE;
    }
    opts.realtime = !no_rt;
    if (!admin_group.empty()) {
        gid_t gid = 0;
        (void)resolve_group(admin_group, &gid);
        opts.admin_group = gid;
    }
    opts.log = log == "syslog" ? backend::log_target::syslog : backend::log_target::stderr_stream;

    // The module parameters, fixed from here on.
    lumo::toggle_BfdShmemStats_enabled = shmem_stats;
    lumo::wheel_cpus = wheel_cpus;

    if (int err = backend::start(opts); err != 0) {
        return fail("start platform", err);
    }
    lumo::plat::nl_set_status_provider(fill_status);
    if (int err = lumo::lumo_init(); err != 0) {
        backend::stop();
        return fail("start engine", err);
    }
    if (int err = backend::serve_namespaces(); err != 0) {
        lumo::lumo_exit();
        backend::stop();
        return fail("serve namespaces", err);
    }
    (void)backend::wait_for_stop_signal();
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
