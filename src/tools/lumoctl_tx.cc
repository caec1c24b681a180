// lumoctl tx: install, delete and start transmit packets.
//
// Keys are read from a file or from standard input (--key-file -), never from the command line,
// where other users could read them, and are never printed; the request buffer that held one
// is wiped once sent.
#include "tools/lumoctl_tx.h"

#include <cerrno>
#include <cstdio>
#include <map>

#include "client/rx_session_builder.h"
#include "tools/cli_common.h"
#include "tools/errno_text.h"
#include "tools/key_file.h"

namespace lumo::tools {

namespace {

// Implements the tx subcommands in two phases. add_tx_commands binds the options to a
// tx_command_line, some directly into its params and the rest into text or wider fields, and keeps
// the subcommand handles there. After parsing, tx_command_given tells whether one of them was
// used, and run_tx_command does the work: cmd_set converts the remaining fields, reads a key if
// needed, builds the payload and sends it, while del and ready are single client calls.
// run_tx_command uses the set and del handles without a null check and takes whatever is neither
// as ready, so call it only after tx_command_given returned true.
const std::map<std::string, uint8_t> STATES = {
    {"admin-down", LUMO_BFD_STATE_ADMIN_DOWN},
    {"down", LUMO_BFD_STATE_DOWN},
    {"init", LUMO_BFD_STATE_INIT},
    {"up", LUMO_BFD_STATE_UP},
};

// The names come out in the map's sorted order. They feed CLI::IsMember, so a value that passed
// the option check is a key of the same map and the later at() lookups find it.
std::vector<std::string> keys_of(const std::map<std::string, uint8_t> &m) {
    std::vector<std::string> out;
    out.reserve(m.size());
    for (const auto &[k, v] : m) {
        out.push_back(k);
    }
    return out;
}

// Lists the types without a key, so a type newly added to AUTH_TYPES counts as needing one until
// it is named here.
bool needs_key(uint8_t auth_type) {
    return auth_type != LUMO_AUTH_NONE && auth_type != LUMO_AUTH_SEQ_NUM_ONLY;
}

int usage(const std::string &text) {
    std::fprintf(stderr, "lumoctl: %s\nRun with --help for more information.\n", text.c_str());
    return EXIT_USAGE;
}

// err is the code a client call returned. Context held by the connection goes between the command
// and the error text, as in "lumoctl: tx set: CONTEXT: REASON"; without it that part is left out.
int failed(const char *what, const client::connection &conn, int err) {
    std::string line = std::string("lumoctl: ") + what + ": ";
    if (!conn.error_context().empty()) {
        line += conn.error_context() + ": ";
    }
    line += errno_text(err);
    std::fprintf(stderr, "%s\n", line.c_str());
    return EXIT_FAILED;
}

int cmd_set(client::connection &conn, tx_command_line &cl) {
    // An alias, not a copy: everything below changes cl.params. A second run on the same cl would
    // find the key wiped and append a second timestamp element.
    client::tx_packet_params &p = cl.params;
    if (client::parse_ip_address(cl.src, &p.src) != 0 ||
        client::parse_ip_address(cl.dst, &p.dst) != 0) {
        return usage("--src and --dst must be IPv4 or IPv6 addresses");
    }
    if (p.src.v6 != p.dst.v6) {
        return usage("--src and --dst must be of the same family");
    }
    // The MAC options are parsed only here, so without --link their values are ignored, even
    // malformed ones.
    if (cl.link) {
        p.sock_type = LUMO_TX_SOCK_LINK;
        if (client::parse_mac_address(cl.src_mac, &p.src_mac) != 0 ||
            client::parse_mac_address(cl.dst_mac, &p.dst_mac) != 0) {
            return usage("--src-mac and --dst-mac must be aa:bb:cc:dd:ee:ff");
        }
        // Index 0 means that routing picks the interface, which a ready-made Ethernet frame cannot
        // use.
        if (p.ifindex == 0) {
            return usage("--link needs --ifindex");
        }
    }
    // The option ranges make these narrowing casts lossless: ttl, detect_mult and key_id end at
    // 255, dscp at 63, diag at 31. Widening a range in add_tx_commands would cut values off
    // silently here.
    p.ttl = static_cast<uint8_t>(cl.ttl);
    p.dscp = static_cast<uint8_t>(cl.dscp);
    p.bfd.diag = static_cast<uint8_t>(cl.diag);
    p.bfd.detect_mult = static_cast<uint8_t>(cl.detect_mult);
    p.auth.key_id = static_cast<uint8_t>(cl.key_id);
    p.bfd.state = STATES.at(cl.state);
    p.latch_state = STATES.at(cl.latch_state);
    p.auth.type = AUTH_TYPES.at(cl.auth);
    p.bfd.my_discriminator = cl.disc;
    // Done after parsing, so --period may stand anywhere on the line: --period 50000 without
    // --min-tx advertises 50000. The flag, not the value, decides, so an explicit --min-tx 0 is
    // kept.
    if (!cl.min_tx_given) {
        p.bfd.desired_min_tx_us = p.period_us;
    }
    // The key is read after the address and MAC checks, so those mistakes are reported without
    // waiting for standard input.
    if (needs_key(p.auth.type)) {
        if (int err = read_key(cl.key_file, p.auth.key); err != 0) {
            std::fprintf(stderr, "lumoctl: cannot read the key: %s\n", errno_text(err).c_str());
            return EXIT_FAILED;
        }
    }
    if (p.stamp_element) {
        p.elements.push_back(client::timestamp_element());
    }
    std::vector<uint8_t> payload;
    int err = client::build_tx_set_packet(p, &payload);
    // Wiped before err is looked at, so the key is cleared whether or not the build succeeded.
    client::wipe(p.auth.key);
    if (err != 0) {
        return usage("these parameters make no valid BFD packet (check the key length for --auth " +
                     cl.auth + ")");
    }
    err = conn.request(LUMO_MSG_TX_SET_PACKET, payload);
    // Same order as above: the sent buffer is wiped before a failed request can return.
    client::wipe(payload);
    if (err != 0) {
        return failed("tx set", conn, err);
    }
    std::printf("transmit packet %u installed\n", cl.disc);
    return 0;
}

}  // namespace

// The options and lambdas keep pointers into *cl, so it must stay alive and in place until parsing
// is over.
void add_tx_commands(CLI::App &app, tx_command_line *cl) {
    CLI::App *tx = app.add_subcommand("tx", "Transmit packets: install, delete, start sending");
    // Exactly one subcommand: tx alone is a parse error, and so are two together. That lets set
    // and del share cl->disc.
    tx->require_subcommand(1);
    client::tx_packet_params &p = cl->params;

    CLI::App *set = tx->add_subcommand(
        "set", "Install or replace the transmit packet of a discriminator (its My Discriminator)");
    // Zero is excluded because BFD requires a nonzero My Discriminator.
    set->add_option("--disc", cl->disc, "Discriminator: the packet's My Discriminator")
        ->required()
        ->check(CLI::Range(1u, 0xFFFFFFFFu));
    set->add_option("--src", cl->src, "Source address (IPv4 or IPv6)")->required();
    set->add_option("--dst", cl->dst, "Destination address, same family")->required();
    set->add_option("--sport", p.src_port, "UDP source port")->capture_default_str();
    set->add_option("--dport", p.dst_port, "UDP destination port (3784 single hop, 4784 multihop)")
        ->capture_default_str();
    set->add_option("--ttl", cl->ttl, "TTL or hop limit")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    set->add_option("--dscp", cl->dscp, "DSCP")->check(CLI::Range(0, 63))->capture_default_str();
    set->add_option("--ifindex", p.ifindex, "Outgoing interface index (0: by route)")
        ->capture_default_str();
    set->add_flag("--link", cl->link,
                  "Send a complete Ethernet frame on the link-level socket (needs --ifindex)");
    set->add_option("--src-mac", cl->src_mac, "Ethernet source with --link")->capture_default_str();
    set->add_option("--dst-mac", cl->dst_mac, "Ethernet destination with --link")
        ->capture_default_str();

    set->add_option("--state", cl->state, "BFD State")
        ->check(CLI::IsMember(keys_of(STATES)))
        ->capture_default_str();
    set->add_option("--diag", cl->diag, "BFD Diagnostic")
        ->check(CLI::Range(0, 31))
        ->capture_default_str();
    // Starts at 1 because a BFD receiver discards packets whose Detect Mult is zero.
    set->add_option("--detect-mult", cl->detect_mult, "Detect Mult")
        ->check(CLI::Range(1, 255))
        ->capture_default_str();
    set->add_option("--your-disc", p.bfd.your_discriminator, "Your Discriminator");
    // The hook runs only when a value is given and records that for cmd_set, which otherwise fills
    // in the period.
    set->add_option("--min-tx", p.bfd.desired_min_tx_us,
                    "Desired Min TX Interval, microseconds (default: the period)")
        ->each([cl](const std::string &) { cl->min_tx_given = true; });
    set->add_option("--min-rx", p.bfd.required_min_rx_us, "Required Min RX Interval, us")
        ->capture_default_str();
    set->add_option("--min-echo-rx", p.bfd.required_min_echo_rx_us,
                    "Required Min Echo RX Interval, us")
        ->capture_default_str();
    set->add_flag("--poll", p.bfd.poll, "Set the Poll bit");
    set->add_flag("--final", p.bfd.final_flag, "Set the Final bit");
    set->add_flag("--demand", p.bfd.demand, "Set the Demand bit");
    set->add_flag("--cpi", p.bfd.cpi, "Set the Control Plane Independent bit");

    set->add_option("--period", p.period_us, "Transmit period, microseconds")
        ->check(CLI::Range(1u, 0xFFFFFFFFu))
        ->capture_default_str();
    set->add_option("--jitter", p.jitter_mode,
                    "Jitter mode: 0 none, 1 RFC 5880 (0-25 %), 2 for Detect Mult 1 (10-24 %)")
        ->check(CLI::Range(0, 2))
        ->capture_default_str();
    set->add_option("--latch-interval", p.latch_period_us,
                    "Desired Min TX Interval (and period) once a failure is latched, us")
        ->capture_default_str();
    set->add_option("--latch-state", cl->latch_state, "BFD State once a failure is latched")
        ->check(CLI::IsMember(keys_of(STATES)))
        ->capture_default_str();
    set->add_flag("--oob", p.out_of_band, "Send once at once, out of band");
    set->add_flag("--stamp-header", p.stamp_header,
                  "Write a transmit timestamp into My Discriminator at every send");
    // Only sets the flag; cmd_set appends the element itself.
    set->add_flag("--stamp-element", p.stamp_element,
                  "Add a timestamp element (type 0x81) and stamp it at every send");

    set->add_option("--auth", cl->auth, "Authentication type")
        ->check(CLI::IsMember(keys_of(AUTH_TYPES)))
        ->capture_default_str();
    set->add_option("--key-id", cl->key_id, "Auth Key ID")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    set->add_option("--key-file", cl->key_file,
                    "File holding the password or key (- for standard input); never on the "
                    "command line")
        ->type_name("FILE");
    cl->set = set;

    CLI::App *del = tx->add_subcommand("del", "Delete the transmit packet of a discriminator");
    del->add_option("--disc", cl->disc, "Discriminator")
        ->required()
        ->check(CLI::Range(1u, 0xFFFFFFFFu));
    cl->del = del;
    // Refused before lumod is asked: an authentication type without a key, or the reverse.
    set->callback([cl] {
        // True when exactly one side holds. --auth none with --key-file k gives false != true and
        // is refused; --auth none alone gives false != false and passes. The callback runs once
        // the subcommand's options are parsed, so their order does not matter.
        if (needs_key(AUTH_TYPES.at(cl->auth)) != !cl->key_file.empty()) {
            throw CLI::ValidationError(needs_key(AUTH_TYPES.at(cl->auth))
                                           ? "--auth " + cl->auth +
                                                 ": needs --key-file FILE (or - "
                                                 "for stdin)"
                                           : "--key-file: needs an --auth type with a key");
        }
    });

    cl->ready = tx->add_subcommand(
        "ready", "Declare the transmit path ready: installed packets start going out");
}

// The null checks make this usable even before add_tx_commands has filled in the handles.
bool tx_command_given(const tx_command_line &cl) {
    return (cl.set != nullptr && cl.set->parsed()) || (cl.del != nullptr && cl.del->parsed()) ||
           (cl.ready != nullptr && cl.ready->parsed());
}

int run_tx_command(client::connection &conn, tx_command_line &cl) {
    if (cl.set->parsed()) {
        return cmd_set(conn, cl);
    }
    if (cl.del->parsed()) {
        if (int err = client::tx_delete_packet(conn, cl.disc); err != 0) {
            // A bare -ENOENT means the discriminator has no packet and gets a plain message. With
            // context attached, the error goes through failed() so that the context is shown.
            if (err == -ENOENT && conn.error_context().empty()) {
                std::fprintf(stderr, "lumoctl: tx del: no transmit packet %u\n", cl.disc);
                return EXIT_FAILED;
            }
            return failed("tx del", conn, err);
        }
        std::printf("transmit packet %u deleted\n", cl.disc);
        return 0;
    }
    // Neither set nor del was parsed, so this is ready.
    if (int err = client::tx_path_ready(conn); err != 0) {
        return failed("tx ready", conn, err);
    }
    std::printf("transmit path ready\n");
    return 0;
}

}  // namespace lumo::tools
