// lumoctl tx set|del|ready: transmit packets from plain parameters.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "client/tx_packet_builder.h"
#include "lumo/client.h"

namespace lumo::tools {

// The options of the tx commands, filled by the command line.
struct tx_command_line {
    CLI::App *set = nullptr;
    CLI::App *del = nullptr;
    CLI::App *ready = nullptr;
    client::tx_packet_params params;
    std::string src;
    std::string dst;
    std::string src_mac = "00:00:00:00:00:00";
    std::string dst_mac = "ff:ff:ff:ff:ff:ff";
    bool link = false;
    std::string state = "down";
    std::string latch_state = "down";
    std::string auth = "none";
    std::string key_file;  // a path, or "-" for standard input
    bool min_tx_given = false;
    uint32_t disc = 0;
    // One-byte fields, read as numbers (not as characters) and copied into params.
    unsigned ttl = 255;
    unsigned dscp = 48;
    unsigned diag = 0;
    unsigned detect_mult = 3;
    unsigned key_id = 0;
};

// Adds "tx" with its three subcommands to the application.
void add_tx_commands(CLI::App &app, tx_command_line *cl);
// Whether a tx command was given.
[[nodiscard]] bool tx_command_given(const tx_command_line &cl);
// Runs the tx command given. Exit status as lumoctl's.
[[nodiscard]] int run_tx_command(client::connection &conn, tx_command_line &cl);

}  // namespace lumo::tools
