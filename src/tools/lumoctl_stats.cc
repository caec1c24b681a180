// lumoctl stats, sync, stats-interval and the printing of periodic statistics.
#include "tools/lumoctl_stats.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/lumoctl_frame.h"

namespace lumo::tools {

using client::connection;
using client::message_view;
using nlohmann::json;

json rx_json(const lumo_rx_stats &r) {
    return {
        {"discriminator", r.discriminator},
        {"packets", r.packets},
        {"interval_us",
         {{"min", r.interval_min}, {"avg", r.interval_avg}, {"max", r.interval_max}}},
        {"delay_us",
         {{"min", r.delay_min},
          {"avg", r.delay_avg},
          {"max", r.delay_max},
          {"last", r.delay_last}}},
        {"period",
         {{"packets", r.period_packets},
          {"interval_us",
           {{"min", r.period_interval_min},
            {"avg", r.period_interval_avg},
            {"max", r.period_interval_max}}},
          {"delay_us",
           {{"min", r.period_delay_min},
            {"avg", r.period_delay_avg},
            {"max", r.period_delay_max}}}}},
        {"auth_failures", r.auth_failures},
        {"auth_type_mismatches", r.auth_type_mismatches},
        {"passed_up", r.passed_up},
        {"copy_failures", r.copy_failures},
        {"expand_failures", r.expand_failures},
        {"timeouts", r.timeouts},
        {"last_rx", {{"sec", r.last_rx_sec}, {"nsec", r.last_rx_nsec}}},
        {"last_change", {{"sec", r.last_change_sec}, {"nsec", r.last_change_nsec}}},
        {"time", {{"sec", r.seconds}, {"nsec", r.nanoseconds}}},
        {"periodic", r.periodic != 0},
    };
}

namespace {

json buckets_json(const uint64_t (&b)[LUMO_TX_STATS_BUCKETS]) {
    return json::array({b[0], b[1], b[2], b[3]});
}

}  // namespace

json tx_json(const lumo_tx_stats &t) {
    return {
        {"discriminator", t.discriminator},
        {"sent", t.count},
        {"interval_us",
         {{"min", t.interval_min}, {"mean", t.interval_mean}, {"max", t.interval_max}}},
        {"buckets", buckets_json(t.buckets)},
        {"period",
         {{"sent", t.periodic_count},
          {"interval_us",
           {{"min", t.periodic_interval_min},
            {"mean", t.periodic_interval_mean},
            {"max", t.periodic_interval_max}}},
          {"buckets", buckets_json(t.periodic_buckets)}}},
        {"tx_errors", t.tx_errors},
        {"no_data", t.no_data},
        {"too_short", t.too_short},
        {"too_short_to_modify", t.too_short_to_modify},
        {"latched", t.latched},
        {"last_tx", {{"sec", t.last_tx_sec}, {"nsec", t.last_tx_nsec}}},
        {"time", {{"sec", t.seconds}, {"nsec", t.nanoseconds}}},
        {"periodic", t.periodic != 0},
    };
}

json module_json(const lumo_module_stats &m) {
    return {
        {"rx_invalid", m.rx_invalid},
        {"rx_missing", m.rx_missing},
        {"rx_no_session", m.rx_no_session},
        {"rx_zero_discriminator", m.rx_zero_discriminator},
        {"packet_change_errors", m.packet_change_errors},
        {"failure_errors", m.failure_errors},
        {"rx_expand_errors", m.rx_expand_errors},
        {"periodic_alloc_errors", m.periodic_alloc_errors},
        {"periodic_fill_errors", m.periodic_fill_errors},
        {"periodic_send_errors", m.periodic_send_errors},
        {"sessions", m.rx_count},
        {"packets", m.tx_count},
        {"time", {{"sec", m.seconds}, {"nsec", m.nanoseconds}}},
        {"sequence", m.sequence},
        {"periodic", m.periodic != 0},
    };
}

namespace {

json vrf_json(const client::vrf_statistics &v, bool with_module) {
    json sessions = json::array();
    for (const lumo_rx_stats &r : v.sessions) {
        sessions.push_back(rx_json(r));
    }
    json packets = json::array();
    for (const lumo_tx_stats &t : v.packets) {
        packets.push_back(tx_json(t));
    }
    json j = {{"sessions", sessions}, {"packets", packets}};
    if (with_module && v.has_module) {
        j["module"] = module_json(v.module);
    }
    return j;
}

}  // namespace

void print_session_table(const std::vector<lumo_rx_stats> &sessions) {
    std::printf("Sessions: %zu\n", sessions.size());
    if (!sessions.empty()) {
        std::printf("  %10s %10s %26s %34s %9s %9s %9s %7s %7s %8s\n", "disc", "packets",
                    "interval us min/avg/max", "delay us min/avg/max/last", "passed_up",
                    "auth_fail", "mismatch", "copy", "expand", "timeouts");
    }
    for (const lumo_rx_stats &r : sessions) {
        const std::string interval = std::to_string(r.interval_min) + "/" +
                                     std::to_string(r.interval_avg) + "/" +
                                     std::to_string(r.interval_max);
        // A minimum with no delay recorded reads as the largest value: show "-".
        const std::string delay =
            (r.delay_min == LUMO_RX_DELAY_MIN_NONE_US ? std::string("-")
                                                      : std::to_string(r.delay_min)) +
            "/" + std::to_string(r.delay_avg) + "/" + std::to_string(r.delay_max) + "/" +
            std::to_string(r.delay_last);
        std::printf("  %10u %10" PRIu64 " %26s %34s %9" PRIu64 " %9" PRIu64 " %9" PRIu64
                    " %7" PRIu64 " %7" PRIu64 " %8" PRIu64 "\n",
                    r.discriminator, r.packets, interval.c_str(), delay.c_str(), r.passed_up,
                    r.auth_failures, r.auth_type_mismatches, r.copy_failures, r.expand_failures,
                    r.timeouts);
    }
}

void print_packet_table(const std::vector<lumo_tx_stats> &packets) {
    std::printf("Packets: %zu\n", packets.size());
    if (!packets.empty()) {
        std::printf("  %10s %10s %26s %30s %9s %7s %9s %9s %7s\n", "disc", "sent",
                    "interval us min/mean/max", "periods <=1/<=2/<=3/>3", "tx_errors", "no_data",
                    "too_short", "no_modify", "latched");
    }
    for (const lumo_tx_stats &t : packets) {
        const std::string interval = std::to_string(t.interval_min) + "/" +
                                     std::to_string(t.interval_mean) + "/" +
                                     std::to_string(t.interval_max);
        const std::string buckets =
            std::to_string(t.buckets[0]) + "/" + std::to_string(t.buckets[1]) + "/" +
            std::to_string(t.buckets[2]) + "/" + std::to_string(t.buckets[3]);
        std::printf("  %10u %10" PRIu64 " %26s %30s %9" PRIu64 " %7" PRIu64 " %9" PRIu64
                    " %9" PRIu64 " %7" PRIu64 "\n",
                    t.discriminator, t.count, interval.c_str(), buckets.c_str(), t.tx_errors,
                    t.no_data, t.too_short, t.too_short_to_modify, t.latched);
    }
}

void print_module_counters(const lumo_module_stats &m) {
    std::printf("Module counters:\n");
    std::printf("  rx_invalid %" PRId64 "  rx_missing %" PRId64 "  rx_no_session %" PRId64
                "  rx_zero_discriminator %" PRId64 "\n",
                m.rx_invalid, m.rx_missing, m.rx_no_session, m.rx_zero_discriminator);
    std::printf("  packet_change_errors %" PRId64 "  failure_errors %" PRId64
                "  rx_expand_errors %" PRId64 "\n",
                m.packet_change_errors, m.failure_errors, m.rx_expand_errors);
    std::printf("  periodic_alloc_errors %" PRId64 "  periodic_fill_errors %" PRId64
                "  periodic_send_errors %" PRId64 "\n",
                m.periodic_alloc_errors, m.periodic_fill_errors, m.periodic_send_errors);
    std::printf("  sessions %u  packets %u\n", m.rx_count, m.tx_count);
}

namespace {

void print_vrf_table(const client::vrf_statistics &v, bool with_module) {
    print_session_table(v.sessions);
    print_packet_table(v.packets);
    if (with_module && v.has_module) {
        print_module_counters(v.module);
    }
}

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
    if (err != 0) {
        if (err == -EINVAL && !c.clear) {
            std::fprintf(stderr,
                         "lumoctl: lumod keeps statistics in shared memory "
                         "(toggle_BfdShmemStats_enabled): read them there; requests only "
                         "clear (--clear)\n");
        }
        return report(
            err == -ENOENT ? "no session or packet " + std::to_string(c.disc) : "get statistics",
            err);
    }
    const std::vector<client::vrf_statistics> vrfs = collector.vrfs();
    if (c.json) {
        json list = json::array();
        for (const client::vrf_statistics &v : vrfs) {
            list.push_back(vrf_json(v, c.module));
        }
        std::printf("%s\n", json{{"vrfs", list}}.dump(2).c_str());
        return 0;
    }
    if (vrfs.empty()) {
        std::printf(c.clear ? "Statistics cleared\n" : "No sessions or packets\n");
        return 0;
    }
    for (size_t i = 0; i < vrfs.size(); ++i) {
        if (c.all_vrfs) {
            std::printf("%sVRF %zu of %zu%s\n", i == 0 ? "" : "\n", i + 1, vrfs.size(),
                        i == 0 ? " (newest)" : (i + 1 == vrfs.size() ? " (default)" : ""));
        }
        print_vrf_table(vrfs[i], c.module);
    }
    if (c.clear) {
        std::printf("Statistics cleared after reading\n");
    }
    return 0;
}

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
            if (s.has_sync) {
                j["timer_enabled"] = s.sync.timer_enabled != 0;
            }
            if (s.has_packet) {
                j["packet"] = {
                    {"ifindex", s.packet.ifindex},
                    {"member_ifindex", s.packet.member_ifindex},
                    {"l3_offset", s.packet.l3_offset},
                    {"bfd_offset", s.packet.bfd_offset},
                    {"length", s.packet.packet_len},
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
    const bool json = c.watch->count("--json") != 0;
    const auto count = c.watch->get_option("--count")->as<uint64_t>();
    if (int err = conn.join(LUMO_GROUP_PACKETS); err != 0) {
        return report("join group 1", err);
    }
    if (!json) {
        std::printf("watching periodic statistics (group 1)\n");
        std::fflush(stdout);
    }
    periodic_printer printer(json);
    for (uint64_t seen = 0; count == 0 || seen < count;) {
        client::notification n;
        if (int err = conn.recv_notification(&n, -1); err != 0) {
            return report("watch", err);
        }
        const std::optional<bool> printed = printer.add(n);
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
    dump->excludes(mark)->excludes(sweep);
    c.sync->add_flag("--yes", c.sync_yes, "Confirm --sweep");
    c.sync->add_flag("-j,--json", c.sync_json, "Print the dump as JSON");

    c.interval = app.add_subcommand("stats-interval",
                                    "Broadcast every VRF's statistics every SECONDS (0: stop)");
    c.interval->add_option("SECONDS", c.seconds, "Period in seconds, 0..65535")
        ->required()
        ->check(CLI::Range(0, 65535));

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
    if (c.watch != nullptr && c.watch->parsed() && c.watch_stats) {
        return cmd_watch_stats(c, conn, report);
    }
    return std::nullopt;
}

std::optional<bool> periodic_printer::add(const client::notification &n) {
    const lumo_nlmsghdr hdr = n.hdr();
    if (hdr.nlmsg_type != LUMO_MSG_RX_STATS && hdr.nlmsg_type != LUMO_MSG_TX_STATS &&
        hdr.nlmsg_type != LUMO_MSG_MODULE_STATS) {
        return false;
    }
    if (collector_.add(message_view{hdr, n.payload()}) != 0) {
        return std::nullopt;
    }
    if (hdr.nlmsg_type != LUMO_MSG_MODULE_STATS) {
        return false;
    }
    const std::vector<client::vrf_statistics> vrfs = collector_.vrfs();
    const client::vrf_statistics &v = vrfs.back();
    if (json_) {
        std::printf("%s\n", vrf_json(v, true).dump().c_str());
    } else {
        std::printf("VRF statistics, sequence %" PRId64 "\n", v.module.sequence);
        print_vrf_table(v, true);
    }
    std::fflush(stdout);
    collector_ = {};
    return true;
}

}  // namespace lumo::tools
