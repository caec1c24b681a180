// lumoctl stats, sync, stats-interval and the printing of periodic statistics.
#include "tools/lumoctl_stats.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/lumoctl_frame.h"
#include "tools/lumoctl_shm.h"
#include "tools/stats_json.h"
#include "tools/time_text.h"

namespace lumo::tools {

using client::connection;
using client::message_view;
using nlohmann::json;

namespace {

// Carries out the `stats`, `sync` and `stats-interval` commands and `watch --stats`. Reads send a
// request, let a collector gather the records of the answer and print the result as text or JSON;
// vrf_json and print_vrf_table are the two forms of a VRF, shared by single reads and periodic
// statistics. When lumod refuses a plain read with -EINVAL, cmd_stats turns to the shared-memory
// tables. add_stats_commands extends the existing `watch` command and therefore has to run after
// add_rx_commands, and run_stats_commands has to be asked before run_rx_commands, which takes any
// `watch`.
json vrf_json(const client::vrf_statistics &v, bool with_module) {
    json sessions = json::array();
    for (const lumo_rx_stats &r : v.sessions) {
        sessions.push_back(rx_json(r));
    }
    json packets = json::array();
    for (const lumo_tx_stats &t : v.packets) {
        packets.push_back(tx_json(t));
    }
    // The VRF's namespace, from its module record (absent from a clearing all-VRF read).
    json j = {{"namespace_id",
               v.has_module && v.module.namespace_id != 0 ? json(v.module.namespace_id) : json()},
              {"sessions", sessions},
              {"packets", packets}};
    if (with_module && v.has_module) {
        j["module"] = module_json(v.module);
    }
    return j;
}

}  // namespace

// The stream is a parameter because periodic_printer writes the table into memory first. The
// widths in the header and in the rows must stay equal, column by column, or the table no longer
// lines up. With no session only the count line is printed.
void print_session_table(const std::vector<lumo_rx_stats> &sessions, FILE *out) {
    std::fprintf(out, "Sessions: %zu\n", sessions.size());
    if (!sessions.empty()) {
        std::fprintf(out, "  %10s %10s %26s %34s %9s %9s %9s %7s %7s %8s\n", "disc", "packets",
                     "interval us min/avg/max", "delay us min/avg/max/last", "passed_up",
                     "auth_fail", "mismatch", "copy", "expand", "timeouts");
    }
    for (const lumo_rx_stats &r : sessions) {
        // Joined first so that the three numbers are padded as one column: 10, 12 and 15 appear as
        // 10/12/15, right-aligned in 26 characters.
        const std::string interval = std::to_string(r.interval_min) + "/" +
                                     std::to_string(r.interval_avg) + "/" +
                                     std::to_string(r.interval_max);
        // A minimum with no delay recorded reads as the largest value: show "-".
        const std::string delay =
            (r.delay_min == LUMO_RX_DELAY_MIN_NONE_US ? std::string("-")
                                                      : std::to_string(r.delay_min)) +
            "/" + std::to_string(r.delay_avg) + "/" + std::to_string(r.delay_max) + "/" +
            std::to_string(r.delay_last);
        std::fprintf(out,
                     "  %10u %10" PRIu64 " %26s %34s %9" PRIu64 " %9" PRIu64 " %9" PRIu64
                     " %7" PRIu64 " %7" PRIu64 " %8" PRIu64 "\n",
                     r.discriminator, r.packets, interval.c_str(), delay.c_str(), r.passed_up,
                     r.auth_failures, r.auth_type_mismatches, r.copy_failures, r.expand_failures,
                     r.timeouts);
    }
}

void print_packet_table(const std::vector<lumo_tx_stats> &packets, FILE *out) {
    std::fprintf(out, "Packets: %zu\n", packets.size());
    if (!packets.empty()) {
        std::fprintf(out, "  %10s %10s %26s %30s %9s %7s %9s %9s %7s\n", "disc", "sent",
                     "interval us min/mean/max", "periods <=1/<=2/<=3/>3", "tx_errors", "no_data",
                     "too_short", "no_modify", "latched");
    }
    for (const lumo_tx_stats &t : packets) {
        const std::string interval = std::to_string(t.interval_min) + "/" +
                                     std::to_string(t.interval_mean) + "/" +
                                     std::to_string(t.interval_max);
        // The buckets follow the header's order, <=1, <=2, <=3 and >3, so 90, 5, 3 and 2 read
        // 90/5/3/2.
        const std::string buckets =
            std::to_string(t.buckets[0]) + "/" + std::to_string(t.buckets[1]) + "/" +
            std::to_string(t.buckets[2]) + "/" + std::to_string(t.buckets[3]);
        std::fprintf(out,
                     "  %10u %10" PRIu64 " %26s %30s %9" PRIu64 " %7" PRIu64 " %9" PRIu64
                     " %9" PRIu64 " %7" PRIu64 "\n",
                     t.discriminator, t.count, interval.c_str(), buckets.c_str(), t.tx_errors,
                     t.no_data, t.too_short, t.too_short_to_modify, t.latched);
    }
}

void print_module_counters(const lumo_module_stats &m, FILE *out) {
    std::fprintf(out, "Module counters:\n");
    std::fprintf(out,
                 "  rx_invalid %" PRId64 "  rx_missing %" PRId64 "  rx_no_session %" PRId64
                 "  rx_zero_discriminator %" PRId64 "\n",
                 m.rx_invalid, m.rx_missing, m.rx_no_session, m.rx_zero_discriminator);
    std::fprintf(out,
                 "  packet_change_errors %" PRId64 "  failure_errors %" PRId64
                 "  rx_expand_errors %" PRId64 "\n",
                 m.packet_change_errors, m.failure_errors, m.rx_expand_errors);
    std::fprintf(out,
                 "  periodic_alloc_errors %" PRId64 "  periodic_fill_errors %" PRId64
                 "  periodic_send_errors %" PRId64 "\n",
                 m.periodic_alloc_errors, m.periodic_fill_errors, m.periodic_send_errors);
    std::fprintf(out, "  sessions %u  packets %u\n", m.rx_count, m.tx_count);
}

namespace {

void print_vrf_table(const client::vrf_statistics &v, bool with_module, FILE *out = stdout) {
    print_session_table(v.sessions, out);
    print_packet_table(v.packets, out);
    // A record can be there without --module, because cmd_stats asks for it to tell the VRFs of an
    // all-VRF read apart. The counters are shown only when the caller wants them and the record
    // arrived.
    if (with_module && v.has_module) {
        print_module_counters(v.module, out);
    }
}

void print_vrfs(const std::vector<client::vrf_statistics> &vrfs, const stats_commands &c) {
    if (c.json) {
        json list = json::array();
        for (const client::vrf_statistics &v : vrfs) {
            list.push_back(vrf_json(v, c.module));
        }
        std::printf("%s\n", json{{"vrfs", list}}.dump(2).c_str());
        return;
    }
    if (vrfs.empty()) {
        // With --clear an empty answer still means that the request succeeded, so the text
        // confirms it instead of saying that nothing was found.
        std::printf(c.clear ? "Statistics cleared\n" : "No sessions or packets\n");
        return;
    }
    for (size_t i = 0; i < vrfs.size(); ++i) {
        if (c.all_vrfs) {
            const std::string ns =
                vrfs[i].has_module && vrfs[i].module.namespace_id != 0
                    ? ", namespace " + std::to_string(vrfs[i].module.namespace_id)
                    : "";
            // The first test wins, so a single VRF is marked newest. Three VRFs read "VRF 1 of 3
            // (newest)", "VRF 2 of 3" and "VRF 3 of 3 (default)", with a blank line before the
            // second and the third.
            std::printf("%sVRF %zu of %zu%s%s\n", i == 0 ? "" : "\n", i + 1, vrfs.size(),
                        i == 0 ? " (newest)" : (i + 1 == vrfs.size() ? " (default)" : ""),
                        ns.c_str());
        }
        print_vrf_table(vrfs[i], c.module);
    }
}

// The statistics from lumod's shared-memory tables, printed as a request's would be: the
// sessions and packets of every namespace together (the entries do not say whose), and with
// --module the counters of this namespace's VRF.
int stats_from_shm(connection &conn, const stats_commands &c, const report_fn &report) {
    // The module table is searched by namespace, and the status record tells which one to look
    // for.
    lumo_status_record st{};
    if (const int err = conn.status(&st); err != 0) {
        return report("status", err);
    }
    client::vrf_statistics v;
    std::string error;
    // The module entry is read for --all-vrfs too, but its counters are printed only with
    // --module. The error text already names the table, so it is printed here without the caller's
    // report.
    if (read_shm_statistics(c.disc, c.module || c.all_vrfs, st.namespace_id, c.server_uid, &v,
                            &error) != 0) {
        std::fprintf(stderr, "lumoctl: stats: %s\n", error.c_str());
        return 1;
    }
    // Reading the tables does not fail when nothing matches, so a discriminator found in neither
    // of them is turned into an error here, as -ENOENT is for a request.
    if (c.disc != 0 && v.sessions.empty() && v.packets.empty()) {
        std::fprintf(stderr, "lumoctl: no session or packet %u\n", c.disc);
        return 1;
    }
    if (!c.json) {
        std::printf(
            "(read from the shared-memory tables: sessions and packets of every "
            "namespace)\n");
    }
    // The merged entries are one group and not a list of VRFs; clearing all_vrfs keeps print_vrfs
    // from heading them "VRF 1 of 1 (newest)".
    stats_commands one = c;
    one.all_vrfs = false;
    print_vrfs({v}, one);
    return 0;
}

// Gathers the answer completely before printing, so an error in the middle of the dump leaves no
// half table on stdout. -EINVAL leads to the shared-memory tables only without --clear; with it
// the error is reported.
int cmd_stats(connection &conn, const stats_commands &c, const report_fn &report) {
    uint32_t flags = 0;
    flags |= c.clear ? GET_STATS_CLEAR : 0;
    flags |= c.module ? GET_STATS_MODULE : 0;
    flags |= c.all_vrfs ? GET_STATS_ALL_VRFS : 0;
    // Module records separate the VRFs of an all-VRF dump; ask for them when that changes
    // nothing else (clearing with them would clear the VRFs' counters as well).
    if (c.all_vrfs && !c.clear) {
        flags |= GET_STATS_MODULE;
    }
    client::stats_collector collector;
    const lumo_get_stats_msg req = client::make_get_stats(c.disc, flags);
    const int err =
        conn.request_dump(LUMO_MSG_GET_STATS, client::bytes_of(req),
                          [&collector](const message_view &m) { return collector.add(m); });
    if (err == -EINVAL && !c.clear) {
        // lumod keeps its statistics in shared memory and answers requests only to clear.
        return stats_from_shm(conn, c, report);
    }
    if (err != 0) {
        return report(
            err == -ENOENT ? "no session or packet " + std::to_string(c.disc) : "get statistics",
            err);
    }
    const std::vector<client::vrf_statistics> vrfs = collector.vrfs();
    print_vrfs(vrfs, c);
    // Said only when something was read: for an empty answer print_vrfs has confirmed the clearing
    // already.
    if (c.clear && !c.json && !vrfs.empty()) {
        std::printf("Statistics cleared after reading\n");
    }
    return 0;
}

// Without --mark or --sweep the flags are 0 and the request is a dump, which is why sync_dump
// itself is not looked at. --mark and --sweep go out in one request when both are given.
int cmd_sync(connection &conn, const stats_commands &c, const report_fn &report) {
    uint32_t flags = 0;
    flags |= c.sync_mark ? SYNC_MARK : 0;
    flags |= c.sync_sweep ? SYNC_SWEEP : 0;
    const lumo_sync_msg req = client::make_sync(flags);
    if (flags != 0) {
        if (int err = conn.request(LUMO_MSG_SYNC, client::bytes_of(req)); err != 0) {
            return report("sync", err);
        }
        if (c.sync_mark) {
            std::printf("mark phase started\n");
        }
        if (c.sync_sweep) {
            std::printf("swept: sessions and packets of every VRF not marked were cleared\n");
        }
        return 0;
    }
    client::sync_collector collector;
    const int err =
        conn.request_dump(LUMO_MSG_SYNC, client::bytes_of(req),
                          [&collector](const message_view &m) { return collector.add(m); });
    if (err != 0) {
        return report("sync dump", err);
    }
    const client::sync_dump dump = collector.finish();
    if (c.sync_json) {
        json sessions = json::array();
        for (const client::sync_session &s : dump.sessions) {
            json j = {{"discriminator", s.discriminator}};
            // The two records of a session are independent. Where one is absent, JSON leaves out
            // its member, and the text shows "?" or "no packet received".
            if (s.has_sync) {
                j["timer_enabled"] = s.sync.timer_enabled != 0;
            }
            // The record and its frame are joined into a packet_change_view so that
            // shown_frame_hex treats a Simple Password here as it does for watch.
            if (s.has_packet) {
                j["packet"] = {
                    {"ifindex", s.packet.ifindex},
                    {"member_ifindex", s.packet.member_ifindex},
                    {"l3_offset", s.packet.l3_offset},
                    {"bfd_offset", s.packet.bfd_offset},
                    {"packet_len", s.packet.packet_len},
                    {"frame", shown_frame_hex(client::packet_change_view{s.packet, s.frame})}};
            }
            sessions.push_back(j);
        }
        std::printf("%s\n",
                    json{{"sessions", sessions}, {"packets", dump.packets}}.dump(2).c_str());
        return 0;
    }
    std::printf("Sessions: %zu\n", dump.sessions.size());
    for (const client::sync_session &s : dump.sessions) {
        std::printf("  %10u  %-9s", s.discriminator,
                    !s.has_sync ? "?" : (s.sync.timer_enabled != 0 ? "armed" : "unarmed"));
        if (s.has_packet) {
            std::printf("  last packet %u bytes on ifindex %u (member %u), IP at %u, BFD at %u",
                        s.packet.packet_len, s.packet.ifindex, s.packet.member_ifindex,
                        s.packet.l3_offset, s.packet.bfd_offset);
        } else {
            std::printf("  no packet received");
        }
        std::printf("\n");
    }
    std::printf("Packets: %zu\n", dump.packets.size());
    for (uint32_t d : dump.packets) {
        std::printf("  %10u\n", d);
    }
    return 0;
}

// The option's range of 0..65535 is what makes the cast to 16 bits lossless. 0 is a valid period
// and stops the broadcasts.
int cmd_interval(connection &conn, const stats_commands &c, const report_fn &report) {
    const lumo_session_stats_interval_msg req =
        client::make_stats_interval(static_cast<uint16_t>(c.seconds));
    if (int err = conn.request(LUMO_MSG_SET_SESSION_STATS_INTERVAL, client::bytes_of(req));
        err != 0) {
        return report("set statistics interval", err);
    }
    if (c.seconds == 0) {
        std::printf("periodic statistics stopped\n");
    } else {
        std::printf("periodic statistics every %u seconds on group 1 of the initial namespace\n",
                    c.seconds);
    }
    return 0;
}

// Joins group 1 and prints the periodic statistics, one VRF at a time, until interrupted, the
// connection goes, or --count VRFs were printed. lumod broadcasts them in the initial
// namespace only.
int cmd_watch_stats(const stats_commands &c, connection &conn, const report_fn &report) {
    // --json and --count are bound to the rx_commands in add_rx_commands, which is not passed
    // here, so they are read back from the parser by name. Renaming them there breaks this code at
    // run time, not when it is compiled.
    const bool json = c.watch->count("--json") != 0;
    const auto count = c.watch->get_option("--count")->as<uint64_t>();
    if (int err = conn.join(LUMO_GROUP_PACKETS); err != 0) {
        return report("join group 1", err);
    }
    if (!json) {
        std::printf("watching periodic statistics (group 1)\n");
        std::fflush(stdout);
    }
    // Lives across the loop, since the records of one VRF arrive in several notifications and the
    // printer holds them until the module record.
    periodic_printer printer(json);
    // The loop head has no increment: seen grows only when a VRF was printed. With --count 2 and
    // three records per VRF, the module record last, six notifications are read.
    for (uint64_t seen = 0; count == 0 || seen < count;) {
        client::notification n;
        if (int err = conn.recv_notification(&n, -1); err != 0) {
            return report("watch", err);
        }
        const std::optional<bool> printed = printer.add(n);
        // A missing value does not end the watch; it is noted on stderr, which keeps it out of the
        // JSON lines, and the next notification is read.
        if (!printed.has_value()) {
            std::fprintf(stderr, "lumoctl: malformed statistics record of type %u\n",
                         n.hdr().nlmsg_type);
        } else if (*printed) {
            ++seen;
        }
    }
    return 0;
}

}  // namespace

void add_stats_commands(CLI::App &app, stats_commands &c) {
    c.stats = app.add_subcommand("stats",
                                 "Read (and clear) the statistics of sessions, packets and VRFs");
    c.stats
        ->add_option("--disc", c.disc,
                     "Only the session and packet of this discriminator (in any VRF)")
        ->type_name("D");
    c.stats->add_flag("--all-vrfs", c.all_vrfs, "Every VRF, newest first");
    c.stats->add_flag("--module", c.module, "Also the VRF counters");
    c.stats->add_flag("--clear", c.clear,
                      "Clear what was read (with --module the VRF counters too)");
    c.stats->add_flag("-j,--json", c.json, "Print JSON");

    c.sync = app.add_subcommand(
        "sync",
        "Sync dump of this VRF, or the mark and sweep of VRFs; names lumoctl as the agent "
        "for packet changes (they are broadcast once it has gone)");
    auto *dump = c.sync->add_flag("--dump", c.sync_dump,
                                  "List sessions and packets as the engine holds them (default)");
    auto *mark = c.sync->add_flag("--mark", c.sync_mark, "Start the mark phase");
    auto *sweep = c.sync->add_flag(
        "--sweep", c.sync_sweep,
        "Clear the sessions and packets of every VRF no message reached since --mark");
    // --dump only names the default, so it is refused next to --mark or --sweep. Those two do not
    // exclude each other.
    dump->excludes(mark)->excludes(sweep);
    c.sync->add_flag("--yes", c.sync_yes, "Confirm --sweep");
    c.sync->add_flag("-j,--json", c.sync_json, "Print the dump as JSON");

    c.interval = app.add_subcommand("stats-interval",
                                    "Broadcast every VRF's statistics every SECONDS (0: stop)");
    c.interval->add_option("SECONDS", c.seconds, "Period in seconds, 0..65535")
        ->required()
        ->check(CLI::Range(0, 65535));

    // With a filter, get_subcommands looks through the declared subcommands; without one it
    // returns those already parsed, and parsing has yet to come. If `watch` is not declared,
    // c.watch stays null and there is no --stats option.
    const std::vector<CLI::App *> watch =
        app.get_subcommands([](CLI::App *sub) { return sub->get_name() == "watch"; });
    if (!watch.empty()) {
        c.watch = watch.front();
        c.watch->add_flag("--stats", c.watch_stats,
                          "Print only the periodic statistics (see stats-interval), one VRF "
                          "at a time; --count counts VRFs");
    }
}

std::optional<int> run_stats_commands(const stats_commands &c, connection &conn,
                                      const report_fn &report) {
    if (c.stats != nullptr && c.stats->parsed()) {
        return cmd_stats(conn, c, report);
    }
    if (c.sync != nullptr && c.sync->parsed()) {
        return cmd_sync(conn, c, report);
    }
    if (c.interval != nullptr && c.interval->parsed()) {
        return cmd_interval(conn, c, report);
    }
    // A `watch` without --stats ends in nullopt and is left to run_rx_commands.
    if (c.watch != nullptr && c.watch->parsed() && c.watch_stats) {
        return cmd_watch_stats(c, conn, report);
    }
    return std::nullopt;
}

// Collects records until a module record closes a VRF, then prints that VRF. Returns true when one
// was printed, false when the message was stored or is of another type, and nullopt on failure.
std::optional<bool> periodic_printer::add(const client::notification &n) {
    const lumo_nlmsghdr hdr = n.hdr();
    if (hdr.nlmsg_type != LUMO_MSG_RX_STATS && hdr.nlmsg_type != LUMO_MSG_TX_STATS &&
        hdr.nlmsg_type != LUMO_MSG_MODULE_STATS) {
        return false;
    }
    if (collector_.add(message_view{hdr, n.payload()}) != 0) {
        return std::nullopt;
    }
    // The module record comes last in a VRF's round, so only with it are the sessions and packets
    // complete.
    if (hdr.nlmsg_type != LUMO_MSG_MODULE_STATS) {
        return false;
    }
    const std::vector<client::vrf_statistics> vrfs = collector_.vrfs();
    // The collector was emptied after the previous print, so the record just added belongs to the
    // entry at the back.
    const client::vrf_statistics &v = vrfs.back();
    if (json_) {
        std::printf("%s\n", vrf_json(v, true).dump().c_str());
    } else {
        // Every line after the time the round's last record arrived, as watch stamps its lines.
        char *text = nullptr;
        size_t len = 0;
        FILE *out = open_memstream(&text, &len);
        if (out == nullptr) {
            return std::nullopt;
        }
        std::fprintf(out, "VRF statistics, sequence %" PRId64 ", namespace %u\n", v.module.sequence,
                     v.module.namespace_id);
        print_vrf_table(v, true, out);
        // Closing the stream is what makes text and len final, so it must come before they are
        // read.
        std::fclose(out);
        const std::string when = rfc3339_now();
        for (std::string_view rest(text, len); !rest.empty();) {
            // find() returns npos for a last line without a newline, and min turns that into the
            // rest of the text. For "ab\ncd\n" the first pass prints "ab" and drops three
            // characters, the second does the same for "cd", and the loop ends.
            const size_t eol = std::min(rest.find('\n'), rest.size());
            std::printf("%s %.*s\n", when.c_str(), static_cast<int>(eol), rest.data());
            rest.remove_prefix(std::min(eol + 1, rest.size()));
        }
        // open_memstream leaves the buffer to the caller, and rest points into it, so it is freed
        // only after the loop.
        std::free(text);
    }
    std::fflush(stdout);
    // Starts the next VRF from nothing; records kept here would be printed again later.
    collector_ = {};
    return true;
}

}  // namespace lumo::tools
