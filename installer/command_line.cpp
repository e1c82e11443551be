#include "installer/command_line.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/string/terminal_text.hpp"

namespace kv::install {
namespace {

using L = command_line;

// Each row names only what it uses, so a new column does not touch the rows
// that do not need it.
constexpr option_spec OPTIONS[] = {
    {.name = "-d", .flag = &L::debug_pause, .section = SECTION_INSTALL,
     .help = "open an interactive shell before each setup script runs"},
    {.name = "-gz", .flag = &L::archive_to_stdout, .section = SECTION_INSTALL,
     .help = "write the archives, decompressed, to standard output\ninstead of installing them"},
    {.name = "-program", .value_name = "PATH", .value = &L::package_path, .section = SECTION_INSTALL,
     .help = "take the package from PATH instead of this file"},
    {.name = "-quiet", .flag = &L::quiet_install, .section = SECTION_INSTALL,
     .help = "run embedded programs with the argument /quiet"},
    {.name = "--target", .value_name = "DIR", .value = &L::target_dir, .section = SECTION_INSTALL,
     .help = "install into DIR (made with its parents if missing)\nwithout questions; nothing is read from standard input;\na failed check, or a setup program that fails, fails the run"},
    {.name = "--uninstall", .value_name = "DIR", .action = ACTION_UNINSTALL, .section = SECTION_RECEIPT,
     .help = "remove this package from DIR as its receipt lists it;\nfiles changed since are kept and named",
     .value_implied = true},
    {.name = "--status", .value_name = "DIR", .action = ACTION_STATUS, .section = SECTION_RECEIPT,
     .help = "whether this version is installed in DIR, intact; exit\nstatus 0 yes, 3 another version or none, 4 changed",
     .value_implied = true},
    {.name = "--quiet", .flag = &L::quiet_output, .section = SECTION_INSTALL,
     .help = "no line per file and no progress; errors, warnings\nand the verdict stay"},
    {.name = "--accept-license", .flag = &L::accept_license, .section = SECTION_INSTALL,
     .help = "accept the package's license without showing it\n(needed with --target when the package has one)"},
    {.name = "--help", .action = ACTION_HELP, .section = SECTION_LOOK, .help = "this text"},
    {.name = "--version", .action = ACTION_VERSION, .section = SECTION_LOOK, .help = "the installer's name and version"},
    {.name = "--list", .action = ACTION_LIST, .section = SECTION_LOOK,
     .help = "the header and every record with its content"},
    {.name = "--json", .flag = &L::json_output, .section = SECTION_LOOK,
     .help = "with --list or --status: one JSON document instead of text"},
    {.name = "--check", .action = ACTION_CHECK, .section = SECTION_LOOK,
     .help = "a complete check of the package, one line per problem;\nexit status 1 when there is any"},
    {.name = "--extract", .value_name = "DIR", .action = ACTION_EXTRACT, .section = SECTION_LOOK,
     .help = "the archives into DIR (created if missing), as the\ninstaller would unpack them"},
};

// The size test keeps a bare "--" out, so it can never be reported as an unknown option.
bool is_double_dash(std::string_view arg) { return arg.size() > 2 && arg.substr(0, 2) == "--"; }

// An action that works on a directory takes it from the line's argument
// without a dash, so that the options around it may stand on either side:
// "--status --json DIR" and "--status DIR --json" say the same.
bool takes_dir_word(const option_spec &option) { return option.action != ACTION_INSTALL && option.value_name; }

// Matches whole names only, so an abbreviation such as "--targ" gives null, as does "-program=x",
// because only double-dash arguments have their "=VALUE" cut off first.
const option_spec *find_option(std::string_view name) {
    for (const option_spec &option : OPTIONS)
        if (name == option.name) return &option;
    return nullptr;
}

// Finds the row behind an action already taken, so that a message can name the option. Several
// rows share ACTION_INSTALL, so the answer is meaningful only for the other actions.
const option_spec *option_of_action(installer_action action) {
    for (const option_spec &option : OPTIONS)
        if (option.action == action) return &option;
    return nullptr;
}

// Keeps the first problem found: it is the one the user meets first.
[[gnu::format(printf, 2, 3)]] void refuse(command_line *line, const char *format, ...) {
    // An empty usage_error means no problem so far, so every message passed here must be
    // non-empty. Text longer than the buffer is cut off by vsnprintf.
    if (line->usage_error[0]) return;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line->usage_error, sizeof line->usage_error, format, arguments);
    va_end(arguments);
}

// A value given twice must be the same value: which of two directories the
// user meant is not ours to guess.
void set_value(command_line *line, const char *name, char **field, char *value) {
    if (*field && std::strcmp(*field, value) != 0) refuse(line, "%s is given twice, with %s and %s", name, *field, value);
    else *field = value;
}

// value is null for a DIR still to come from the line's words.
void take_action(command_line *line, const option_spec &option, char *value) {
    if (line->action == ACTION_INSTALL) line->action = option.action;
    if (line->action != option.action) {
        refuse(line, "%s and %s cannot be used together", option_of_action(line->action)->name, option.name);
        return;
    }
    if (value) set_value(line, option.name, &line->action_value, value);
}

// The arguments without a dash that are no option's value.
struct line_words {
    char *first = nullptr;
    char *second = nullptr;
    void add(char *word) {
        if (!first) first = word;
        else if (!second) second = word;
    }
};

// The DIR of --extract, --status or --uninstall: written with "=" or as the
// one word of the line; the left-behind uninstaller knows its own.
void take_action_dir(command_line *line, const line_words &words, char *implied_value) {
    const option_spec *option = option_of_action(line->action);
    if (!option || !takes_dir_word(*option)) return;
    if (words.second) {
        refuse(line, "%s takes one %s, not %s and %s", option->name, option->value_name, words.first, words.second);
        return;
    }
    if (words.first) set_value(line, option->name, &line->action_value, words.first);
    if (!line->action_value && option->value_implied) line->action_value = implied_value;
    if (!line->action_value || !line->action_value[0])
        refuse(line, "%s needs a value: %s %s", option->name, option->name, option->value_name);
}

// Combinations that no order of the arguments makes sense of.
void check_combinations(command_line *line) {
    if (line->archive_to_stdout && line->target_dir) refuse(line, "-gz and --target cannot be used together");
    if (line->action == ACTION_EXTRACT && line->target_dir)
        refuse(line, "--extract and --target cannot be used together");
    if ((line->action == ACTION_UNINSTALL || line->action == ACTION_STATUS) && line->target_dir)
        refuse(line, "%s and --target cannot be used together", line->action == ACTION_STATUS ? "--status" : "--uninstall");
    if (line->json_output && line->action != ACTION_STATUS && line->action != ACTION_LIST)
        refuse(line, "--json goes with --list or --status");
}

}  // namespace

