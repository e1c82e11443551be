// The installer's command line end to end: a real package run with the
// single-dash options, our double-dash ones and mixtures of both, checking
// status, output and, above all, that a line that asks only to look installs
// and runs nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kvtest::e2e;
using kvtest::read_file;
namespace fs = std::filesystem;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

class CommandLine : public ScratchTest {
  protected:
    void SetUp() override {
        fs::create_directories(path("tmp"));
        file("tree/bin/tool", "#!/bin/sh\necho tool\n", 0755);
        // The script and the program leave a line in one log outside every
        // directory a case may install into, wherever they run.
        file("setup.sh", "#!/bin/sh\necho script >> '" + path("ran.log") + "'\n");
        file("program.sh", "#!/bin/sh\necho \"program $*\" >> '" + path("ran.log") + "'\n");
        file("welcome.txt", "Welcome!\n");
        // A vendor default inside the scratch directory: a run that wrongly
        // installs with the end of input as its answer stays in here.
        ASSERT_TRUE(build_package(pkg_, {"--default-dir", path("default"), "--env", "A=1", "--welcome",
                                         path("welcome.txt"), "--archive", path("tree"), "--script",
                                         path("setup.sh"), "--program", path("program.sh")}));
        file("other-tree/share/other.txt", "other\n");
        ASSERT_TRUE(build_package(other_, {"--archive", path("other-tree")}));
    }

    RunResult run_in(const std::string &cwd, std::vector<std::string> args, std::optional<std::string> answers) {
        return run_from(pkg_, cwd, std::move(args), std::move(answers));
    }

    RunResult run_from(const std::string &program, const std::string &cwd, std::vector<std::string> args,
                       std::optional<std::string> answers = std::nullopt) {
        fs::create_directories(cwd);
        RunOptions options;
        options.args = std::move(args);
        options.cwd = cwd;
        options.set_env["TEMP"] = path("tmp");
        options.stdin_text = std::move(answers);
        return run_program(program, options);
    }

    // What the script and the program wrote, emptied for the next run.
    std::string take_ran_log() {
        std::string log = fs::exists(path("ran.log")) ? read_file(path("ran.log")) : "";
        fs::remove(path("ran.log"));
        return log;
    }

    const std::string pkg_ = path("pkg.run");
    const std::string other_ = path("other.run");
};

