// lumoctl's statistics commands: `stats` (read and clear session, packet and VRF statistics),
// `sync` (the sync dump, mark and sweep), `stats-interval` (the period of the statistics
// broadcast) and `watch --stats` (print the periodic broadcast as it arrives).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "client/stats_decode.h"
#include "lumo/client.h"
#include "tools/lumoctl_rx.h"
#include "tools/stats_json.h"

namespace lumo::tools {

struct stats_commands {
    CLI::App *stats = nullptr;
    CLI::App *sync = nullptr;
    CLI::App *interval = nullptr;
    CLI::App *watch = nullptr;

    uint32_t disc = 0;
    bool all_vrfs = false;
    bool module = false;
    bool clear = false;
    bool json = false;
    uid_t server_uid = 0;  // trusted owner of the shared-memory tables besides root

    bool sync_dump = false;
    bool sync_mark = false;
    bool sync_sweep = false;
    bool sync_json = false;
    bool sync_yes = false;

    unsigned seconds = 0;

    bool watch_stats = false;
};

// The statistics records as `stats` prints them, for the commands that read them elsewhere.
void print_session_table(const std::vector<lumo_rx_stats> &sessions, FILE *out = stdout);
void print_packet_table(const std::vector<lumo_tx_stats> &packets, FILE *out = stdout);
void print_module_counters(const lumo_module_stats &m, FILE *out = stdout);

// Adds the commands to `app`, and --stats to its `watch` command (added first by the receive
// commands); their options land in `c`.
void add_stats_commands(CLI::App &app, stats_commands &c);

// Runs whichever of the commands was parsed (watch only with --stats) and returns lumoctl's
// exit status; nullopt when none of them was.
[[nodiscard]] std::optional<int> run_stats_commands(const stats_commands &c,
                                                    client::connection &conn,
                                                    const report_fn &report);

// Prints the periodic statistics broadcast on group 1 of the initial namespace: records of
// one VRF after another, each VRF closed by its module record (newest VRF first, the default
// VRF last in every round).
class periodic_printer {
  public:
    explicit periodic_printer(bool json) : json_(json) {}
    // One notification of group 1. Statistics records are collected and each VRF printed
    // once its module record came; other notifications are ignored. True when a VRF was
    // printed, nullopt for a malformed statistics record.
    std::optional<bool> add(const client::notification &n);

  private:
    bool json_;
    client::stats_collector collector_;
};

}  // namespace lumo::tools