// The span points at the static table, so it stays valid for the whole run.
std::span<const option_spec> installer_options() { return OPTIONS; }

command_line parse_command_line(int argc, char **argv, char *implied_value) {
    command_line line{};
    bool past_options = false;  // an argument without a dash was met
    line_words words;
    for (int i = 1; i < argc; ++i) {
        char *arg = argv[i];
        if (arg[0] != '-') {
            past_options = true;
            words.add(arg);
            continue;
        }
        std::string_view name = arg;
        char *inline_value = nullptr;
        const bool double_dash = is_double_dash(name);
        if (double_dash) {
            if (char *equals = std::strchr(arg, '=')) {
                name = std::string_view(arg, equals - arg);
                inline_value = equals + 1;
            }
        }
        const option_spec *option = find_option(name);
        if (!option) {
            // Unknown single-dash words are skipped as they always were; a
            // double-dash one is a mistake in our own interface. "--" alone
            // names no option and is skipped like "-".
            if (double_dash) {
                const std::string_view shown = name == "--" ? std::string_view(arg) : name;
                refuse(&line, "unknown option %.*s", static_cast<int>(shown.size()), shown.data());
            }
            continue;
        }
        // Past the first word the single-dash names are words like any
        // other: "-program" there takes no value.
        if (!double_dash && past_options) continue;
        char *value = inline_value;
        if (option->value_name && !inline_value && !takes_dir_word(*option) && i + 1 < argc) value = argv[++i];
        if (!double_dash) {
            // "-program" as the last argument has no effect.
            if (option->value_name && !value) continue;
        } else {
            if (!option->value_name && inline_value) {
                refuse(&line, "%.*s takes no value", static_cast<int>(name.size()), name.data());
                continue;
            }
            if (option->value_name && (inline_value || !takes_dir_word(*option)) && (!value || !value[0])) {
                refuse(&line, "%s needs a value: %s %s", option->name, option->name, option->value_name);
                continue;
            }
        }
        if (option->action != ACTION_INSTALL) take_action(&line, *option, value);
        if (option->flag) line.*option->flag = 1;
        if (option->value) {
            // "-program" given twice keeps the last path, as it always did.
            if (double_dash) set_value(&line, option->name, &(line.*option->value), value);
            else line.*option->value = value;
        }
    }
    take_action_dir(&line, words, implied_value);
    check_combinations(&line);
    return line;
}

void write_help(FILE *out, const char *invocation_name) {
    size_t column = 0;
    for (const option_spec &option : OPTIONS) {
        size_t width = std::strlen(option.name) + (option.value_name ? 1 + std::strlen(option.value_name) : 0);
        column = std::max(column, width);
    }
    column += 2;  // at least two blanks between an option and its text
    auto write_section = [&](option_section section) {
        for (const option_spec &option : OPTIONS) {
            if (option.section != section) continue;
            std::string head = option.name;
            if (option.value_name) head = head + " " + option.value_name;
            std::string text;
            for (const char *c = option.help; *c; ++c) {
                text += *c;
                if (*c == '\n') text.append(2 + column, ' ');
            }
            std::fprintf(out, "  %-*s%s\n", static_cast<int>(column), head.c_str(), text.c_str());
        }
    };
    std::fprintf(out,
                 "Usage: %s [OPTION]...\n"
                 "Installs the software this file carries: it checks itself, asks where to\n"
                 "install, unpacks there and runs the setup script.\n"
                 "\n"
                 "Options of the installation:\n",
                 escape_control_characters(invocation_name).c_str());
    write_section(SECTION_INSTALL);
    std::fprintf(out, "\nLooking inside first (nothing is installed, nothing of the package runs):\n");
    write_section(SECTION_LOOK);
    std::fprintf(out, "\nAfter the installation of a named package (DIR/.kvinstall/ holds its receipt):\n");
    write_section(SECTION_RECEIPT);
    std::fprintf(out,
                 "\n"
                 "Single-dash options are read up to the first argument that does not begin\n"
                 "with \"-\"; unknown ones are skipped. Double-dash options count anywhere\n"
                 "and take a value also as --name=VALUE; an unknown one is an error. The DIR\n"
                 "of --extract, --status and --uninstall may stand before or after the other\n"
                 "options: --status --json DIR.\n"
                 "\n"
                 "A package cannot vouch for itself: to check who made it, use a trusted\n"
                 "kvpack (kvpack verify --key NAME.pub FILE).\n");
}

}  // namespace kv::install
