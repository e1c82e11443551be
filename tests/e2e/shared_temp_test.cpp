// Installers that share a temporary directory: each runs its own setup
// scripts and embedded programs, exactly once, whether they install into one
// directory (TEMP unset, so the temporary directory is the install directory)
// or into different ones with one TEMP.
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kvtest::e2e;
using kvtest::read_file;

constexpr int ROUNDS = 10;

class SharedTemp : public InstallScratchTest {
  protected:
    // A package named `name`: a file of its own, two setup scripts and an
    // embedded program, each of which appends one line naming itself and
    // where it ran to the log, then sleeps a little so that the other
    // installer's records overlap with it.
    std::string package(const std::string &name) const {
        file("tree-" + name + "/from-" + name, name + "\n");
        const std::string log_line = "echo \"" + name + " %s $INSTALL_ROOT $(pwd)\" >> \"$KV_E2E_LOG\"\nsleep 0.1\n";
        auto script = [&](const std::string &what) {
            std::string text = log_line;
            text.replace(text.find("%s"), 2, what);
            return file(name + "-" + what + ".sh", "#!/bin/sh\n" + text, 0755);
        };
        const std::string pkg = path(name + ".run");
        EXPECT_TRUE(build_package(pkg, {"--archive", path("tree-" + name), "--script", script("first"),
                                        "--program", script("program"), "--script", script("second")}));
        return pkg;
    }

    // The log lines a whole install of `name` into `root` writes, sorted.
    static std::vector<std::string> lines_of(const std::string &name, const std::string &root) {
        std::vector<std::string> lines;
        for (const char *what : {"first", "program", "second"})
            lines.push_back(name + " " + what + " " + root + " " + root);
        return lines;
    }

    static std::vector<std::string> sorted_lines(const std::string &text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // Names in `dir` that start with "kvinstall-": temporary files and
    // private directories left behind.
    static std::vector<std::string> leftovers(const std::string &dir) {
        std::vector<std::string> left;
        for (const auto &entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("kvinstall-", 0) == 0) left.push_back(name);
        }
        return left;
    }
};

TEST_F(SharedTemp, ConcurrentInstallsEachRunTheirOwnProgramsOnce) {
    const std::string p = package("P");
    const std::string q = package("Q");
    struct Case {
        const char *what;
        bool shared_temp;  // one TEMP and two install directories; else TEMP unset and one directory
    };
    const Case cases[] = {{"one install directory, TEMP unset", false}, {"one TEMP", true}};
    // Both installers start together; each one's output and status are kept.
    const std::string both =
        "\"$1\" --target \"$3\" > \"$5/p.out\" 2>&1 & p=$!\n"
        "\"$2\" --target \"$4\" > \"$5/q.out\" 2>&1 & q=$!\n"
        "wait $p; echo $? > \"$5/p.status\"; wait $q; echo $? > \"$5/q.status\"\n";
    for (const Case &c : cases) {
        for (int round = 0; round < ROUNDS; ++round) {
            const std::string where = std::string(c.what) + ", round " + std::to_string(round);
            const std::string base = path("round");
            fs::remove_all(base);
            fs::create_directories(base + "/tmp");
            const std::string p_root = base + (c.shared_temp ? "/p" : "/both");
            const std::string q_root = base + (c.shared_temp ? "/q" : "/both");
            RunOptions options;
            options.args = {"-c", both, "sh", p, q, p_root, q_root, base};
            options.set_env["KV_E2E_LOG"] = base + "/log";
            options.unset_env = {"TEMP", "TMP"};
            if (c.shared_temp) options.set_env["TEMP"] = base + "/tmp";
            RunResult shell = run_program("/bin/sh", options);
            ASSERT_EQ(shell.exit_status, 0) << where << ": " << shell.describe();

            for (const char *who : {"p", "q"}) {
                const std::string out = read_file(base + "/" + who + ".out");
                EXPECT_EQ(read_file(base + "/" + who + ".status"), "0\n") << where << ", " << who << ":\n" << out;
                EXPECT_NE(out.find(VERDICT_OK), std::string::npos) << where << ", " << who << ":\n" << out;
            }
            std::vector<std::string> expected = lines_of("P", p_root);
            for (const std::string &line : lines_of("Q", q_root)) expected.push_back(line);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(sorted_lines(read_file(base + "/log")), expected) << where;

            EXPECT_EQ(read_file(p_root + "/from-P"), "P\n") << where;
            EXPECT_EQ(read_file(q_root + "/from-Q"), "Q\n") << where;
            for (const std::string &dir : {base + "/tmp", p_root, q_root})
                EXPECT_EQ(leftovers(dir), std::vector<std::string>{}) << where << ": in " << dir;
            if (::testing::Test::HasFailure()) return;  // one round's report is enough
        }
    }
}

// A single install uses the fixed path, and holds the file locked while its
// program runs; a stale file nobody holds is replaced as before, and a file
// another process holds is left alone for a private directory.
TEST_F(SharedTemp, TheFixedPathIsUsedWhenFreeAndHeldWhileTheProgramRuns) {
    const std::string fixed = temp_dir() + "/kvinstall-temp.exe";
    const std::string script = file("script.sh",
                                    "#!/bin/sh\n"
                                    "flock -n \"$0\" true && echo \"$0 was not locked\" || echo \"$0 is locked\"\n");
    const std::string pkg = path("pkg.run");
    ASSERT_TRUE(build_package(pkg, {"--script", script}));

    enum Before { NOTHING, STALE_FILE, HELD_FILE };
    for (Before before : {NOTHING, STALE_FILE, HELD_FILE}) {
        fs::remove_all(temp_dir());
        fs::create_directories(temp_dir());
        int holder = -1;
        if (before != NOTHING) kvtest::write_file(fixed, "left behind\n");
        if (before == HELD_FILE) {
            holder = ::open(fixed.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        RunOptions options;
        options.cwd = install_dir();
        options.set_env["TEMP"] = temp_dir();
        RunResult result = run_program(pkg, options);
        if (holder >= 0) ::close(holder);
        EXPECT_EQ(result.exit_status, 0) << before << result.describe();
        if (before == HELD_FILE) {
            // The private file is ours alone: nobody needs to lock it.
            const std::regex expected("Extract script to (" + temp_dir() +
                                      "/kvinstall-[A-Za-z0-9]{6}/kvinstall-temp\\.exe)\n\\1 was not locked\n" +
                                      VERDICT_OK);
            EXPECT_TRUE(std::regex_match(result.out, expected)) << result.describe();
            EXPECT_EQ(read_file(fixed), "left behind\n") << "a held file is left alone";
            EXPECT_EQ(leftovers(temp_dir()), std::vector<std::string>{"kvinstall-temp.exe"});
        } else {
            EXPECT_EQ(result.out, "Extract script to " + fixed + "\n" + fixed + " is locked\n" + VERDICT_OK)
                << before;
            EXPECT_EQ(leftovers(temp_dir()), std::vector<std::string>{}) << before;
        }
    }
}

}  // namespace
