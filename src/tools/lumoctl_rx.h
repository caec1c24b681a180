// lumoctl's receive-session commands and notification watcher:
//
//   lumoctl rx set --disc D --interval-us US [...]   install or replace a session
//   lumoctl rx del --disc D                           delete it
//   lumoctl watch [--json] [--count N]                print packet changes and failures
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "lumo/client.h"

namespace lumo::tools {

struct rx_commands {
    CLI::App *rx = nullptr;
    CLI::App *set = nullptr;
    CLI::App *del = nullptr;
    CLI::App *watch = nullptr;
    // rx set / rx del
    uint32_t disc = 0;
    unsigned type = 0;
    unsigned detect_mult = 3;
    uint32_t interval_us = 0;
    bool no_timer = false;
    bool disc_timestamp = false;
    bool tlv_timestamp = false;
    unsigned diag = 1;
    std::vector<uint32_t> latch;
    std::string auth = "none";
    unsigned key_id = 0;
    std::string key_file;
    unsigned key2_id = 0;
    std::string key2_file;
    uint32_t bind_ifindex = 0;
    unsigned ttl = 0;
    uint64_t cookie = 0;
    // watch
    bool json = false;
    uint64_t count = 0;
};

// Adds the commands to lumoctl's command line.
void add_rx_commands(CLI::App &app, rx_commands &c);

// Prints a failed request ("lumoctl: WHAT: ...") and returns lumoctl's exit status.
using report_fn = std::function<int(const std::string &what, int err)>;

// Runs the command of `c` that was parsed and returns lumoctl's exit status; nullopt when none
// of them was parsed.
[[nodiscard]] std::optional<int> run_rx_commands(const rx_commands &c, client::connection &conn,
                                                 const report_fn &report);

}  // namespace lumo::tools
