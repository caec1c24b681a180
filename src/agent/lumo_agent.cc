// lumo-agent: a BFD agent on top of lumod.
//
//   lumo-agent [--config PATH] [--log W]     run the daemon (SIGHUP reloads the configuration)
//   lumo-agent status [PEER] [-j] [--socket P]  one line per peer, or one peer in detail
//   lumo-agent check CONFIG                  parse and validate a configuration file only
//   lumo-agent reload [--socket P]           make the running agent read its configuration again
//
// The daemon serves its status on an AF_UNIX stream socket of its own: a client sends one line,
// "status", "status json", "show PEER", "show json PEER" or "reload", and reads the answer until
// the daemon closes the connection. An answer that starts with "error: " is a refusal.
//
// Exit status: 0 on success, 1 on failure, 2 for a wrong command line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <systemd/sd-daemon.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/log.h"
#include "lumo/client.h"
#include "tools/cli_common.h"
#include "tools/errno_text.h"

namespace {

using lumo::agent::agent;
using lumo::agent::agent_config;
using nlohmann::json;

constexpr const char *DEFAULT_CONFIG = "/etc/lumo/lumo-agent.conf";
constexpr int STATUS_IO_TIMEOUT_MS = 500;
using lumo::tools::EXIT_FAILED;
using lumo::tools::EXIT_USAGE;
constexpr const char *REFUSED = "error: ";  // how a refusal on the status socket starts

// "PATH: line N: what" as "PATH:N: what", the form editors and compilers use.
std::string config_error(const std::string &path, const std::string &error) {
    const std::string prefix = path + ": line ";
    if (error.rfind(prefix, 0) != 0)
        return error;
    const size_t colon = error.find(':', prefix.size());
    if (colon == std::string::npos)
        return error;
    return path + ":" + error.substr(prefix.size(), colon - prefix.size()) + error.substr(colon);
}

// Reads and validates the configuration at `path`: 0, or a failure with *error set.
int read_config(const std::string &path, agent_config *cfg, std::string *error) {
    const int err = lumo::agent::load_config(path, cfg, error);
    if (err != 0)
        *error = config_error(path, *error);
    return err;
}

void set_io_timeout(int fd) {
    const timeval tv{STATUS_IO_TIMEOUT_MS / 1000, suseconds_t{STATUS_IO_TIMEOUT_MS % 1000} * 1000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool fill_address(const std::string &path, sockaddr_un *addr) {
    *addr = {};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path))
        return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// "3m12s", "2h05m", "4d03h": a duration at a glance.
std::string duration_text(double seconds) {
    const auto s = static_cast<long long>(seconds < 0 ? 0 : seconds);
    char buf[32];
    if (s < 60)
        std::snprintf(buf, sizeof(buf), "%llds", s);
    else if (s < 3600)
        std::snprintf(buf, sizeof(buf), "%lldm%02llds", s / 60, s % 60);
    else if (s < 86400)
        std::snprintf(buf, sizeof(buf), "%lldh%02lldm", s / 3600, s % 3600 / 60);
    else
        std::snprintf(buf, sizeof(buf), "%lldd%02lldh", s / 86400, s % 86400 / 3600);
    return buf;
}

std::string ms_text(unsigned long long us) {
    return std::to_string(us / 1000) +
           (us % 1000 != 0 ? "." + std::to_string(us % 1000 / 100) : "");
}

// One line per peer, as `lumo-agent status` shows them.
std::string brief_text(const json &status) {
    const json &peers = status["peers"];
    if (peers.empty())
        return "No peers configured\n";
    std::string out;
    char line[512];
    std::snprintf(line, sizeof(line), "%-20s %-12s %-40s %-9s %-9s %-31s %9s %9s %8s %5s\n", "PEER",
                  "NAMESPACE", "LOCAL -> REMOTE", "STATE", "REMOTE", "DIAGNOSTIC", "TX MS",
                  "DETECT MS", "UPTIME", "FLAPS");
    out += line;
    for (const json &p : peers) {
        const std::string name =
            p["name"].get<std::string>() + (p["removed"].get<bool>() ? " (removed)" : "");
        const std::string netns = p["netns"].get<std::string>();
        const std::string addresses =
            p["local"].get<std::string>() + " -> " + p["remote"].get<std::string>();
        const std::string state = p["state"].get<std::string>();
        const std::string uptime =
            state == "Up" ? duration_text(p["state_for_s"].get<double>()) : "-";
        std::snprintf(line, sizeof(line), "%-20s %-12s %-40s %-9s %-9s %-31s %9s %9s %8s %5u\n",
                      name.c_str(), netns.empty() ? "-" : netns.c_str(), addresses.c_str(),
                      state.c_str(), p["remote_state"].get<std::string>().c_str(),
                      p["diag_name"].get<std::string>().c_str(),
                      ms_text(p["tx_interval_us"].get<unsigned long long>()).c_str(),
                      ms_text(p["detection_time_us"].get<unsigned long long>()).c_str(),
                      uptime.c_str(), p["flaps"].get<unsigned>());
        out += line;
    }
    return out;
}

// Everything the agent knows of one peer, as `lumo-agent status PEER` shows it. The key
// itself is never part of it (nor of the JSON it is made from).
std::string detail_text(const json &p) {
    std::string out;
    char line[512];
    auto add = [&out, &line](const char *label, const std::string &value) {
        std::snprintf(line, sizeof(line), "  %-16s %s\n", label, value.c_str());
        out += line;
    };
    auto u = [&p](const char *key) { return std::to_string(p[key].get<unsigned long long>()); };
    out += "peer " + p["name"].get<std::string>() +
           (p["removed"].get<bool>() ? " (removed: AdminDown until deleted)" : "") + "\n";
    const std::string netns = p["netns"].get<std::string>();
    const std::string interface = p["interface"].get<std::string>();
    add("namespace", netns.empty() ? "the agent's" : netns);
    add("interface", interface.empty() ? "any" : interface);
    add("mode", p["mode"].get<std::string>());
    add("addresses", p["local"].get<std::string>() + " -> " + p["remote"].get<std::string>());
    add("state", p["state"].get<std::string>() + " for " +
                     duration_text(p["state_for_s"].get<double>()) + ", remote " +
                     p["remote_state"].get<std::string>() + ", " + u("flaps") + " flaps");
    add("last change",
        p["last_change_utc"].is_null() ? "-" : p["last_change_utc"].get<std::string>());
    add("diagnostic", p["diag_name"].get<std::string>() + " (" + u("diag") + ")");
    add("discriminators",
        "local " + u("local_discriminator") + ", remote " + u("remote_discriminator"));
    add("negotiated", "transmit every " + u("tx_interval_us") + " us, detection time " +
                          u("detection_time_us") + " us" +
                          (p["poll"].get<bool>() ? ", Poll Sequence running" : ""));
    add("local timers", "desired min tx " + u("desired_min_tx_us") + " us, required min rx " +
                            u("required_min_rx_us") + " us, detect mult " + u("detect_mult"));
    add("remote timers", "desired min tx " + u("remote_desired_min_tx_us") +
                             " us, required min rx " + u("remote_required_min_rx_us") +
                             " us, detect mult " + u("remote_detect_mult"));
    const std::string auth = p["auth_type"].get<std::string>();
    add("authentication", auth == "none" ? auth : auth + ", key ID " + u("auth_key_id"));
    add("transmit", p["tx_link_level"].get<bool>()
                        ? "link-level, " + p["tx_src_mac"].get<std::string>() + " -> " +
                              p["tx_dst_mac"].get<std::string>() + " on ifindex " + u("tx_ifindex")
                        : std::string("IP-level"));
    if (p.contains("lumod_rx")) {
        const json &r = p["lumod_rx"];
        add("lumod rx",
            "packets " + std::to_string(r["packets"].get<unsigned long long>()) + ", passed up " +
                std::to_string(r["passed_up"].get<unsigned long long>()) +
                ", authentication failures " +
                std::to_string(r["auth_failures"].get<unsigned long long>()) + ", timeouts " +
                std::to_string(r["timeouts"].get<unsigned long long>()));
    }
    if (p.contains("lumod_tx")) {
        const json &t = p["lumod_tx"];
        add("lumod tx", "sent " + std::to_string(t["sent"].get<unsigned long long>()) +
                            ", errors " + std::to_string(t["tx_errors"].get<unsigned long long>()) +
                            ", latched " + std::to_string(t["latched"].get<unsigned long long>()));
    }
    if (p.contains("lumod_stats_error"))
        add("lumod", "statistics: " + p["lumod_stats_error"].get<std::string>());
    return out;
}

// The answer to a status request: "status" (the brief table), "status json", "show PEER"
// (one peer in detail), "show json PEER"; "" when the request is none of these.
std::string status_answer(agent &a, const std::string &request) {
    std::vector<std::string> words;
    for (size_t pos = 0; pos < request.size();) {
        const size_t end = request.find(' ', pos);
        words.push_back(request.substr(pos, end == std::string::npos ? end : end - pos));
        pos = end == std::string::npos ? request.size() : end + 1;
    }
    if (words.empty())
        return "";
    if (words[0] == "status" && (words.size() == 1 || (words.size() == 2 && words[1] == "json"))) {
        const json status = a.status_json();
        return words.size() == 2 ? status.dump(2) + "\n" : brief_text(status);
    }
    // "show json" is the text of a peer named "json".
    const bool as_json = words.size() == 3 && words[1] == "json";
    if (words[0] != "show" || words.size() != (as_json ? 3u : 2u))
        return "";
    const std::string &name = words.back();
    const json status = a.status_json();
    for (const json &p : status["peers"])
        if (p["name"] == name)
            return as_json ? p.dump(2) + "\n" : detail_text(p);
    return std::string(REFUSED) + "no peer " + name + "\n";
}

// Reads the configuration at `path` again and applies it; the running one stays when the file
// is refused. The answer for the log and for `lumo-agent reload`.
std::string reload(agent &a, const std::string &path) {
    agent_config next;
    std::string error;
    if (read_config(path, &next, &error) != 0)
        return std::string(REFUSED) + "reload refused, keeping the running configuration: " + error;
    a.reload(next);
    return "reloaded " + path + " (" + std::to_string(next.peers.size()) + " peers)";
}

// Logs an answer of the status socket's kind, without its refusal mark.
void log_answer(const std::string &answer, const char *suffix) {
    const bool refused = answer.rfind(REFUSED, 0) == 0;
    lumo::agent::log(refused ? LOG_ERR : LOG_NOTICE, "%s%s",
                     answer.c_str() + (refused ? std::strlen(REFUSED) : 0), suffix);
}

// Whether the client on `fd` may change the agent: root or the agent's own user. Reading the
// status is open to whoever may connect (the socket's mode and group decide).
bool may_reload(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

// Answers one status client. A slow or silent client costs at most the I/O time-out.
void serve_status(int listen_fd, agent &a, const std::string &config_path) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    set_io_timeout(fd);
    char req[128];  // "show json " and a peer name of up to 64 characters
    size_t len = 0;
    while (len < sizeof(req)) {
        const ssize_t n = read(fd, req + len, sizeof(req) - len);
        if (n <= 0)
            break;
        len += static_cast<size_t>(n);
        if (std::memchr(req, '\n', len))
            break;
    }
    const std::string request(req, len);
    std::string reply;
    if (request == "reload\n" && !may_reload(fd))
        reply = std::string(REFUSED) + "reload: only root or the agent's user may reload\n";
    else if (request == "reload\n") {
        reply = reload(a, config_path);
        log_answer(reply, " (asked over the status socket)");
        reply += "\n";
    } else if (len == 0 || req[len - 1] != '\n' ||
               (reply = status_answer(a, request.substr(0, len - 1))).empty())
        reply = std::string(REFUSED) + "unknown request\n";
    size_t off = 0;
    while (off < reply.size()) {
        const ssize_t n = write(fd, reply.data() + off, reply.size() - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    close(fd);
}

int open_status_socket(const std::string &path) {
    sockaddr_un addr;
    if (!fill_address(path, &addr)) {
        std::fprintf(stderr, "lumo-agent: status socket %s: path too long\n", path.c_str());
        return -1;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        (void)unlink(path.c_str());  // left by an agent that did not exit cleanly
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        chmod(path.c_str(), 0660) != 0 || listen(fd, 16) != 0) {
        std::fprintf(stderr, "lumo-agent: status socket %s: %s\n", path.c_str(),
                     lumo::tools::errno_text(errno).c_str());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Takes the lock of the status socket: an exclusive flock on "SOCKET.lock", held for the life
// of the process. The socket itself cannot carry it: open() refuses a socket file, and each
// agent unlinks and binds the path anew, so the inode changes. The lock file is never removed
// (removing it would let a third agent lock a new file while the second still holds the old).
// The descriptor, or -1 with the reason printed.
int lock_status_socket(const std::string &path) {
    const std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty() && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "lumo-agent: %s: %s\n", dir.c_str(),
                     lumo::tools::errno_text(errno).c_str());
        return -1;
    }
    const std::string lock_path = path + ".lock";
    const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "lumo-agent: lock %s: %s\n", lock_path.c_str(),
                     lumo::tools::errno_text(errno).c_str());
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK)
            std::fprintf(stderr,
                         "lumo-agent: status socket %s: another lumo-agent is running with it "
                         "(it holds %s)\n",
                         path.c_str(), lock_path.c_str());
        else
            std::fprintf(stderr, "lumo-agent: lock %s: %s\n", lock_path.c_str(),
                         lumo::tools::errno_text(err).c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// Messages before the agent runs (the configuration, the lock, lumod at start) are the
// command's own, on stderr; the daemon's log goes where --log says.
int run_daemon(const std::string &config_path, lumo::agent::log_sink sink) {
    agent_config cfg;
    std::string error;
    if (read_config(config_path, &cfg, &error) != 0) {
        std::fprintf(stderr, "lumo-agent: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    // Before lumod is touched: a second agent leaves the first one's sessions and socket alone.
    if (lock_status_socket(cfg.status_socket) < 0)
        return EXIT_FAILED;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return 1;
    const int sig_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    (void)signal(SIGPIPE, SIG_IGN);

    lumo::agent::set_log_sink(sink);
    agent a(lumo::client::connect_options{});
    if (a.start(cfg, &error) != 0) {
        std::fprintf(stderr, "lumo-agent: %s\n", error.c_str());
        return 1;
    }
    const int status_fd = open_status_socket(cfg.status_socket);
    if (status_fd < 0 || sig_fd < 0)
        return 1;
    lumo::agent::log(LOG_INFO, "running with %zu peers", cfg.peers.size());
    // The sessions are installed and the status socket answers (systemd's Type=notify).
    (void)sd_notify(0, "READY=1");

    std::vector<pollfd> fds;
    for (;;) {
        a.run_timers(lumo::agent::monotonic_ms());
        // Notifications that arrived while a request waited for its answer are queued; a
        // connection is read until nothing is left on it. The agent's own connection comes
        // first: its failures make requests on the others.
        for (lumo::agent::ns_link *link : a.links()) {
            lumo::client::notification n;
            int err;
            while ((err = link->conn.recv_notification(&n, 0)) == 0)
                (void)a.handle(*link, n);
            if (err == -ETIMEDOUT)
                continue;
            if (link->netns.empty()) {
                lumo::agent::log(LOG_ERR, "connection to lumod lost: %s",
                                 lumo::tools::errno_text(-err).c_str());
                return 1;
            }
            a.drop_link(*link);
        }
        a.drop_released_links();

        const std::vector<lumo::agent::ns_link *> links = a.links();
        fds.assign({{status_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}});
        for (lumo::agent::ns_link *link : links)
            fds.push_back({link->conn.fd(), POLLIN, 0});
        // The kernel's tables of the namespaces with link-level peers (-1: not watched).
        for (lumo::agent::ns_link *link : links)
            fds.push_back({link->rtnl_watch.fd(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), a.next_timer_ms(lumo::agent::monotonic_ms())) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        for (size_t i = 0; i < links.size(); ++i)
            if (fds[2 + links.size() + i].revents & POLLIN)
                a.on_rtnl(*links[i]);
        if (fds[0].revents & POLLIN)
            serve_status(status_fd, a, config_path);
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo si{};
            if (read(sig_fd, &si, sizeof(si)) != sizeof(si))
                continue;
            if (si.ssi_signo == SIGHUP) {
                log_answer(reload(a, config_path), "");
                continue;
            }
            // Sessions stay in lumod, which keeps them running: the next agent takes them over.
            // Removed peers still advertising AdminDown are deleted now.
            (void)sd_notify(0, "STOPPING=1");
            a.shutdown();
            lumo::agent::log(LOG_INFO, "stopping; sessions stay with lumod");
            close(status_fd);
            (void)unlink(cfg.status_socket.c_str());
            return 0;
        }
    }
}

// Sends one request over the status socket and prints the answer: on stdout, or on stderr as
// this tool's message when the agent refused the request.
int ask(const std::string &socket_path, const std::string &request) {
    sockaddr_un addr;
    if (!fill_address(socket_path, &addr)) {
        std::fprintf(stderr, "lumo-agent: %s: status socket path too long\n", socket_path.c_str());
        return EXIT_USAGE;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        std::fprintf(stderr, "lumo-agent: connect to %s: %s (is lumo-agent running?)\n",
                     socket_path.c_str(), lumo::tools::errno_text(errno).c_str());
        if (fd >= 0)
            close(fd);
        return EXIT_FAILED;
    }
    const std::string line = request + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "lumo-agent: send request: %s\n",
                     lumo::tools::errno_text(errno).c_str());
        close(fd);
        return EXIT_FAILED;
    }
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        answer.append(buf, static_cast<size_t>(n));
    const int err = errno;
    close(fd);
    if (n < 0) {
        std::fprintf(stderr, "lumo-agent: read answer: %s\n", lumo::tools::errno_text(err).c_str());
        return EXIT_FAILED;
    }
    if (answer.rfind(REFUSED, 0) == 0) {
        std::fprintf(stderr, "lumo-agent: %s", answer.c_str() + std::strlen(REFUSED));
        return EXIT_FAILED;
    }
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return 0;
}

int run_check(const std::string &path) {
    agent_config cfg;
    std::string error;
    if (read_config(path, &cfg, &error) != 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return EXIT_FAILED;
    }
    std::printf("%s: configuration OK (%zu peers)\n", path.c_str(), cfg.peers.size());
    return 0;
}

}  // namespace

static int run(int argc, char **argv) {
    CLI::App app{"lumo-agent: a BFD agent on top of lumod"};
    std::string config_path = DEFAULT_CONFIG;
    app.add_option("-c,--config", config_path, "configuration file")
        ->type_name("FILE")
        ->capture_default_str();
    std::string log_to = "stderr";
    app.add_option("--log", log_to, "where the daemon logs: stderr (timestamped) or syslog")
        ->type_name("WHERE")
        ->check(CLI::IsMember({"stderr", "syslog"}))
        ->capture_default_str();
    CLI::App *status = app.add_subcommand("status", "one line per peer, or one peer in detail");
    bool as_json = false;
    std::string socket_path;
    status->add_flag("-j,--json", as_json, "JSON output");
    std::string peer;
    status->add_option("PEER", peer, "one peer in detail (default: one line per peer)")
        ->type_name("NAME");
    status
        ->add_option("--socket", socket_path,
                     "status socket (default: from the configuration file)")
        ->type_name("PATH");
    CLI::App *check = app.add_subcommand(
        "check", "parse and validate a configuration file; never connects to lumod");
    std::string check_path;
    check->add_option("CONFIG", check_path, "the configuration file")
        ->type_name("FILE")
        ->required();
    CLI::App *reload_cmd = app.add_subcommand(
        "reload", "make the running agent read its configuration again; says whether it took it");
    reload_cmd
        ->add_option("--socket", socket_path,
                     "status socket (default: from the configuration file)")
        ->type_name("PATH");
    lumo::tools::set_common_options(app, "lumo-agent");
    if (const auto rc = lumo::tools::parse_command_line(app, argc, argv))
        return *rc;

    if (check->parsed())
        return run_check(check_path);
    if (status->parsed() || reload_cmd->parsed()) {
        if (socket_path.empty()) {
            agent_config cfg;
            std::string error;
            if (lumo::agent::load_config(config_path, &cfg, &error) == 0)
                socket_path = cfg.status_socket;
            else
                socket_path = lumo::agent::DEFAULT_STATUS_SOCKET;
        }
        if (reload_cmd->parsed())
            return ask(socket_path, "reload");
        if (!peer.empty())
            return ask(socket_path, std::string(as_json ? "show json " : "show ") + peer);
        return ask(socket_path, as_json ? "status json" : "status");
    }
    return run_daemon(config_path, log_to == "syslog" ? lumo::agent::log_sink::SYSLOG
                                                      : lumo::agent::log_sink::STDERR);
}

int main(int argc, char **argv) {
    // The configuration's keys stay out of core files and away from same-uid ptrace.
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "lumo-agent: %s\n", e.what());
        return EXIT_FAILED;
    }
}
