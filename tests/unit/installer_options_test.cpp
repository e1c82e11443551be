#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "installer/command_line.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kv::install;

// argv storage that outlives the parsed line, whose strings point into it.
struct argv_holder {
    std::vector<std::string> storage;
    std::vector<char *> argv;

    explicit argv_holder(std::vector<std::string> args) : storage(std::move(args)) {
        storage.insert(storage.begin(), "setup");
        for (std::string &arg : storage) argv.push_back(arg.data());
        argv.push_back(nullptr);
    }
    command_line parse(char *implied_value = nullptr) {
        return parse_command_line(static_cast<int>(argv.size() - 1), argv.data(), implied_value);
    }
};

std::string label_of(const std::vector<std::string> &args) {
    std::string label;
    for (const std::string &a : args) label += "'" + a + "' ";
    return label;
}

void expect_string(const char *actual, const char *expected, const std::string &what, const std::string &label) {
    if (!expected) {
        EXPECT_EQ(actual, nullptr) << what << " of " << label;
        return;
    }
    ASSERT_NE(actual, nullptr) << what << " of " << label;
    EXPECT_STREQ(actual, expected) << what << " of " << label;
}

// The single-dash options as they have always been read.
TEST(CommandLine, SingleDashOptionsFollowTheLongStandingRules) {
    struct options_case {
        std::vector<std::string> args;
        int debug_pause;
        int archive_to_stdout;
        int quiet_install;
        const char *package_path;  // null: not set
    };
    const options_case cases[] = {
        {{}, 0, 0, 0, nullptr},
        {{"-d", "-gz", "-quiet"}, 1, 1, 1, nullptr},
        // Parsing stops at the first argument that does not begin with "-".
        {{"-d", "-gz", "setup.cfg", "-quiet"}, 1, 1, 0, nullptr},
        {{"setup.cfg", "-program", "p"}, 0, 0, 0, nullptr},
        // Past that word "-program" is a word too and takes nothing.
        {{"-d", "setup.cfg", "-program", "-gz"}, 1, 0, 0, nullptr},
        // Exact, case-sensitive names; any other single-dash word, and "--"
        // alone, is skipped silently.
        {{"-dd", "-D", "-quietly", "-", "--", "-x", "-gz=1", "-target", "-list"}, 0, 0, 0, nullptr},
        {{"-dd", "-gz"}, 0, 1, 0, nullptr},
        {{"--", "-gz"}, 0, 1, 0, nullptr},
        {{"-program", "/tmp/pkg", "-gz"}, 0, 1, 0, "/tmp/pkg"},
        // The value is consumed even when it looks like an option.
        {{"-program", "-gz", "-d"}, 1, 0, 0, "-gz"},
        {{"-program", "--list"}, 0, 0, 0, "--list"},
        {{"-program", "--no-such-option"}, 0, 0, 0, "--no-such-option"},
        // As the last argument "-program" has no effect.
        {{"-d", "-program"}, 1, 0, 0, nullptr},
        // Given twice, the last path wins.
        {{"-program", "a", "-program", "b"}, 0, 0, 0, "b"},
        {{"-quiet", "-quiet"}, 0, 0, 1, nullptr},
        // A value that does not begin with "-" is still the value, not the end.
        {{"-program", "pkg", "-quiet"}, 0, 0, 1, "pkg"},
        // An empty value is a value (the open then fails with its message).
        {{"-program", ""}, 0, 0, 0, ""},
    };
    for (const options_case &c : cases) {
        const std::string label = label_of(c.args);
        argv_holder holder(c.args);
        command_line line = holder.parse();
        EXPECT_STREQ(line.usage_error, "") << label;
        EXPECT_EQ(line.action, ACTION_INSTALL) << label;
        EXPECT_EQ(line.debug_pause, c.debug_pause) << label;
        EXPECT_EQ(line.archive_to_stdout, c.archive_to_stdout) << label;
        EXPECT_EQ(line.quiet_install, c.quiet_install) << label;
        expect_string(line.package_path, c.package_path, "package path", label);
        EXPECT_EQ(line.target_dir, nullptr) << label;
    }
}