// Lines that only look, or that are wrong: nothing is installed or run.
TEST_F(CommandLine, LinesThatLookOrAreWrongInstallAndRunNothing) {
    struct look_case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out_has;  // empty: standard output is empty
        std::string err;                   // standard error, exactly
        std::set<std::string> made;        // what is in the working directory afterwards
    };
    const std::string usage_tail = " (try --help)\n";
    const look_case cases[] = {
        {{"--target", "D", "--check"}, 0, {pkg_ + ": intact\n"}, "", {}},
        {{"--target", "D", "--list"}, 0, {"bin/tool", "A=1"}, "", {}},
        {{"--target", "D", "--help"}, 0, {"Usage: " + pkg_, "--target DIR", "--extract DIR", "-program PATH"}, "", {}},
        {{"--target", "D", "--version"}, 0, {"KVINSTALL v1.007"}, "", {}},
        {{"--target=D", "--list"}, 0, {"bin/tool"}, "", {}},
        {{"--check", "--target", "D"}, 0, {"intact"}, "", {}},
        // After the first argument without a dash, where the single-dash
        // options are no longer read, an action still counts.
        {{"setup.cfg", "--check"}, 0, {"intact"}, "", {}},
        // -program names the package that is looked at.
        {{"-program", other_, "--list"}, 0, {"share/other.txt"}, "", {}},
        {{"-program", other_, "--check"}, 0, {other_ + ": intact\n"}, "", {}},
        {{"--extract", "X", "-gz", "-d"}, 0, {"bin/tool"}, "", {"X"}},
        {{"--extract=X"}, 0, {"bin/tool"}, "", {"X"}},
        // Usage errors.
        {{"--target", "D", "--extract", "X"}, 1, {}, pkg_ + ": --extract and --target cannot be used together" + usage_tail, {}},
        {{"--list", "--check"}, 1, {}, pkg_ + ": --list and --check cannot be used together" + usage_tail, {}},
        {{"--target", "D", "--quite"}, 1, {}, pkg_ + ": unknown option --quite" + usage_tail, {}},
        {{"--quite", "--target", "D"}, 1, {}, pkg_ + ": unknown option --quite" + usage_tail, {}},
        {{"--accept-licence", "--target", "D"}, 1, {}, pkg_ + ": unknown option --accept-licence" + usage_tail, {}},
        {{"--target"}, 1, {}, pkg_ + ": --target needs a value: --target DIR" + usage_tail, {}},
        {{"-gz", "--target="}, 1, {}, pkg_ + ": --target needs a value: --target DIR" + usage_tail, {}},
        {{"--extract"}, 1, {}, pkg_ + ": --extract needs a value: --extract DIR" + usage_tail, {}},
        {{"--check=yes"}, 1, {}, pkg_ + ": --check takes no value" + usage_tail, {}},
        // A mistyped double-dash option stops the run, alone or after the
        // first word, rather than install into the vendor's default.
        {{"--targte", "X"}, 1, {}, pkg_ + ": unknown option --targte" + usage_tail, {}},
        {{"--tagret=X"}, 1, {}, pkg_ + ": unknown option --tagret" + usage_tail, {}},
        {{"--gz"}, 1, {}, pkg_ + ": unknown option --gz" + usage_tail, {}},
        {{"-quiet", "setup.cfg", "--gz"}, 1, {}, pkg_ + ": unknown option --gz" + usage_tail, {}},
        // The word is named with its control characters escaped.
        {{"--targ\033[2Jte"}, 1, {}, pkg_ + ": unknown option --targ\\033[2Jte" + usage_tail, {}},
        // Lines that contradict themselves.
        {{"--target", "D1", "--target", "D2"}, 1, {}, pkg_ + ": --target is given twice, with D1 and D2" + usage_tail, {}},
        {{"--target", "D", "-gz"}, 1, {}, pkg_ + ": -gz and --target cannot be used together" + usage_tail, {}},
    };
    int n = 0;
    for (const look_case &c : cases) {
        const std::string cwd = path("case" + std::to_string(n++));
        const std::string label = ::testing::PrintToString(c.args);
        // Answers that would install, were they read.
        RunResult result = run_in(cwd, c.args, "D\ny\n");
        ASSERT_TRUE(result.exited()) << label << result.describe();
        EXPECT_EQ(result.exit_status, c.status) << label << result.describe();
        if (c.out_has.empty()) {
            EXPECT_EQ(result.out, "") << label;
        }
        for (const std::string &part : c.out_has) EXPECT_TRUE(contains(result.out, part)) << label << result.describe();
        EXPECT_FALSE(contains(result.out, VERDICT_OK)) << label;
        EXPECT_EQ(result.err, c.err) << label;
        EXPECT_EQ(names_in(cwd), c.made) << label;
        EXPECT_EQ(take_ran_log(), "") << label;
        EXPECT_FALSE(fs::exists(path("default"))) << label;
    }
}

// Lines that install: --name=value, and the single-dash rules of old,
// under which unknown single-dash words are skipped.
TEST_F(CommandLine, LinesThatInstallDoSoWhereTheyShould) {
    struct install_case {
        std::vector<std::string> args;
        std::string answers;
        std::string installed_in;  // relative to the working directory
        std::string ran;           // what the script and the program logged
    };
    const install_case cases[] = {
        {{"--target=D"}, "", "D", "script\nprogram \n"},
        {{"--target=D", "-quiet"}, "", "D", "script\nprogram /quiet\n"},
        {{"-quiet", "--target", "D"}, "", "D", "script\nprogram /quiet\n"},
        {{"--"}, "dialogue\ny\n", "dialogue", "script\nprogram \n"},
        {{"-x", "--", "-gz=1", "-quiet"}, "dialogue\ny\n", "dialogue", "script\nprogram /quiet\n"},
        {{"--target", "D", "--target=D"}, "", "D", "script\nprogram \n"},
        // A value is a value, whatever it looks like.
        {{"--target", "--odd-dir"}, "", "--odd-dir", "script\nprogram \n"},
        // Neither "-gz" nor "-quiet" is read after "setup.cfg".
        {{"setup.cfg", "-gz", "-quiet"}, "dialogue\ny\n", "dialogue", "script\nprogram \n"},
        // Our double-dash options are; "-gz" there does not meet --target.
        {{"setup.cfg", "-quiet", "--target", "D"}, "", "D", "script\nprogram \n"},
        {{"--target", "D", "setup.cfg", "-gz"}, "", "D", "script\nprogram \n"},
    };
    int n = 0;
    for (const install_case &c : cases) {
        const std::string cwd = path("install" + std::to_string(n++));
        const std::string label = ::testing::PrintToString(c.args);
        RunResult result = run_in(cwd, c.args, c.answers);
        EXPECT_EQ(result.exit_status, 0) << label << result.describe();
        EXPECT_TRUE(contains(result.out, VERDICT_OK)) << label << result.describe();
        EXPECT_EQ(read_file(cwd + "/" + c.installed_in + "/bin/tool"), "#!/bin/sh\necho tool\n") << label;
        EXPECT_EQ(take_ran_log(), c.ran) << label;
        EXPECT_FALSE(fs::exists(path("default"))) << label;
    }
}

