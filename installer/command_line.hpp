// The installer's command line: the single-dash options every installer has
// always taken and the package's own double-dash ones, read by one parser from
// one table that also writes --help.
//
// Grammar, in the order the parser applies it:
//  - Each argument that begins with "--" is looked up by the part before its
//    first "=" (the rest is its value); any other argument beginning with "-"
//    must match a name of the table exactly. "-program" and --target without
//    an "=" take the next argument as their value, whatever it looks like.
//  - Single-dash options count only up to the first argument that does not
//    begin with "-" (and is no option's value); from there on they are words
//    like any other, and "-program" takes nothing. An unknown single-dash
//    argument ("-x", "-gz=1", "-") and "--" alone are skipped without a word.
//  - Double-dash options count anywhere on the line: the whole line is read
//    before anything is decided, so "setup.cfg --list" lists. Any other
//    argument beginning with "--" is a usage error wherever it stands, unless
//    an option has taken it as its value ("--target --odd-dir").
//  - The DIR of --extract, --status and --uninstall is written with "=" or
//    is the line's one argument without a dash, on either side of the other
//    options: "--status --json DIR". The left-behind uninstaller supplies its
//    own when none is given.
//  - An action other than installing (--help, --version, --list, --check,
//    --extract, --status, --uninstall) anywhere means nothing is installed and
//    nothing of the package runs. Two different actions, a double-dash option
//    given twice with two different values, two DIR words, --target with
//    -gz, --extract, --status or --uninstall, and --json without --list or
//    --status are usage errors.
//  - A double-dash option that takes a value refuses a missing or empty one;
//    "-program" as the last argument has no effect, and given twice keeps the
//    last path.
//
// Adding an option: one row in the table of command_line.cpp (plus, for a new
// setting or action, its field or enum value here and the code that uses it).
#pragma once

#include <cstdio>
#include <span>

namespace kv::install {

// What the run does. Every action but ACTION_INSTALL only looks at the
// package (or at nothing).
enum installer_action {
    ACTION_INSTALL = 0,
    ACTION_HELP,
    ACTION_VERSION,
    ACTION_LIST,
    ACTION_CHECK,
    ACTION_EXTRACT,
    ACTION_UNINSTALL,  // remove what the receipt in DIR lists
    ACTION_STATUS,     // compare DIR's receipt with the files and this package
};

constexpr size_t USAGE_ERROR_SIZE = 256;

// The parsed command line. Strings point into argv.
struct command_line {
    installer_action action;
    char *action_value;  // the action's DIR: of --extract, --status or --uninstall

    // Settings of an installation, for the Installer state.
    int debug_pause;        // "-d"
    int archive_to_stdout;  // "-gz"
    int quiet_install;      // "-quiet"
    char *package_path;     // "-program PATH"; null when not given
    char *target_dir;       // "--target DIR"; null when not given, never empty
    int json_output;        // "--json": --list or --status for machines
    int quiet_output;       // "--quiet"
    int accept_license;     // "--accept-license"

    // Empty, or why the line cannot be carried out ("unknown option --quite").
    char usage_error[USAGE_ERROR_SIZE];
};

// Where the help text lists an option.
enum option_section {
    SECTION_INSTALL,  // settings of an installation
    SECTION_LOOK,     // actions that only look
    SECTION_RECEIPT,  // what the receipt of an installation allows
};

// One option of the table. Rows name only the fields they use (designated
// initialisers); the others keep these defaults.
struct option_spec {
    const char *name = nullptr;                 // exactly as typed: "-d", "--target"
    const char *value_name = nullptr;           // "DIR", "PATH"; null when it takes no value
    installer_action action = ACTION_INSTALL;   // the action it asks for, if any
    int command_line::*flag = nullptr;          // the setting it switches on, or null
    char *command_line::*value = nullptr;       // where its value goes, or null (an action's goes to action_value)
    option_section section = SECTION_INSTALL;
    const char *help = nullptr;                 // "\n" begins a continuation line
    // The left-behind uninstaller knows its install directory: there this
    // option's value may be left out.
    bool value_implied = false;
};

// Every option the installer knows.
std::span<const option_spec> installer_options();

// Reads argv[1] to argv[argc - 1]. Never prints; the caller reports
// usage_error and ends with status 1 when it is not empty.
// implied_value, when given, is the value of the options marked value_implied
// that are written without one.
command_line parse_command_line(int argc, char **argv, char *implied_value = nullptr);

// The --help text, written from the table, with the invocation name in its
// usage line.
void write_help(FILE *out, const char *invocation_name);

}  // namespace kv::install
