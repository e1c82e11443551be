#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/driver.hpp"

namespace {

using namespace kv::install;

struct options_case {
    std::vector<std::string> args;  // after argv[0]
    int debug_pause;
    int archive_to_stdout;
    int quiet_install;
    const char *package_path;  // null: not set
};

installer_settings parse(std::vector<std::string> args) {
    std::vector<char *> argv;
    static std::string name = "setup";
    argv.push_back(name.data());
    static std::vector<std::string> storage;  // keeps -program values alive
    storage = std::move(args);
    for (std::string &arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    installer_settings settings = {nullptr, -1, 0, nullptr, nullptr, 0, 0, 0, 0};
    parse_options(static_cast<int>(argv.size() - 1), argv.data(), &settings);
    return settings;
}

TEST(ParseOptions, FollowsTheCommandLineRules) {
    const options_case cases[] = {
        {{}, 0, 0, 0, nullptr},
        {{"-d", "-gz", "-quiet"}, 1, 1, 1, nullptr},
        // Parsing stops at the first argument that does not begin with "-".
        {{"-d", "-gz", "setup.cfg", "-quiet"}, 1, 1, 0, nullptr},
        // Exact, case-sensitive names; anything else is skipped silently.
        {{"-dd", "-D", "-quietly", "-", "--", "-x", "-gz=1", "--gz"}, 0, 0, 0, nullptr},
        {{"-dd", "-gz"}, 0, 1, 0, nullptr},
        {{"-program", "/tmp/pkg", "-gz"}, 0, 1, 0, "/tmp/pkg"},
        // The value is consumed even when it looks like an option.
        {{"-program", "-gz", "-d"}, 1, 0, 0, "-gz"},
        // As the last argument "-program" has no effect.
        {{"-d", "-program"}, 1, 0, 0, nullptr},
        // Given twice, the last path wins.
        {{"-program", "a", "-program", "b"}, 0, 0, 0, "b"},
        {{"-quiet", "-quiet"}, 0, 0, 1, nullptr},
        // A value that does not begin with "-" is still the value, not the end.
        {{"-program", "pkg", "-quiet"}, 0, 0, 1, "pkg"},
    };
    for (const options_case &c : cases) {
        std::string label;
        for (const std::string &a : c.args) label += "'" + a + "' ";
        installer_settings s = parse(c.args);
        EXPECT_EQ(s.debug_pause, c.debug_pause) << label;
        EXPECT_EQ(s.archive_to_stdout, c.archive_to_stdout) << label;
        EXPECT_EQ(s.quiet_install, c.quiet_install) << label;
        if (c.package_path) {
            ASSERT_NE(s.package_path, nullptr) << label;
            EXPECT_STREQ(s.package_path, c.package_path) << label;
        } else {
            EXPECT_EQ(s.package_path, nullptr) << label;
        }
    }
}

}  // namespace