// The double-dash options, alone and mixed with the single-dash ones.
TEST(CommandLine, DoubleDashOptionsAreReadFromTheWholeLine) {
    struct line_case {
        std::vector<std::string> args;
        installer_action action;
        const char *action_value;  // null: none
        const char *target_dir;    // null: not set
        const char *package_path;  // null: not set
        int archive_to_stdout;
    };
    const line_case cases[] = {
        {{"--target", "/tmp/x/y"}, ACTION_INSTALL, nullptr, "/tmp/x/y", nullptr, 0},
        // The value is taken whatever it looks like.
        {{"--target", "-gz"}, ACTION_INSTALL, nullptr, "-gz", nullptr, 0},
        {{"--target", "--odd-dir"}, ACTION_INSTALL, nullptr, "--odd-dir", nullptr, 0},
        // The same value twice is one value.
        {{"--target", "a", "--target=a"}, ACTION_INSTALL, nullptr, "a", nullptr, 0},
        // "-gz" is not read past the first word, so it does not meet --target.
        {{"--target", "D", "setup.cfg", "-gz"}, ACTION_INSTALL, nullptr, "D", nullptr, 0},
        // --name=value, split at the first "=".
        {{"--target=/opt/app"}, ACTION_INSTALL, nullptr, "/opt/app", nullptr, 0},
        {{"--target=a=b", "-d"}, ACTION_INSTALL, nullptr, "a=b", nullptr, 0},
        {{"--extract=out"}, ACTION_EXTRACT, "out", nullptr, nullptr, 0},
        {{"-target", "x"}, ACTION_INSTALL, nullptr, nullptr, nullptr, 0},
        // An action anywhere replaces the installation, whatever else is given.
        {{"--target", "D", "--check"}, ACTION_CHECK, nullptr, "D", nullptr, 0},
        {{"--target", "D", "--list"}, ACTION_LIST, nullptr, "D", nullptr, 0},
        {{"--target", "D", "--help"}, ACTION_HELP, nullptr, "D", nullptr, 0},
        {{"--target", "D", "--version"}, ACTION_VERSION, nullptr, "D", nullptr, 0},
        {{"-program", "FILE", "--list"}, ACTION_LIST, nullptr, nullptr, "FILE", 0},
        {{"-program", "FILE", "--check"}, ACTION_CHECK, nullptr, nullptr, "FILE", 0},
        {{"--check", "-program", "FILE"}, ACTION_CHECK, nullptr, nullptr, "FILE", 0},
        {{"-gz", "--list"}, ACTION_LIST, nullptr, nullptr, nullptr, 1},
        // ... also after the first argument without a dash, where the
        // single-dash options are no longer read.
        {{"setup.cfg", "--check"}, ACTION_CHECK, nullptr, nullptr, nullptr, 0},
        {{"-d", "setup.cfg", "-gz", "--target", "D"}, ACTION_INSTALL, nullptr, "D", nullptr, 0},
        // The same action twice is still one action.
        {{"--list", "--list"}, ACTION_LIST, nullptr, nullptr, nullptr, 0},
        {{"--extract", "X", "--extract=X"}, ACTION_EXTRACT, "X", nullptr, nullptr, 0},
        {{"--extract=X", "X"}, ACTION_EXTRACT, "X", nullptr, nullptr, 0},
        // "--" names no option, on any line.
        {{"--list", "--"}, ACTION_LIST, nullptr, nullptr, nullptr, 0},
    };
    for (const line_case &c : cases) {
        const std::string label = label_of(c.args);
        argv_holder holder(c.args);
        command_line line = holder.parse();
        EXPECT_STREQ(line.usage_error, "") << label;
        EXPECT_EQ(line.action, c.action) << label;
        expect_string(line.action_value, c.action_value, "action value", label);
        expect_string(line.target_dir, c.target_dir, "target", label);
        expect_string(line.package_path, c.package_path, "package path", label);
        EXPECT_EQ(line.archive_to_stdout, c.archive_to_stdout) << label;
    }
}

