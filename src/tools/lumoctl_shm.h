// lumoctl shm: the shared-memory statistics tables that lumod keeps with
// --toggle_BfdShmemStats_enabled, read directly (no request to lumod, no privileges needed).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "client/stats_decode.h"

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

// What `stats` reads when lumod keeps its statistics in shared memory: every session and
// packet in the tables (of every namespace: their entries do not say which), or only those of
// `disc`, and the module entry of `namespace_id` when `module` is set. 0 or a negative errno,
// with *error naming the table.
[[nodiscard]] int read_shm_statistics(uint32_t disc, bool module, uint32_t namespace_id,
                                      uid_t server_uid, client::vrf_statistics *out,
                                      std::string *error);

}  // namespace lumo::tools
