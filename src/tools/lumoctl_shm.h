// lumoctl shm: the shared-memory statistics tables that lumod keeps with
// --toggle_BfdShmemStats_enabled, read directly (no request to lumod, no privileges needed).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace lumo::tools {

struct shm_command {
    CLI::App *shm = nullptr;
    std::string table;  // "tx", "rx", "module"; empty: all three
    bool json = false;
};

void add_shm_command(CLI::App &app, shm_command &c);

// Runs the command when it was parsed and returns lumoctl's exit status; nullopt otherwise.
// Tables are trusted when owned by root or by server_uid.
[[nodiscard]] std::optional<int> run_shm_command(const shm_command &c, uid_t server_uid);

}  // namespace lumo::tools
