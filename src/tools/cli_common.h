// What the three tools' command lines share: --version, and the text of a wrong command line
// ("TOOL: what" and a pointer to --help; an unknown subcommand is called that).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#ifndef LUMO_VERSION
#error "LUMO_VERSION is set by the build"
#endif

namespace lumo::tools {

// Exit status of every tool: 0 success, 1 failure, 2 wrong command line.
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// "lumoctl: unknown subcommand 'x' of 'rx'", or CLI11's own text, as one message.
inline std::string usage_text(const std::string &tool, const CLI::App *app, const CLI::Error &e) {
    std::string what = e.what();
    // A word where a subcommand was expected: CLI11 reports it as an extra argument, or as a
    // missing subcommand when one is required.
    const CLI::App *deepest = app;
    for (std::vector<CLI::App *> subs = deepest->get_subcommands(); !subs.empty();
         subs = deepest->get_subcommands()) {
        deepest = subs.front();
    }
    const std::vector<std::string> rest = app->remaining(true);
    const bool has_subcommands =
        !deepest->get_subcommands([](const CLI::App *) { return true; }).empty();
    if ((dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr ||
         dynamic_cast<const CLI::RequiredError *>(&e) != nullptr) &&
        has_subcommands && !rest.empty() && !rest.front().empty() && rest.front()[0] != '-') {
        what = "unknown subcommand '" + rest.front() + "'";
        if (deepest != app) {
            what += " of '" + deepest->get_name() + "'";
        }
    }
    return tool + ": " + what + "\nRun with --help for more information.\n";
}

// Sets --version ("TOOL VERSION") and the message of a wrong command line on `app`.
inline void set_common_options(CLI::App &app, const std::string &tool) {
    app.set_version_flag("--version", tool + " " + LUMO_VERSION, "Print the version and exit");
    app.failure_message(
        [tool](const CLI::App *a, const CLI::Error &e) { return usage_text(tool, a, e); });
}

// Parses the command line: nullopt to go on, else the exit status (0 after --help or
// --version, EXIT_USAGE for a wrong command line, its message printed).
inline std::optional<int> parse_command_line(CLI::App &app, int argc, char **argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : EXIT_USAGE;
    }
    return std::nullopt;
}

}  // namespace lumo::tools