TEST(CommandLine, MistakesInOurInterfaceAreUsageErrors) {
    struct error_case {
        std::vector<std::string> args;
        const char *error;
    };
    const error_case cases[] = {
        // An unknown double-dash word is refused wherever it stands, alone
        // or beside ours, before or after the first word without a dash.
        {{"--targte", "/opt/x"}, "unknown option --targte"},
        {{"--tagret=/opt/x"}, "unknown option --tagret"},
        {{"--gz"}, "unknown option --gz"},
        {{"-d", "--d"}, "unknown option --d"},
        {{"setup.cfg", "--gz"}, "unknown option --gz"},
        {{"-d", "setup.cfg", "-quiet", "--verbose=2"}, "unknown option --verbose"},
        {{"--=x"}, "unknown option --=x"},
        {{"---"}, "unknown option ---"},
        {{"--target", "D", "--quite"}, "unknown option --quite"},
        {{"--quite", "--target", "D"}, "unknown option --quite"},
        {{"--accept-licence", "--list"}, "unknown option --accept-licence"},
        {{"--check", "setup.cfg", "--verbose=2"}, "unknown option --verbose"},
        {{"--Target", "D", "--list"}, "unknown option --Target"},
        // Past the first word "-program" takes no value, so what follows it
        // is read as it stands.
        {{"setup.cfg", "-program", "--gz"}, "unknown option --gz"},
        // Values.
        {{"--target"}, "--target needs a value: --target DIR"},
        {{"-gz", "--target"}, "--target needs a value: --target DIR"},
        {{"--target="}, "--target needs a value: --target DIR"},
        {{"--target", ""}, "--target needs a value: --target DIR"},
        {{"--extract"}, "--extract needs a value: --extract DIR"},
        {{"--list=yes"}, "--list takes no value"},
        {{"--help="}, "--help takes no value"},
        // Contradictions.
        {{"--extract", "X", "--target", "D"}, "--extract and --target cannot be used together"},
        {{"--target", "D", "--extract", "X"}, "--extract and --target cannot be used together"},
        {{"--list", "--check"}, "--list and --check cannot be used together"},
        {{"--check", "--extract", "X"}, "--check and --extract cannot be used together"},
        {{"--help", "--version"}, "--help and --version cannot be used together"},
        {{"--extract=A", "--extract=B"}, "--extract is given twice, with A and B"},
        {{"--extract", "A", "--extract", "B"}, "--extract takes one DIR, not A and B"},
        {{"--target", "D1", "--target", "D2"}, "--target is given twice, with D1 and D2"},
        {{"--target=D1", "-gz", "--target", "D2"}, "--target is given twice, with D1 and D2"},
        {{"--target", "D", "-gz"}, "-gz and --target cannot be used together"},
        {{"-gz", "--target=D"}, "-gz and --target cannot be used together"},
        {{"-gz", "--target", "D", "--list"}, "-gz and --target cannot be used together"},
        // The first problem is the one reported.
        {{"--list=1", "--quite"}, "--list takes no value"},
    };
    for (const error_case &c : cases) {
        const std::string label = label_of(c.args);
        argv_holder holder(c.args);
        command_line line = holder.parse();
        EXPECT_STREQ(line.usage_error, c.error) << label;
    }
}

