// lumoctl shm: prints the entries of the shared-memory statistics tables as `stats` prints
// the records of a request.
#include "tools/lumoctl_shm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/shm_reader.h"
#include "lumo/shm_format.h"
#include "lumo/stats.h"
#include "tools/cli_common.h"
#include "tools/errno_text.h"
#include "tools/lumoctl_stats.h"

namespace lumo::tools {

namespace {

using nlohmann::json;

// Reads lumod's statistics straight from its shared-memory tables for two users: the `shm`
// command, which prints the tables themselves, and `stats`, which gets filtered entries through
// read_shm_statistics. Both walk the same list of tables, open one after another, take a snapshot
// and copy its entries into the typed records that the `stats` printers accept. Entries that were
// being written during the snapshot are left out, and the `shm` command reports how many there
// were.
struct table_kind {
    const char *option;  // the command's argument
    const char *name;    // the table's name
    uint32_t entry_size;
};

// The entry size also selects the record type in the functions below, with module as the remaining
// case, so the three sizes must differ. The order here is the order in which the tables are read
// and printed as text.
const table_kind TABLES[] = {
    {"tx", LUMO_SHM_TX_TABLE, LUMO_SHM_TX_ENTRY_SIZE},
    {"rx", LUMO_SHM_RX_TABLE, LUMO_SHM_RX_ENTRY_SIZE},
    {"module", LUMO_SHM_MODULE_TABLE, LUMO_SHM_MODULE_ENTRY_SIZE},
};

// Every entry of a snapshot as T; the table was opened with T's size.
template <typename T>
std::vector<T> records_of(const client::shm_snapshot &snap) {
    std::vector<T> out;
    for (const client::shm_entry &e : snap.entries) {
        // The copy below takes sizeof(T) bytes, so an entry of another size is skipped rather than
        // read past its end.
        if (e.bytes.size() != sizeof(T)) {
            continue;
        }
        T r;
        std::memcpy(&r, e.bytes.data(), sizeof(r));
        out.push_back(r);
    }
    return out;
}

json table_json(const table_kind &k, const client::shm_table &table,
                const client::shm_snapshot &snap) {
    json entries = json::array();
    if (k.entry_size == LUMO_SHM_TX_ENTRY_SIZE) {
        for (const lumo_tx_stats &t : records_of<lumo_tx_stats>(snap)) {
            entries.push_back(tx_json(t));
        }
    } else if (k.entry_size == LUMO_SHM_RX_ENTRY_SIZE) {
        for (const lumo_rx_stats &r : records_of<lumo_rx_stats>(snap)) {
            entries.push_back(rx_json(r));
        }
    } else {
        for (const lumo_module_stats &m : records_of<lumo_module_stats>(snap)) {
            entries.push_back(module_json(m));
        }
    }
    return {{"entries", entries},
            {"busy_slots", snap.busy_slots},
            {"writer_pid", table.writer_pid()},
            {"closed", table.closed()}};
}

void print_table(const table_kind &k, const client::shm_table &table,
                 const client::shm_snapshot &snap) {
    std::printf("Table %s (lumod pid %u%s)\n", k.name, table.writer_pid(),
                table.closed() ? ", stopped: final contents" : "");
    if (k.entry_size == LUMO_SHM_TX_ENTRY_SIZE) {
        print_packet_table(records_of<lumo_tx_stats>(snap));
    } else if (k.entry_size == LUMO_SHM_RX_ENTRY_SIZE) {
        print_session_table(records_of<lumo_rx_stats>(snap));
    } else {
        // Collected first because the count is printed ahead of the entries.
        const std::vector<lumo_module_stats> vrfs = records_of<lumo_module_stats>(snap);
        std::printf("VRFs: %zu\n", vrfs.size());
        for (const lumo_module_stats &m : vrfs) {
            std::printf("Namespace %u\n", m.key);
            print_module_counters(m);
        }
    }
    if (snap.busy_slots != 0) {
        std::printf("(%zu entries were being written and are not shown)\n", snap.busy_slots);
    }
}

// Opens one of the engine's tables; on failure the message for it.
int open_table(const table_kind &k, uid_t server_uid, client::shm_table *table,
               std::string *error) {
    const int err = table->open(k.name, k.entry_size, server_uid);
    // Only a table that does not exist gets the hint about lumod's switch; for other errors, such
    // as a denied access, it would mislead.
    if (err != 0) {
        *error = std::string("shared-memory table ") + k.name + ": " + errno_text(err) +
                 (err == -ENOENT ? " (is lumod running with --toggle_BfdShmemStats_enabled?)" : "");
    }
    return err;
}

}  // namespace

// Empties *out, then fills it table by table. A failure returns at once and leaves the entries of
// the tables read so far in *out, so its contents are complete only when 0 comes back.
int read_shm_statistics(uint32_t disc, bool module, uint32_t namespace_id, uid_t server_uid,
                        client::vrf_statistics *out, std::string *error) {
    *out = {};
    for (const table_kind &k : TABLES) {
        // Skipped before the open, so a missing module table is no error for a caller that did not
        // ask for it.
        if (k.entry_size == LUMO_SHM_MODULE_ENTRY_SIZE && !module) {
            continue;
        }
        client::shm_table table;
        if (const int err = open_table(k, server_uid, &table, error); err != 0) {
            return err;
        }
        const client::shm_snapshot snap = table.read_all();
        if (k.entry_size == LUMO_SHM_TX_ENTRY_SIZE) {
            for (const lumo_tx_stats &t : records_of<lumo_tx_stats>(snap)) {
                // Discriminator 0 selects everything: disc 7 keeps only the entries with 7, disc 0
                // keeps them all.
                if (disc == 0 || t.discriminator == disc) {
                    out->packets.push_back(t);
                }
            }
        } else if (k.entry_size == LUMO_SHM_RX_ENTRY_SIZE) {
            for (const lumo_rx_stats &r : records_of<lumo_rx_stats>(snap)) {
                if (disc == 0 || r.discriminator == disc) {
                    out->sessions.push_back(r);
                }
            }
        } else {
            for (const lumo_module_stats &m : records_of<lumo_module_stats>(snap)) {
                // Without an entry for this namespace has_module stays false, and the printers
                // then leave the counters out.
                if (m.key == namespace_id) {
                    out->module = m;
                    out->has_module = true;
                }
            }
        }
    }
    return 0;
}

void add_shm_command(CLI::App &app, shm_command &c) {
    c.shm = app.add_subcommand("shm",
                               "Read the shared-memory statistics tables (lumod with "
                               "--toggle_BfdShmemStats_enabled); needs no connection to lumod");
    c.shm->add_option("TABLE", c.table, "Only this table (default: all three)")
        ->check(CLI::IsMember({"tx", "rx", "module"}));
    c.shm->add_flag("-j,--json", c.json, "Print JSON");
}

// In text mode the tables before a failing one are already printed; in JSON mode the object is
// printed after the loop, so a failure leaves stdout empty.
std::optional<int> run_shm_command(const shm_command &c, uid_t server_uid) {
    if (c.shm == nullptr || !c.shm->parsed()) {
        return std::nullopt;
    }
    json out = json::object();
    bool first = true;
    for (const table_kind &k : TABLES) {
        if (!c.table.empty() && c.table != k.option) {
            continue;
        }
        client::shm_table table;
        std::string error;
        if (open_table(k, server_uid, &table, &error) != 0) {
            std::fprintf(stderr, "lumoctl: %s\n", error.c_str());
            return EXIT_FAILED;
        }
        const client::shm_snapshot snap = table.read_all();
        if (c.json) {
            out[k.option] = table_json(k, table, snap);
        } else {
            // A blank line separates the tables; none comes before the first.
            std::printf("%s", first ? "" : "\n");
            print_table(k, table, snap);
        }
        first = false;
    }
    if (c.json) {
        std::printf("%s\n", out.dump(2).c_str());
    }
    return 0;
}

}  // namespace lumo::tools
