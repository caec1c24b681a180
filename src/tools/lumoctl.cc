// lumoctl: the operator's tool for lumod. Every command connects to the control endpoint of
// this namespace (or of --netns NAME), checks that lumod runs as root, and sends one request.
//
// Exit status: 0 on success, 1 when a request fails (the message names the step and the
// errno), 2 for a wrong command line.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "lumo/client.h"
#include "tools/cli_common.h"
#include "tools/errno_text.h"
#include "tools/lumoctl_rx.h"
#include "tools/lumoctl_shm.h"
#include "tools/lumoctl_stats.h"
#include "tools/lumoctl_tx.h"

namespace {

using lumo::client::connect_options;
using lumo::client::connection;

using lumo::tools::EXIT_FAILED;
using lumo::tools::EXIT_USAGE;

// Prints "lumoctl: WHAT[: STEP]: ERRNO TEXT" for a failed call and returns EXIT_FAILED. STEP is
// the library's name for a local failure; it is absent when the errno is lumod's answer.
int report(const std::string &what, const connection &conn, int err) {
    // Joins the parts that are present: for "status", no context and -ECONNREFUSED the line reads
    // "lumoctl: status: Connection refused (is lumod running in this namespace?)".
    std::string line = "lumoctl: ";
    if (!what.empty()) {
        line += what + ": ";
    }
    if (!conn.error_context().empty()) {
        line += conn.error_context() + ": ";
    }
    line += lumo::tools::errno_text(err);
    if (err == -ECONNREFUSED) {
        line += " (is lumod running in this namespace?)";
    }
    // Failures go to stderr, which keeps them out of the JSON on stdout.
    std::fprintf(stderr, "%s\n", line.c_str());
    return EXIT_FAILED;
}

// Expands a CPU bit mask into ascending CPU numbers: 0x5 gives 0 and 2, and 0 gives an empty list.
// The bound of 32 is the mask's width and keeps the shift defined.
std::vector<unsigned> cpus_of(uint32_t mask) {
    std::vector<unsigned> cpus;
    for (unsigned cpu = 0; cpu < 32; ++cpu) {
        if ((mask & (1u << cpu)) != 0) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// The same expansion as text for the plain output: 0x5 gives "0,2". The separator is chosen by
// whether s is still empty, so the first number gets none.
std::string cpu_list(uint32_t mask) {
    std::string s;
    for (unsigned cpu : cpus_of(mask)) {
        s += (s.empty() ? "" : ",") + std::to_string(cpu);
    }
    return s.empty() ? "none" : s;
}

// Why a namespace's endpoint does not accept connections; "" when it does.
std::string endpoint_state(const lumo::lumo_status_record &st) {
    // endpoint_error is compared as a positive errno. cmd_status takes an empty string to mean
    // "served", so each non-zero error has to yield some text.
    if (st.endpoint_error == 0) {
        return "";
    }
    if (st.endpoint_error == EADDRINUSE) {
        return "its name is held by another process; lumod takes it back once it is free";
    }
    return lumo::tools::errno_text(-static_cast<int>(st.endpoint_error));
}

// namespace_id: 0 for the connection's namespace, else that of another namespace, asked of
// this one because its own endpoint is not lumod's.
int cmd_status(connection &conn, bool json, uint32_t namespace_id = 0) {
    lumo::lumo_status_record st{};
    if (int err = conn.status(&st, namespace_id); err != 0) {
        // Only a request that named another namespace gets this text; with namespace_id 0, -ENOENT
        // goes through report() like other failures.
        if (err == -ENOENT && namespace_id != 0) {
            std::fprintf(stderr, "lumoctl: status: lumod serves no such namespace\n");
            return EXIT_FAILED;
        }
        return report("status", conn, err);
    }
    const std::string not_served = endpoint_state(st);
    if (json) {
        // The keys are what scripts read, so renaming one breaks them. CPU masks are expanded to
        // arrays, except wheel_cpus, which stays a plain number here and is printed in hex below.
        const nlohmann::json j = {
            {"pid", st.pid},
            {"protocol_version", st.version},
            {"hz", st.hz},
            {"toggle_BfdShmemStats_enabled", st.shmem_stats_enabled != 0},
            {"wheel_cpus", st.wheel_cpus},
            {"wheel_cpu_list", cpus_of(st.wheel_mask)},
            {"num_tx_wheels", st.num_tx_wheels},
            {"online_cpus", st.online_cpus},
            {"rx_cpu_list", cpus_of(st.rx_cpu_mask)},
            {"namespace_id", st.namespace_id},
            {"vrf_reachable", st.vrf_present != 0},
            {"num_vrfs", st.num_vrfs},
            {"endpoint_served", not_served.empty()},
            {"endpoint_error", not_served},
            {"port_id", conn.port_id()},
        };
        std::printf("%s\n", j.dump(2).c_str());
        return 0;
    }
    std::printf("lumod pid                     %u\n", st.pid);
    std::printf("protocol version              %u\n", st.version);
    std::printf("HZ                            %u\n", st.hz);
    std::printf("toggle_BfdShmemStats_enabled  %s\n", st.shmem_stats_enabled != 0 ? "yes" : "no");
    std::printf("wheel_cpus                    0x%x\n", st.wheel_cpus);
    std::printf("wheel CPUs                    %s (%u wheels, %u CPUs online)\n",
                cpu_list(st.wheel_mask).c_str(), st.num_tx_wheels, st.online_cpus);
    // The suffix comes from ANDing the two masks: receive CPUs 0x3 and wheel CPUs 0x6 have CPU 1
    // in common and print "shared", while 0x3 and 0xc have none.
    std::printf("receive thread CPUs           %s%s\n", cpu_list(st.rx_cpu_mask).c_str(),
                (st.rx_cpu_mask & st.wheel_mask) != 0 ? " (shared with the wheels)"
                                                      : " (none with a wheel)");
    std::printf("namespace id                  %u\n", st.namespace_id);
    std::printf("VRF reachable                 %s\n", st.vrf_present != 0 ? "yes" : "no");
    std::printf("VRFs served                   %u\n", st.num_vrfs);
    // The concatenated string is a temporary that lives until printf returns, so its c_str() is
    // valid for the call but must not be kept in a variable.
    std::printf("endpoint                      %s\n",
                not_served.empty() ? "served" : ("not served: " + not_served).c_str());
    std::printf("port id                       %u\n", conn.port_id());
    return 0;
}

// Clearing and setting travel in one request. Narrowing the level to 16 bits loses nothing,
// because the option's range check admits only 0 to 3.
int cmd_debug(connection &conn, uint32_t disc, bool clear_sessions, unsigned level) {
    const lumo::lumo_debug_level_msg msg =
        lumo::client::make_debug_level(disc, static_cast<uint16_t>(level), clear_sessions);
    if (int err = conn.request(lumo::LUMO_MSG_SET_DEBUG_LEVEL, lumo::client::bytes_of(msg));
        err != 0) {
        return report("set debug level", conn, err);
    }
    if (clear_sessions) {
        std::printf("per-discriminator debug levels cleared\n");
    }
    // The messages follow what was asked: "--disc 7 --clear-sessions 2" prints both the clearing
    // and the level of 7, while "--clear-sessions 2" prints the clearing alone, as the level then
    // sets nothing.
    if (disc != 0) {
        std::printf("debug level of discriminator %u set to %u\n", disc, level);
    } else if (!clear_sessions) {
        std::printf("global debug level set to %u\n", level);
    }
    return 0;
}

// Declares the options, parses, then hands over to the one command given. The parser writes into
// the local variables bound below, so they must stay alive until parsing is done, and their values
// count only after it.
int run(int argc, char **argv) {
    CLI::App app{"lumoctl: operate lumod, the BFD offload engine"};
    app.require_subcommand(1);
    app.fallthrough();  // the connection options may also follow the command

    connect_options opts;
    unsigned server_uid = 0;
    app.add_option("-n,--netns", opts.netns,
                   "Act in the namespace NAME bound in the namespace folder (default: this one)")
        ->type_name("NAME");
    // capture_default_str() records the value the field has now, for --help to show, so the field
    // must already hold its default at this point.
    app.add_option("--netns-dir", opts.netns_dir, "Folder of named namespaces")
        ->type_name("DIR")
        ->capture_default_str();
    app.add_option("--control-name", opts.control_name, "Abstract name of lumod's endpoint")
        ->type_name("NAME")
        ->capture_default_str();
    app.add_option("--server-uid", server_uid, "Trust an endpoint run by this uid besides root")
        ->type_name("UID");
    // Zero is refused; the upper limit is 3,600,000 ms, one hour.
    app.add_option("--timeout", opts.timeout_ms, "Milliseconds to wait for each answer")
        ->type_name("MS")
        ->check(CLI::Range(1, 3600 * 1000))
        ->capture_default_str();

    // -j before the command, as `ip -j`, or after it as the command's own --json.
    bool any_json = false;
    app.add_flag("-j,--json", any_json, "Print JSON (every command that prints records)");
    bool json = false;
    CLI::App *status = app.add_subcommand(
        "status", "Show lumod's parameters, wheel CPUs and whether this namespace's VRF exists");
    status->add_flag("-j,--json", json, "Print JSON");

    uint32_t disc = 0;
    bool clear_sessions = false;
    unsigned level = 0;
    CLI::App *debug = app.add_subcommand(
        "debug", "Set the global debug level, or the level of one discriminator (0 clears it)");
    debug->add_option("--disc", disc, "Discriminator (default 0: the global level)")
        ->type_name("D");
    debug->add_flag("--clear-sessions", clear_sessions,
                    "Clear every per-discriminator level first (then LEVEL applies only with "
                    "--disc)");
    debug->add_option("LEVEL", level, "Debug level 0..3 (0: warnings only, 3: every trace)")
        ->required()
        ->check(CLI::Range(0, 3));

    lumo::tools::rx_commands rx;
    lumo::tools::add_rx_commands(app, rx);
    lumo::tools::stats_commands stats;
    lumo::tools::add_stats_commands(app, stats);
    lumo::tools::tx_command_line tx;
    lumo::tools::add_tx_commands(app, &tx);
    lumo::tools::shm_command shm;
    lumo::tools::add_shm_command(app, shm);

    // Has to follow the last add_*_command(s) call: it walks the subcommands that exist now, and
    // one added later would miss the help formatter.
    lumo::tools::set_common_options(app, "lumoctl");
    // The test is for a value being present, not for non-zero: --help yields 0 and still returns
    // here.
    if (const auto rc = lumo::tools::parse_command_line(app, argc, argv)) {
        return *rc;
    }
    // Only ever switches the flags on, so a command's own --json survives when the global one is
    // absent. A new command that prints JSON needs its flag added to this chain.
    if (any_json) {
        json = rx.json = stats.json = stats.sync_json = shm.json = true;
    }
    // Refused before anything connects, so a sweep without --yes sends lumod nothing.
    if (stats.sync_sweep && !stats.sync_yes) {
        std::fprintf(stderr,
                     "lumoctl: sync --sweep: clears the sessions and packets of every VRF that no "
                     "message reached since --mark, in every namespace; add --yes to do it\n");
        return EXIT_USAGE;
    }
    // Parsed as a plain unsigned and copied only now, after parsing; before that it would still be
    // 0. The statistics commands get their own copy.
    opts.server_uid = static_cast<uid_t>(server_uid);
    stats.server_uid = opts.server_uid;
    // The tables are read without lumod's endpoint.
    if (auto rc = lumo::tools::run_shm_command(shm, opts.server_uid)) {
        return *rc;
    }

    connection conn;
    if (int err = conn.connect(opts); err != 0) {
        // A named namespace whose endpoint is not lumod's (a squatter holds the name): ask
        // lumod through this namespace's endpoint what it knows of it.
        struct stat ns_file {};
        // The fallback is for status alone, and only when the name exists in the folder, since the
        // file's inode number is what identifies the namespace in the second request.
        if (status->parsed() && err == -EACCES && !opts.netns.empty() &&
            ::stat((opts.netns_dir + "/" + opts.netns).c_str(), &ns_file) == 0) {
            // Printed before the second connect because report() reads the context held by conn,
            // which is about to be reused. Its return value is dropped: the exit status is that of
            // the status request that follows.
            report("", conn, err);
            connect_options here = opts;
            // An empty name means this namespace; the control name, trusted uid and timeout stay
            // as given.
            here.netns.clear();
            if (int err2 = conn.connect(here); err2 != 0) {
                return report("", conn, err2);
            }
            // Linux namespace inode numbers fit in 32 bits, so the cast keeps the whole id.
            return cmd_status(conn, json, static_cast<uint32_t>(ns_file.st_ino));
        }
        return report("", conn, err);
    }
    if (status->parsed()) {
        return cmd_status(conn, json);
    }
    if (debug->parsed()) {
        return cmd_debug(conn, disc, clear_sessions, level);
    }
    // Lets the command handlers report failures in this tool's format. It holds conn by reference,
    // so it must not outlive this function.
    const lumo::tools::report_fn report_request = [&conn](const std::string &what, int err) {
        return report(what, conn, err);
    };
    // Before the receive commands: `watch --stats` is the statistics' watch.
    if (auto rc = lumo::tools::run_stats_commands(stats, conn, report_request)) {
        return *rc;
    }
    if (auto rc = lumo::tools::run_rx_commands(rx, conn, report_request)) {
        return *rc;
    }
    // The transmit handler is given no report callback; its result is the exit status directly.
    if (lumo::tools::tx_command_given(tx)) {
        return lumo::tools::run_tx_command(conn, tx);
    }
    // Reached only when no handler above took the command. The parser already insists on one
    // subcommand, so a newly added command without a dispatch here would end up on this line.
    return EXIT_USAGE;
}

}  // namespace

// Wrong command lines are dealt with inside run(). What arrives here is any other standard
// exception, such as a failed allocation or a string that is not valid UTF-8 in the JSON output,
// and it ends with status 1 instead of an abort.
int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "lumoctl: %s\n", e.what());
        return EXIT_FAILED;
    }
}
