// What the three tools' command lines share: --version, and the text of a wrong command line
// ("TOOL: what" and a pointer to --help; an unknown subcommand is called that).
#pragma once

#include <memory>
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

// --help in the usual form, which help2man reads: "  -n, --netns NAME  text (default: X)".
class help_formatter : public CLI::Formatter {
  public:
    std::string make_option_name(const CLI::Option *opt, bool positional) const override {
        std::string name = CLI::Formatter::make_option_name(opt, positional);
        for (size_t pos = name.find(','); pos != std::string::npos; pos = name.find(',', pos + 2)) {
            name.replace(pos, 1, ", ");
        }
        return name;
    }
    std::string make_option_opts(const CLI::Option *opt) const override {
        if (opt->get_type_size() == 0) {
            return "";
        }
        std::string type = opt->get_type_name();
        if (const size_t colon = type.find(':'); colon != std::string::npos) {
            type.erase(colon);  // the validator's text: the description says the range
        }
        return type.empty() ? "" : " " + type;
    }
    std::string make_option_desc(const CLI::Option *opt) const override {
        std::string desc = opt->get_description();
        if (!opt->get_default_str().empty()) {
            desc += " (default: " + opt->get_default_str() + ")";
        }
        return desc;
    }
};

// Gives `app` and every subcommand below it the help formatter.
inline void set_help_formatter(CLI::App &app, const std::shared_ptr<help_formatter> &f) {
    app.formatter(f);
    for (CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; })) {
        set_help_formatter(*sub, f);
    }
}

// Sets --version ("TOOL VERSION"), the form of --help and the message of a wrong command line
// on `app` and its subcommands (call it once they are all added).
inline void set_common_options(CLI::App &app, const std::string &tool) {
    set_help_formatter(app, std::make_shared<help_formatter>());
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