// Whole command lines of the actions, as the SYNOPSIS writes them and in
// the other orders a user may type: what is parsed, or the usage error. The
// DIR of --extract, --status and --uninstall is the line's word without a
// dash, so the options around it do not take it for their value.
TEST(CommandLine, ActionLinesTakeTheirDirFromTheWordOfTheLine) {
    struct action_case {
        std::vector<std::string> args;
        const char *implied;       // the left-behind uninstaller's own DIR, or null
        installer_action action;
        const char *action_value;  // null: none
        int json_output;
        int quiet_output;
        const char *package_path;  // null: not set
    };
    const action_case cases[] = {
        {{"--help"}, nullptr, ACTION_HELP, nullptr, 0, 0, nullptr},
        {{"--version"}, nullptr, ACTION_VERSION, nullptr, 0, 0, nullptr},
        {{"-program", "P", "--version"}, nullptr, ACTION_VERSION, nullptr, 0, 0, "P"},
        {{"--check", "--quiet"}, nullptr, ACTION_CHECK, nullptr, 0, 1, nullptr},
        {{"--list", "--json"}, nullptr, ACTION_LIST, nullptr, 1, 0, nullptr},
        {{"--json", "--list"}, nullptr, ACTION_LIST, nullptr, 1, 0, nullptr},
        // A word on a line that looks without a DIR is ignored, as it always was.
        {{"--list", "setup.cfg"}, nullptr, ACTION_LIST, nullptr, 0, 0, nullptr},
        {{"--extract", "X"}, nullptr, ACTION_EXTRACT, "X", 0, 0, nullptr},
        {{"--extract", "--quiet", "X"}, nullptr, ACTION_EXTRACT, "X", 0, 1, nullptr},
        {{"X", "--extract"}, nullptr, ACTION_EXTRACT, "X", 0, 0, nullptr},
        {{"-program", "P", "--extract", "X"}, nullptr, ACTION_EXTRACT, "X", 0, 0, "P"},
        {{"--status", "D"}, nullptr, ACTION_STATUS, "D", 0, 0, nullptr},
        {{"--status", "--json", "D"}, nullptr, ACTION_STATUS, "D", 1, 0, nullptr},
        {{"--status", "D", "--json"}, nullptr, ACTION_STATUS, "D", 1, 0, nullptr},
        {{"--json", "--status", "D"}, nullptr, ACTION_STATUS, "D", 1, 0, nullptr},
        {{"--status=D", "--json"}, nullptr, ACTION_STATUS, "D", 1, 0, nullptr},
        {{"--status=D", "D"}, nullptr, ACTION_STATUS, "D", 0, 0, nullptr},
        {{"--status", "-program", "P", "--json", "D"}, nullptr, ACTION_STATUS, "D", 1, 0, "P"},
        {{"--status=-odd"}, nullptr, ACTION_STATUS, "-odd", 0, 0, nullptr},
        {{"--uninstall", "--quiet", "D"}, nullptr, ACTION_UNINSTALL, "D", 0, 1, nullptr},
        {{"--uninstall", "D", "--quiet"}, nullptr, ACTION_UNINSTALL, "D", 0, 1, nullptr},
        {{"--quiet", "--uninstall", "D"}, nullptr, ACTION_UNINSTALL, "D", 0, 1, nullptr},
        // The left-behind uninstaller knows its DIR; one that is given wins.
        {{"--status"}, "/own", ACTION_STATUS, "/own", 0, 0, nullptr},
        {{"--status", "--json"}, "/own", ACTION_STATUS, "/own", 1, 0, nullptr},
        {{"--uninstall", "--quiet"}, "/own", ACTION_UNINSTALL, "/own", 0, 1, nullptr},
        {{"--status", "/other"}, "/own", ACTION_STATUS, "/other", 0, 0, nullptr},
    };
    struct refused_case {
        std::vector<std::string> args;
        const char *implied;
        const char *error;
    };
    const refused_case refused[] = {
        {{"--status"}, nullptr, "--status needs a value: --status DIR"},
        {{"--status", "--json"}, nullptr, "--status needs a value: --status DIR"},
        {{"--uninstall", "--quiet"}, nullptr, "--uninstall needs a value: --uninstall DIR"},
        {{"--uninstall", ""}, nullptr, "--uninstall needs a value: --uninstall DIR"},
        {{"--status="}, "/own", "--status needs a value: --status DIR"},
        {{"--extract"}, "/own", "--extract needs a value: --extract DIR"},
        {{"--status", "-odd"}, nullptr, "--status needs a value: --status DIR"},
        {{"--uninstall", "A", "B"}, nullptr, "--uninstall takes one DIR, not A and B"},
        {{"setup.cfg", "--status", "D"}, nullptr, "--status takes one DIR, not setup.cfg and D"},
        {{"--extract", "X", "Y", "Z"}, nullptr, "--extract takes one DIR, not X and Y"},
        {{"--status=A", "B"}, nullptr, "--status is given twice, with A and B"},
        {{"--uninstall", "--json", "D"}, nullptr, "--json goes with --list or --status"},
        {{"--status", "D", "--uninstall"}, nullptr, "--status and --uninstall cannot be used together"},
        {{"--uninstall", "--check", "D"}, nullptr, "--uninstall and --check cannot be used together"},
        {{"--status", "--target", "T", "D"}, nullptr, "--status and --target cannot be used together"},
    };
    for (const action_case &c : cases) {
        const std::string label = label_of(c.args) + (c.implied ? std::string("implied ") + c.implied : "");
        argv_holder holder(c.args);
        std::string implied = c.implied ? c.implied : "";  // outlives the line, which points into it
        command_line line = holder.parse(c.implied ? implied.data() : nullptr);
        EXPECT_STREQ(line.usage_error, "") << label;
        EXPECT_EQ(line.action, c.action) << label;
        expect_string(line.action_value, c.action_value, "action value", label);
        EXPECT_EQ(line.json_output, c.json_output) << label;
        EXPECT_EQ(line.quiet_output, c.quiet_output) << label;
        expect_string(line.package_path, c.package_path, "package path", label);
        EXPECT_EQ(line.target_dir, nullptr) << label;
    }
    for (const refused_case &c : refused) {
        const std::string label = label_of(c.args) + (c.implied ? std::string("implied ") + c.implied : "");
        argv_holder holder(c.args);
        std::string implied = c.implied ? c.implied : "";
        EXPECT_STREQ(holder.parse(c.implied ? implied.data() : nullptr).usage_error, c.error) << label;
    }
}

TEST(CommandLine, HelpListsEveryOptionOfTheTable) {
    kvtest::TempDir dir;
    const std::string path = dir / "help.txt";
    FILE *out = std::fopen(path.c_str(), "w+");
    ASSERT_NE(out, nullptr);
    write_help(out, "./tool.run");
    std::fclose(out);
    const std::string help = kvtest::read_file(path);
    EXPECT_EQ(help.rfind("Usage: ./tool.run [OPTION]...\n", 0), 0u) << help;
    for (const option_spec &option : installer_options()) {
        std::string head = option.name;
        if (option.value_name) head += std::string(" ") + option.value_name;
        // At the start of its line, after the indent, followed by its text.
        EXPECT_NE(help.find("\n  " + head + " "), std::string::npos) << head << "\n" << help;
        std::string first_line = option.help;
        first_line = first_line.substr(0, first_line.find('\n'));
        EXPECT_NE(help.find(head + " "), std::string::npos);
        EXPECT_NE(help.find(first_line), std::string::npos) << head;
    }
    // Continuation lines stay in the text's column: no line is wider than 80.
    size_t start = 0;
    while (start < help.size()) {
        size_t end = help.find('\n', start);
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace
