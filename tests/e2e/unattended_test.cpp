// Unattended installs with the package's own "--target DIR", and the default
// directory a vendor chooses with kvpack's --default-dir.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;
namespace fs = std::filesystem;


// Installs packages without questions and checks that the result equals an install through the
// dialogue, both in output and in the tree left behind. Trees are compared as maps from relative
// name to kind, mode and content; the mode is read from the name itself, not from what a link
// points to, and is 0 when it cannot be read. The tests run the package in a scratch directory
// with its own TEMP, so temporary script files stay out of the compared trees. The
// default-directory test feeds answers instead, since that setting shows only in the dialogue.
mode_t mode_of(const std::string &path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Every name below root with its kind, mode and content.
std::map<std::string, std::string> snapshot(const std::string &root) {
    std::map<std::string, std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        // Names are relative to root, so the same tree installed in two places gives equal maps.
        // The root itself has no entry.
        std::string name = fs::relative(entry.path(), root).string();
        std::string mode = std::to_string(mode_of(entry.path().string()));
        // The mode appears in decimal: a file with mode 0755 and content "x" becomes "file 493 x".
        entries[name] = entry.is_directory() ? "dir " + mode : "file " + mode + " " + read_file(entry.path().string());
    }
    return entries;
}

class Unattended : public ScratchTest {
  protected:

    // An empty cwd means the scratch directory. Tests of relative targets pass another one, as the
    // target is resolved against it.
    RunResult run(const std::string &package, std::vector<std::string> args, std::optional<std::string> answers,
                  const std::string &cwd = "") const {
        RunOptions options;
        options.args = std::move(args);
        options.cwd = cwd.empty() ? dir_.path() : cwd;
        options.set_env["TEMP"] = path("tmp");
        options.stdin_text = std::move(answers);
        fs::create_directories(path("tmp"));
        return run_program(package, options);
    }

    // A package with every kind of record; the script records where it ran
    // relative to INSTALL_ROOT, so that installs into different places
    // leave the same files.
    std::string full_package() const {
        // The modes 0755 and 0600 differ, so a snapshot would show an install that gave its files
        // one common mode.
        file("tree/bin/tool", "#!/bin/sh\necho tool\n", 0755);
        file("tree/etc/private.conf", "secret\n", 0600);
        file("tree/README", "read me\n");
        // The log is written only when the script runs in INSTALL_ROOT. The last echo still ends
        // the script with 0 otherwise, so a wrong directory shows up as a missing setup.log and
        // not as a failed run.
        std::string script = file("setup.sh",
                                  "#!/bin/sh\n"
                                  "test \"$(pwd)\" = \"$INSTALL_ROOT\" && echo \"edition=$EDITION\" > setup.log\n"
                                  "echo set up\n");
        std::string pkg = path("full.run");
        EXPECT_TRUE(build_package(pkg, {"--env", "EDITION=gold", "--welcome", file("welcome.txt", "Welcome!\n"),
                                        "--archive", path("tree"), "--script", script}));
        return pkg;
    }

};

TEST_F(Unattended, TargetIntoANewNestedDirectoryInstallsWhatTheDialogueWould) {
    const std::string pkg = full_package();
    const std::string by_dialogue = path("dialogue");
    RunResult dialogue = run(pkg, {}, by_dialogue + "\ny\n");
    // Fatal, because this run supplies the output and the tree that the unattended one is measured
    // against.
    ASSERT_EQ(dialogue.exit_status, 0) << dialogue.describe();

    // Three levels are missing here. The dialogue creates only the last level, so this is
    // something just --target can do.
    const std::string target = path("new/nested/target");
    RunResult unattended = run(pkg, {"--target", target}, std::nullopt);
    ASSERT_EQ(unattended.exit_status, 0) << unattended.describe();
    // The welcome text is shown, no question asked; the rest is the same.
    const std::string questions = "Directory where to install software [/usr/local/kelvo]: \n"
                                  "The install directory [" + by_dialogue + "] does not exist.\n"
                                  "Do you wish to create it [y/n] ? ";
    // The questions must start right after the environment line and the welcome text, 13 + 9 = 22
    // characters in. Being fatal, the check also ensures that the text was found before it is
    // erased below.
    ASSERT_EQ(dialogue.out.find(questions), std::string("EDITION=gold\nWelcome!\n").size()) << dialogue.out;
    std::string expected_out = dialogue.out;
    expected_out.erase(expected_out.find(questions), questions.size());
    // Equality holds only as long as the remaining output does not name the install directory,
    // which differs between the two runs.
    EXPECT_EQ(unattended.out, expected_out);
    EXPECT_NE(unattended.out.find("set up\n" + VERDICT_OK), std::string::npos);

    EXPECT_EQ(snapshot(target), snapshot(by_dialogue));
    EXPECT_EQ(read_file(target + "/setup.log"), "edition=gold\n");
    // Each level that had to be made gets mode 0755, not just the last one.
    for (const std::string &made : {path("new"), path("new/nested"), target})
        EXPECT_EQ(mode_of(made), 0755u) << made;
}

TEST_F(Unattended, ARelativeTargetIsMadeAbsoluteAndAnExistingOneIsUsed) {
    // Writes to a relative name and records INSTALL_ROOT, so one file shows both where the script
    // ran and which path it was told.
    const std::string script = file("setup.sh", "#!/bin/sh\necho \"root=$INSTALL_ROOT\" > root.txt\n");
    const std::string text = file("welcome.txt", "Hi\n");
    const std::string pkg = path("pkg.run");
    // Two welcome records: the second one does not go one level deeper.
    ASSERT_TRUE(build_package(pkg, {"--welcome", text, "--welcome", text, "--script", script}));
    fs::create_directories(path("start/exists"));
    // The field absolute is the exact INSTALL_ROOT expected: "rel/dir/" loses its trailing slash.
    // In the last case the leading slash is cut off and the run starts in /, so joining the two
    // must give the original path back.
    struct target_case {
        std::string argument;
        std::string absolute;
        std::string start = "";  // the directory the installer starts in; empty: start/
    } cases[] = {
        {"rel/dir/", path("start/rel/dir")},
        {"exists", path("start/exists")},
        {path("abs"), path("abs")},
        // From the root directory the name gets one slash in front, not two.
        {path("from-root").substr(1), path("from-root"), "/"},
    };
    for (const target_case &c : cases) {
        RunResult result = run(pkg, {"--target", c.argument}, "answers that are never read\n",
                               c.start.empty() ? path("start") : c.start);
        EXPECT_EQ(result.exit_status, 0) << c.argument << result.describe();
        // The exact text shows the welcome twice and no question, although there was input that
        // could have answered one.
        EXPECT_EQ(result.out, "Hi\nHi\nExtract script to " + path("tmp") + "/kvinstall-temp.exe\n" + VERDICT_OK);
        EXPECT_EQ(read_file(c.absolute + "/root.txt"), "root=" + c.absolute + "\n") << c.argument;
    }
}

TEST_F(Unattended, ATargetThatCannotBeMadeOrIsMissingEndsTheRun) {
    const std::string pkg = path("pkg.run");
    ASSERT_TRUE(build_package(pkg, {"--welcome", file("welcome.txt", "Hi\n"), "--env", "A=1"}));
    // A regular file as the parent makes creating the directory impossible for root as well, which
    // a permission check would not.
    file("plain", "x");
    RunResult under_a_file = run(pkg, {"--target", path("plain/sub")}, std::nullopt);
    EXPECT_EQ(under_a_file.exit_status, 1) << under_a_file.describe();
    // The welcome text is missing from the output: the target is prepared before the first record
    // is carried out.
    EXPECT_EQ(under_a_file.out, "Error: Failed to create the install directory.\n       " + path("plain/sub") + "\n");
    EXPECT_NE(under_a_file.err.find("Create failed: "), std::string::npos) << under_a_file.err;

    // Without its value the option must not fall back to the questions.
    RunResult missing = run(pkg, {"--target"}, "\ny\n");
    // The input would accept the default directory if the questions were asked. Empty standard
    // output proves that they were not.
    EXPECT_EQ(missing.exit_status, 1) << missing.describe();
    EXPECT_EQ(missing.out, "");
    // The message starts with the name the package was run under.
    EXPECT_EQ(missing.err, pkg + ": --target needs a value: --target DIR (try --help)\n");
}

TEST_F(Unattended, TheVendorsDefaultDirectoryIsOfferedAndTakenOnEnter) {
    const std::string vendor_default = path("vendor/default");
    const std::string pkg = path("pkg.run");
    ASSERT_TRUE(build_package(pkg, {"--default-dir", vendor_default, "--welcome", file("welcome.txt", "Hi\n"),
                                    "--env", "A=1"}));
    // The setting travels as the first record.
    PackageLayout layout = read_package_layout(pkg);
    ASSERT_EQ(layout.records.at(0).type, 12);
    // Only the parent is made, because the dialogue creates a single level and the question should
    // still appear.
    fs::create_directories(path("vendor"));
    // The empty line takes the offered directory, the "y" agrees to create it.
    RunResult result = run(pkg, {}, "\ny\n");
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    // The setting prints its line like an ordinary environment record. The answers are not echoed,
    // so A=1 follows the last question on the same line.
    EXPECT_EQ(result.out, "KVINSTALL_DEFAULT_DIR=" + vendor_default + "\nHi\nDirectory where to install software [" +
                              vendor_default + "]: \nThe install directory [" + vendor_default +
                              "] does not exist.\nDo you wish to create it [y/n] ? A=1\n" + VERDICT_OK);
    EXPECT_TRUE(fs::is_directory(vendor_default));
}

// The demo package of examples/, installed with nothing on standard input.
TEST_F(Unattended, TheDemoPackageInstallsWithTargetAndNoInput) {
    // A path fixed when the test is compiled, so the example files are found from any working
    // directory.
    const std::string examples = KV_EXAMPLES_DIR;
    const std::string pkg = path("kelvo-demo.run");
    ASSERT_TRUE(build_package(pkg, {"--env", "KELVO_EDITION=demo", "--welcome", examples + "/demo/welcome.txt",
                                    "--archive", examples + "/demo/payload", "--script", examples + "/demo/setup.sh"}));
    const std::string target = path("x/y/z");
    RunOptions options;
    options.args = {"--target", target};
    options.set_env["TEMP"] = dir_.path();
    options.cwd = dir_.path();
    options.stdin_text = std::nullopt;  // like </dev/null
    RunResult result = run_program(pkg, options);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    // Compares only the end of the output, as the example's own lines come before the verdict.
    EXPECT_EQ(result.out.substr(result.out.size() - VERDICT_OK.size()), VERDICT_OK) << result.out;
    EXPECT_EQ(read_file(target + "/bin/kelvo-hello"), read_file(examples + "/demo/payload/bin/kelvo-hello"));
    // Written by the example's script, so it shows that both the target and the environment record
    // reached it.
    EXPECT_EQ(read_file(target + "/etc/installed-at"), "root=" + target + "\nedition=demo\n");
}

}  // namespace
