// lumoctl rx set | rx del | watch.
//
// Keys are read from a file or from standard input ("-"), never from the command line (which
// other users can read in /proc), and never printed: the request buffer that held them is
// wiped once sent, and a watched Simple Password packet is shown with its password blanked.
#include "tools/lumoctl_rx.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "client/notifications.h"
#include "client/rx_session_builder.h"
#include "lumo/bfd.h"
#include "tools/bfd_names.h"
#include "tools/cli_common.h"
#include "tools/errno_text.h"
#include "tools/key_file.h"
#include "tools/lumoctl_frame.h"
#include "tools/time_text.h"

namespace lumo::tools {

namespace {

// Turns lumoctl's receive-session options into requests to lumod and prints the notifications of
// two groups. add_rx_commands binds the options to one rx_commands, the command-line parser fills
// it, and run_rx_commands hands it with a connection to the handler of the subcommand that was
// parsed. The handlers rely on the ranges checked during parsing and do not test them again.
// Failed requests go through the caller's report function, whose value becomes the exit status,
// while errors found before a request is sent are printed here.
int usage(const std::string &text) {
    std::fprintf(stderr, "lumoctl: %s\nRun with --help for more information.\n", text.c_str());
    return EXIT_USAGE;
}

int cmd_rx_set(const rx_commands &c, client::connection &conn, const report_fn &report) {
    client::rx_session_params p;
    p.discriminator = c.disc;
    p.type = static_cast<uint8_t>(c.type);
    p.timer = !c.no_timer;
    p.disc_timestamp = c.disc_timestamp;
    p.tlv_timestamp = c.tlv_timestamp;
    p.detect_mult = static_cast<uint8_t>(c.detect_mult);
    p.interval_us = c.interval_us;
    p.diag = static_cast<uint8_t>(c.diag);
    p.latch = c.latch;
    p.auth_type = AUTH_TYPES.at(c.auth);
    p.bind_ifindex = c.bind_ifindex;
    // A ttl of 0, the default when --ttl is not given, selects neither check.
    p.ttl_check = c.ttl == 255 ? LUMO_TTL_CHECK_255 : c.ttl == 254 ? LUMO_TTL_CHECK_254 : 0;
    p.cookie = c.cookie;
    const std::pair<const std::string &, unsigned> keys[] = {{c.key_file, c.key_id},
                                                             {c.key2_file, c.key2_id}};
    int result = 0;
    for (const auto &[file, id] : keys) {
        if (file.empty()) {
            continue;
        }
        client::rx_key k;
        k.key_id = static_cast<uint8_t>(id);
        if (int err = read_key(file, k.secret); err != 0) {
            std::fprintf(stderr, "lumoctl: key file %s: %s\n", file.c_str(),
                         err == -EMSGSIZE ? "key longer than 20 bytes" : errno_text(err).c_str());
            result = EXIT_FAILED;
            // Leaves only the loop: a first key that is already in p.keys still has to reach the
            // wipe below.
            break;
        }
        p.keys.push_back(std::move(k));
    }
    std::vector<uint8_t> payload;
    // Testing result first keeps the status of a key file error from being replaced by a usage
    // error. The key's length is checked here and not by the option parser, because the limit
    // depends on the type: 20 bytes fit sha1 but not md5.
    if (result == 0 && client::build_rx_set_session(p, payload) != 0) {
        result = usage(
            "invalid session: a key must fit its authentication type (simple and md5: 1..16 "
            "bytes, sha1: 1..20), at most 8 latch discriminators, none 0");
    }
    if (result == 0) {
        if (int err = conn.request(LUMO_MSG_RX_SET_SESSION, payload); err != 0) {
            result = report("install session " + std::to_string(c.disc), err);
        } else {
            std::printf("session %u installed\n", c.disc);
        }
    }
    // The secrets are now in the encoded payload and in p.keys, and both are wiped whether or not
    // the request succeeded.
    client::wipe(payload);
    for (client::rx_key &k : p.keys) {
        client::wipe(k.secret);
    }
    return result;
}

int cmd_rx_del(const rx_commands &c, client::connection &conn, const report_fn &report) {
    const lumo_rx_delete_session_msg m = client::make_rx_delete_session(c.disc);
    if (int err = conn.request(LUMO_MSG_RX_DELETE_SESSION, client::bytes_of(m)); err != 0) {
        return report("delete session " + std::to_string(c.disc), err);
    }
    std::printf("session %u deleted\n", c.disc);
    return 0;
}

// Reads a 32-bit field in network byte order, one byte at a time, so neither the host's byte order
// nor the alignment of p matters; p must have four readable bytes. The bytes 00 0f 42 40 give
// 1000000. Widening to uint32_t before the shift keeps a first byte of 0x80 or more out of the
// sign bit of int.
uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// `when`: the time lumoctl received the notification (RFC 3339 UTC), first on each line.
void print_packet_change(const client::packet_change_view &v, bool json, const std::string &when) {
    const std::span<const uint8_t> b = v.bfd();
    // The decoded fields reach up to byte 23, so they are shown only when the complete mandatory
    // header is there. A shorter packet still gets its line with offsets and length, but no BFD
    // fields.
    const bool whole = b.size() >= LUMO_BFD_HDR_LEN;
    if (json) {
        nlohmann::json j = {
            {"type", "packet_change"},
            {"time_utc", when},
            {"discriminator", v.prefix.discriminator},
            {"ifindex", v.prefix.ifindex},
            {"member_ifindex", v.prefix.member_ifindex},
            {"l3_offset", v.prefix.l3_offset},
            {"bfd_offset", v.prefix.bfd_offset},
            {"packet_len", v.prefix.packet_len},
            {"frame", shown_frame_hex(v)},
        };
        if (whole) {
            j["bfd"] = {
                {"version", b[0] >> 5},
                {"diag", b[0] & LUMO_BFD_DIAG_MASK},
                {"state", STATE_NAMES[b[1] >> LUMO_BFD_STATE_SHIFT]},
                {"poll", (b[1] & LUMO_BFD_FLAG_POLL) != 0},
                {"final", (b[1] & LUMO_BFD_FLAG_FINAL) != 0},
                {"auth", (b[1] & LUMO_BFD_FLAG_AUTH) != 0},
                {"detect_mult", b[2]},
                {"bfd_len", b[3]},
                {"my_discriminator", be32(&b[4])},
                {"your_discriminator", be32(&b[8])},
                {"desired_min_tx_us", be32(&b[12])},
                {"required_min_rx_us", be32(&b[16])},
                {"required_min_echo_rx_us", be32(&b[20])},
            };
        }
        std::printf("%s\n", j.dump().c_str());
        return;
    }
    // The text line is the shorter form: version, bfd_len, the echo interval and the frame bytes
    // appear only in JSON.
    std::printf("%s packet-change disc=%u ifindex=%u member=%u len=%u l3=%u bfd=%u", when.c_str(),
                v.prefix.discriminator, v.prefix.ifindex, v.prefix.member_ifindex,
                v.prefix.packet_len, v.prefix.l3_offset, v.prefix.bfd_offset);
    if (whole) {
        std::printf(" state=%s diag=%u flags=%s%s%s mult=%u my=%u your=%u tx=%u rx=%u",
                    STATE_NAMES[b[1] >> LUMO_BFD_STATE_SHIFT], b[0] & LUMO_BFD_DIAG_MASK,
                    (b[1] & LUMO_BFD_FLAG_POLL) != 0 ? "P" : "",
                    (b[1] & LUMO_BFD_FLAG_FINAL) != 0 ? "F" : "",
                    (b[1] & LUMO_BFD_FLAG_AUTH) != 0 ? "A" : "", b[2], be32(&b[4]), be32(&b[8]),
                    be32(&b[12]), be32(&b[16]));
    }
    std::printf("\n");
}

// Offers the message to the decoders in turn; what both refuse is still printed, as a plain
// message with its type and length. The time is taken once, before decoding, to stay close to the
// arrival.
void print_notification(const client::notification &n, bool json) {
    const std::string when = rfc3339_now();
    const client::message_view m{n.hdr(), n.payload()};
    client::packet_change_view change{};
    lumo_session_failure failure{};
    if (client::decode_packet_change(m, &change) == 0) {
        print_packet_change(change, json, when);
    } else if (client::decode_session_failure(m, &failure) == 0) {
        if (json) {
            const nlohmann::json j = {{"type", "session_failure"},
                                      {"time_utc", when},
                                      {"discriminator", failure.discriminator},
                                      {"diag", failure.diag},
                                      {"diag_name", diag_name(failure.diag)},
                                      {"cookie", failure.cookie}};
            std::printf("%s\n", j.dump().c_str());
        } else {
            std::printf("%s session-failure disc=%u diag=%u (%s) cookie=%llu\n", when.c_str(),
                        failure.discriminator, failure.diag, diag_name(failure.diag).c_str(),
                        static_cast<unsigned long long>(failure.cookie));
        }
    } else if (json) {
        const nlohmann::json j = {{"type", "message"},
                                  {"time_utc", when},
                                  {"nlmsg_type", m.hdr.nlmsg_type},
                                  {"message_len", n.bytes.size()}};
        std::printf("%s\n", j.dump().c_str());
    } else {
        std::printf("%s message type=%u len=%zu\n", when.c_str(), m.hdr.nlmsg_type, n.bytes.size());
    }
    // stdout is buffered in blocks when it is a pipe or a file; without the flush a reader would
    // get the lines late and in bunches.
    std::fflush(stdout);
}

// Joins both groups before it says that it is watching, so a script that waits for this line knows
// that the subscriptions are in place.
int cmd_watch(const rx_commands &c, client::connection &conn, const report_fn &report) {
    for (uint32_t group : {LUMO_GROUP_PACKETS, LUMO_GROUP_FAILURES}) {
        if (int err = conn.join(group); err != 0) {
            return report("join group " + std::to_string(group), err);
        }
    }
    if (!c.json) {
        std::printf("watching packet changes (group 1) and session failures (group 2)\n");
        std::fflush(stdout);
    }
    // A count of 0 runs until receiving fails. With a count of 2 the loop prints for seen 0 and 1
    // and then returns 0; messages that neither decoder accepts count as well.
    for (uint64_t seen = 0; c.count == 0 || seen < c.count; ++seen) {
        client::notification n;
        if (int err = conn.recv_notification(&n, -1); err != 0) {
            return report("watch", err);
        }
        print_notification(n, c.json);
    }
    return 0;
}

}  // namespace

// Declares the subcommands and binds their options to the fields of c. CLI11 keeps references to
// those fields and writes them during parsing, so c has to stay alive and in place until then.
void add_rx_commands(CLI::App &app, rx_commands &c) {
    c.rx = app.add_subcommand("rx", "Install or delete receive sessions");
    c.rx->require_subcommand(1);
    c.set = c.rx->add_subcommand("set",
                                 "Install or replace the receive session of a local discriminator");
    c.set->add_option("--disc", c.disc, "Local discriminator (Your Discriminator of the peer)")
        ->required()
        ->check(CLI::Range(1u, UINT32_MAX));
    c.set
        ->add_option("--type", c.type,
                     "Receive socket: 0 port 3784, 1 3785, 2 6784, 3 4784, 4 51081")
        ->check(CLI::Range(0, 4))
        ->capture_default_str();
    c.set->add_option("--detect-mult", c.detect_mult, "Detection multiplier, 1..255")
        ->check(CLI::Range(1, 255))
        ->capture_default_str();
    c.set
        ->add_option("--interval-us", c.interval_us,
                     "Receive interval in microseconds, 1..4294967295")
        ->required()
        ->check(CLI::Range(1u, UINT32_MAX));
    c.set->add_flag("--no-timer", c.no_timer, "Install unarmed: no detection timeout");
    c.set->add_flag("--disc-timestamp", c.disc_timestamp,
                    "The peer's timestamp is in My Discriminator");
    c.set->add_flag("--tlv-timestamp", c.tlv_timestamp,
                    "The peer's timestamp is in an element of type 0x81");
    c.set->add_option("--diag", c.diag, "Diagnostic latched into the tx packets on failure")
        ->check(CLI::Range(0, 31))
        ->capture_default_str();
    c.set->add_option("--latch", c.latch, "Discriminator of a tx packet to latch (up to 8)")
        ->type_name("D")
        ->check(CLI::Range(1u, UINT32_MAX));
    // The accepted names come from the table that cmd_rx_set looks up, so a name that passes the
    // check is found by AUTH_TYPES.at().
    std::vector<std::string> names;
    for (const auto &entry : AUTH_TYPES) {
        names.push_back(entry.first);
    }
    c.set->add_option("--auth", c.auth, "Authentication type expected from the peer")
        ->check(CLI::IsMember(names))
        ->capture_default_str();
    c.set->add_option("--key-id", c.key_id, "Auth Key ID of the key")->check(CLI::Range(0, 255));
    c.set
        ->add_option("--key-file", c.key_file,
                     "File holding the key or password (\"-\": standard input)")
        ->type_name("FILE");
    c.set->add_option("--key2-id", c.key2_id, "Auth Key ID of a second key")
        ->check(CLI::Range(0, 255));
    c.set->add_option("--key2-file", c.key2_file, "File holding the second key")->type_name("FILE");
    c.set->add_option("--ifindex", c.bind_ifindex,
                      "Accept packets only from this interface (0: any)");
    c.set->add_option("--ttl", c.ttl, "Require this TTL or hop limit (255 or 254)")
        ->check(CLI::IsMember({255u, 254u}));
    c.set->add_option("--cookie", c.cookie, "Value returned in the session's failure message");

    // Refused before lumod is asked: an authentication type without a key, or the reverse.
    c.set->callback([&c] {
        // Runs after the options of set were parsed, so auth and the file names are final whatever
        // their order on the command line.
        const bool needs_key = AUTH_TYPES.at(c.auth) != 0;
        if (needs_key && c.key_file.empty()) {
            throw CLI::ValidationError("--auth " + c.auth,
                                       "needs --key-file FILE (or - for stdin)");
        }
        if (!needs_key && (!c.key_file.empty() || !c.key2_file.empty())) {
            throw CLI::ValidationError("--key-file", "needs an --auth type other than none");
        }
    });

    c.del = c.rx->add_subcommand("del", "Delete the receive session of a local discriminator");
    // Shares c.disc with set; rx accepts exactly one subcommand, so the two do not compete for it.
    c.del->add_option("--disc", c.disc, "Local discriminator")
        ->required()
        ->check(CLI::Range(1u, UINT32_MAX));

    c.watch = app.add_subcommand(
        "watch", "Print packet changes and session failures as they arrive, one per line");
    c.watch->add_flag("-j,--json", c.json, "One JSON object per line");
    c.watch->add_option("--count", c.count, "Stop after N notifications (default: never)")
        ->type_name("N");
}

std::optional<int> run_rx_commands(const rx_commands &c, client::connection &conn,
                                   const report_fn &report) {
    if (c.set != nullptr && c.set->parsed()) {
        return cmd_rx_set(c, conn, report);
    }
    if (c.del != nullptr && c.del->parsed()) {
        return cmd_rx_del(c, conn, report);
    }
    // Takes any parsed `watch`, with or without --stats. run_stats_commands claims the --stats
    // form, so it has to be asked first for that option to have an effect.
    if (c.watch != nullptr && c.watch->parsed()) {
        return cmd_watch(c, conn, report);
    }
    return std::nullopt;
}

}  // namespace lumo::tools