// The receipt actions of a named package, written as the SYNOPSIS writes
// them and with their options on the other side of DIR, from the package and
// from the uninstaller it leaves.
TEST_F(CommandLine, ReceiptActionsTakeTheirDirWhereverTheOptionsStand) {
    const std::string named = path("named.run");
    ASSERT_TRUE(build_package(named, {"--name", "demo", "--version", "1.0", "--archive", path("tree")}));
    const std::string cwd = path("receipts");
    const std::string dir = cwd + "/D";
    ASSERT_EQ(run_from(named, cwd, {"--target", dir}).exit_status, 0);
    struct action_run {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string out_has;
        std::string err_has;  // "": standard error is empty
    };
    const std::string left_behind = dir + "/.kvinstall/uninstall-demo";
    const std::string intact = "\"state\": \"intact\"";
    const action_run runs[] = {
        {named, {"--status", "--json", dir}, 0, intact, ""},
        {named, {"--status", dir, "--json"}, 0, intact, ""},
        {named, {"--json", "--status", "D"}, 0, intact, ""},
        {left_behind, {"--status", "--json"}, 0, intact, ""},
        // Two directories: which one was meant is not guessed, nothing is removed.
        {named, {"--uninstall", dir, "D"}, 1, "", "--uninstall takes one DIR, not " + dir + " and D"},
        {left_behind, {"--uninstall", "--quiet", "D", "elsewhere"}, 1, "", "--uninstall takes one DIR, not D and elsewhere"},
        {named, {"--status", "--quiet", "D"}, 0, "Status: intact\n", ""},
        {named, {"--uninstall", "--quiet", "D"}, 0, "Uninstalling demo 1.0 from D\n", ""},
        {named, {"--status", "--json", "D"}, 3, "\"state\": \"not-installed\"", ""},
    };
    for (const action_run &r : runs) {
        const std::string label = ::testing::PrintToString(r.args);
        RunResult result = run_from(r.program, cwd, r.args);
        EXPECT_EQ(result.exit_status, r.status) << label << result.describe();
        EXPECT_TRUE(contains(result.out, r.out_has)) << label << result.describe();
        if (r.err_has.empty()) EXPECT_EQ(result.err, "") << label;
        else EXPECT_TRUE(contains(result.err, r.err_has)) << label << result.describe();
    }
    EXPECT_FALSE(fs::exists(dir + "/bin/tool"));
}

// --version names the package it looks at: -program's, not its own.
TEST_F(CommandLine, VersionNamesThePackageThatProgramNames) {
    const std::string named = path("named.run");
    ASSERT_TRUE(build_package(named, {"--name", "demo", "--version", "1.0", "--archive", path("tree")}));
    RunResult own = run_from(other_, path(""), {"--version"});
    EXPECT_EQ(own.exit_status, 0) << own.describe();
    EXPECT_FALSE(contains(own.out, "Package:")) << own.out;
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-program", named, "--version"},
                                                 std::vector<std::string>{"--version", "-program", named}}) {
        RunResult result = run_from(other_, path(""), args);
        EXPECT_EQ(result.exit_status, 0) << result.describe();
        EXPECT_TRUE(result.out.rfind("KVINSTALL v1.007", 0) == 0) << result.out;
        EXPECT_TRUE(contains(result.out, "\nPackage: demo 1.0\n")) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

// "-d -gz setup.cfg -quiet": -d and -gz count, the archive goes to standard
// output, nothing is installed and the script does not run (the embedded
// program does: -gz leaves it alone).
TEST_F(CommandLine, TheOldStopRuleStillHoldsForTheOldOptions) {
    const std::string cwd = path("gz");
    RunResult result = run_in(cwd, {"-d", "-gz", "setup.cfg", "-quiet"}, std::nullopt);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    std::vector<TarEntry> entries = parse_tar(result.out);
    bool has_tool = false;
    for (const TarEntry &entry : entries) has_tool = has_tool || entry.path() == "bin/tool";
    EXPECT_TRUE(has_tool) << result.describe();
    EXPECT_TRUE(names_in(cwd).empty());
    EXPECT_EQ(take_ran_log(), "program \n");
}

}  // namespace
