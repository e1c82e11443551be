// The welcome text and the install-directory dialogue, run as a real process
// on packages built by kvpack, with the answers on standard input.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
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

// Feeds answers to the install-directory dialogue and compares the complete output, the exit
// status and the directories left behind. Expected output is put together from the prompt, the
// creation question and the verdict, in the order the program prints them. Answers are not echoed,
// which is why the pieces join without a line break of their own. Most targets lie in the scratch
// directory; the one test that uses the built-in default hides /usr/local behind a private mount
// first.
const std::string PROMPT_DEFAULT = "Directory where to install software [/usr/local/kelvo]: ";

// Starts with a newline because the prompt before it leaves its line open, and ends without one,
// so whatever the program prints next follows directly.
std::string creation_question(const std::string &dir) {
    return "\nThe install directory [" + dir + "] does not exist.\nDo you wish to create it [y/n] ? ";
}

// Packages are built by kvpack for each test. The helper below uses one fixed name, so a second
// call in the same test would replace the first package.
class Welcome : public ScratchTest {
  protected:

    // A package of one welcome record (plus any records given after it).
    std::string package_with_welcome(const std::string &text, std::vector<std::string> more = {}) {
        // The welcome text is record 1, and the options in more follow it in the given order.
        std::vector<std::string> records = {"--welcome", file("welcome.txt", text)};
        records.insert(records.end(), more.begin(), more.end());
        const std::string package = path("pkg.run");
        EXPECT_TRUE(build_package(package, records));
        return package;
    }

    // Fills in what the caller left open: the working directory and TEMP. The answers parameter
    // always sets the input, so stdin_text in the passed options has no effect.
    RunResult run(const std::string &package, std::optional<std::string> answers,
                  RunOptions options = {}) const {
        if (options.cwd.empty()) options.cwd = dir_.path();
        // Unlike an assignment, emplace keeps a TEMP that the caller has already set.
        options.set_env.emplace("TEMP", dir_.path());
        options.stdin_text = std::move(answers);
        return run_program(package, options);
    }

};

TEST_F(Welcome, TextIsWrappedAtColumn75ThenTheExistingDirectoryIsEntered) {
    // A long paragraph, CR LF lines and a word that starts a 1024-byte chunk.
    std::string paragraph;
    // Ten pairs of 13 characters and ten of 14, blanks included, make 270 characters.
    for (int i = 0; i < 20; ++i) paragraph += "lorem" + std::to_string(i) + " ipsum ";
    const std::string crlf = "first line\r\nsecond line\r\n";
    // Fills up with newlines so that the 70 characters of x's and blank end exactly at byte 1024:
    // 270 + 25 + 659 + 70.
    const std::string pad(1024 - paragraph.size() - crlf.size() - 70, '\n');
    const std::string boundary = std::string(69, 'x') + " " + std::string(20, 'y');  // y's start at byte 1024
    const std::string text = paragraph + crlf + pad + boundary;
    // Guards the arithmetic above. If the paragraph is changed so that the y's no longer begin a
    // chunk, the test stops here and not at a puzzling difference in the output.
    ASSERT_EQ(text[1023], ' ');
    ASSERT_EQ(text[1024], 'y');

    const std::string target = path("target");
    // The directory exists, so the dialogue asks only one question and a single line of input is
    // enough.
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    const std::string package = package_with_welcome(text);
    RunResult result = run(package, target + "\n");
    ASSERT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exit_status, 0) << result.describe();

    // Expected wrap of the paragraph: 7-character and 6-character words.
    std::string wrapped;
    int column = 0;
    for (int i = 0; i < 20; ++i) {
        // Repeats the wrap rule word by word. After lorem5 the column is 72 and "ipsum" would
        // reach 77, so it starts a new line; later breaks come before lorem11 and lorem16, and the
        // paragraph ends at column 56.
        for (const std::string &word : {"lorem" + std::to_string(i), std::string("ipsum")}) {
            if (column > 0 && column + static_cast<int>(word.size()) > 75) {
                wrapped += "\n";
                column = 0;
            }
            // The blank is written before it is known whether the next word fits, so a wrapped
            // line keeps its trailing blank.
            wrapped += word + " ";
            column += static_cast<int>(word.size()) + 1;
        }
    }
    // "first" starts a word after the paragraph's last blank.
    if (column + 5 > 75) wrapped += "\n";
    // The x's and the blank take 70 columns, and with 20 y's the line reaches 90. In one chunk the
    // y's would be wrapped; as the start of a new chunk they stay on the line.
    const std::string expected_text = wrapped + crlf + pad + boundary;  // the y's are never moved
    EXPECT_EQ(result.out, expected_text + PROMPT_DEFAULT + VERDICT_OK);
}

TEST_F(Welcome, MissingDirectoryAnswers) {
    struct Case {
        std::string answer;
        bool created;
    };
    // A leading blank turns " y" into a no, unlike at the license question. An empty line is also
    // a no, while an empty string here means that the input ends after the directory.
    const std::vector<Case> cases = {
        {"y\n", true}, {"Y\n", true}, {"yes\n", true}, {"", true},  // end of input counts as yes
        {"n\n", false}, {"\n", false}, {" y\n", false}, {"maybe\n", false},
    };
    const std::string package = package_with_welcome("Hello.\n");
    int n = 0;
    for (const Case &c : cases) {
        // Each case needs a name that does not exist yet, otherwise the creation question would
        // not be asked.
        const std::string target = path("new" + std::to_string(n++));
        RunResult result = run(package, target + "\n" + c.answer);
        ASSERT_TRUE(result.exited()) << result.describe();
        const std::string dialogue = "Hello.\n" + PROMPT_DEFAULT + creation_question(target);
        struct stat st;
        if (c.created) {
            EXPECT_EQ(result.exit_status, 0) << "answer '" << c.answer << "' " << result.describe();
            EXPECT_EQ(result.out, dialogue + VERDICT_OK);
            ASSERT_EQ(::stat(target.c_str(), &st), 0) << c.answer;
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0755u);
        } else {
            EXPECT_EQ(result.exit_status, 1) << "answer '" << c.answer << "' " << result.describe();
            // The message begins with a newline because the question has left its line open.
            EXPECT_EQ(result.out, dialogue + "\nInstallation aborted. Please try again.\n");
            EXPECT_NE(::stat(target.c_str(), &st), 0) << c.answer;
        }
    }
}

TEST_F(Welcome, TildeDollarAndRelativeAnswersAreExpanded) {
    // HOME points into the scratch directory, so the first two answers cannot create anything in
    // the real home directory.
    const std::string home = path("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    // With an empty welcome text the output starts directly with the prompt.
    const std::string package = package_with_welcome("");
    struct Case {
        std::string answer;
        std::string expected_dir;
    };
    // Expected paths are clean: trailing slashes, doubled slashes and "/." are gone, and so are
    // the quotation marks around the last answer.
    const std::vector<Case> cases = {
        {"~/via-tilde/", home + "/via-tilde"},
        {"$HOME/via-dollar", home + "/via-dollar"},
        {"relative//dir/.", path("relative/dir")},
        {"\"" + path("quoted") + "\"", path("quoted")},
    };
    // Only the last level is created by the dialogue, so the parent of "relative/dir" has to be
    // there.
    ASSERT_EQ(::mkdir(path("relative").c_str(), 0755), 0);
    for (const Case &c : cases) {
        RunOptions options;
        options.set_env["HOME"] = home;
        RunResult result = run(package, c.answer + "\ny\n", options);
        ASSERT_TRUE(result.exited()) << result.describe();
        EXPECT_EQ(result.exit_status, 0) << c.answer << result.describe();
        // The question shows the expanded path and not the answer as typed, so the user sees what
        // is about to be created.
        EXPECT_EQ(result.out, PROMPT_DEFAULT + creation_question(c.expected_dir) + VERDICT_OK) << c.answer;
        EXPECT_TRUE(fs::is_directory(c.expected_dir)) << c.answer;
    }
}

TEST_F(Welcome, MissingParentCannotBeCreated) {
    const std::string package = package_with_welcome("");
    // Three levels are missing, and the consent to create covers only the last. With --target,
    // missing parents are made instead.
    const std::string target = path("no/such/parent");
    RunResult result = run(package, target + "\ny\n");
    ASSERT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, PROMPT_DEFAULT + creation_question(target) +
                              "Error: Failed to create the install directory.\n       " + target + "\n");
    EXPECT_NE(result.err.find("Create failed: No such file or directory\n"), std::string::npos) << result.err;
    // Checks the topmost missing level, so a partly created path would be noticed.
    EXPECT_FALSE(fs::exists(path("no")));
}

TEST_F(Welcome, RegularFileAsTargetCannotBeEntered) {
    const std::string target = file("plain-file", "x");
    const std::string package = package_with_welcome("");
    RunResult result = run(package, target + "\n");
    ASSERT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exit_status, 1);
    // No creation question: the name exists.
    EXPECT_EQ(result.out, PROMPT_DEFAULT + "Error: Cannot switch to the install directory.\n       " + target + "\n");
    // The reason is the system's text for entering something that is not a directory. It follows
    // "Create failed:" here too, although no creation was tried.
    EXPECT_NE(result.err.find("Create failed: Not a directory\n"), std::string::npos) << result.err;
}

TEST_F(Welcome, BodyCutShortEndsTheInstallation) {
    const std::string package = package_with_welcome("short text");
    PackageLayout layout = read_package_layout(package);
    ASSERT_EQ(layout.records.size(), 1u);
    // Overwrites the first four bytes of the record's head with 5000, so the record claims far
    // more than the 10 bytes its body has.
    patch_file(package, layout.records[0].head_offset, be32(5000));
    // The checksum is made to fit the changed bytes. Otherwise the run would stop at the package
    // check and never reach the short body.
    update_package_crc(package);
    RunResult result = run(package, "\n");
    ASSERT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exit_status, 1);
    // Not even the part of the text that is present gets printed.
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Premature EOF detected\n"), std::string::npos) << result.err;
}

TEST_F(Welcome, ArchiveModeShowsNothingAndAsksNothing) {
    // Neither record is an archive, so with -gz nothing should reach standard output.
    const std::string package = package_with_welcome("Some welcome text.\n", {"--env", "A=1"});
    RunOptions options;
    options.args = {"-gz"};
    // If the dialogue did run, it would take this line as a relative directory name, and the end
    // of input would agree to create it. The last check looks for that directory.
    RunResult result = run(package, "answer-that-must-not-be-read\n", options);
    ASSERT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(path("answer-that-must-not-be-read")));
}

TEST_F(Welcome, LaterRelativeAnswerResolvesAgainstTheDirectoryEnteredBefore) {
    const std::string text = file("welcome.txt", "");
    const std::string package = path("two.run");
    ASSERT_TRUE(build_package(package, {"--welcome", text, "--welcome", text}));
    // Two questions for each of the two welcome records. The second name is relative to the
    // directory entered by the first, which gives first/second.
    RunResult result = run(package, "first\ny\nsecond\ny\n");
    ASSERT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    // The second prompt still offers the built-in default and not the directory just entered.
    EXPECT_EQ(result.out, PROMPT_DEFAULT + creation_question(path("first")) + PROMPT_DEFAULT +
                              creation_question(path("first/second")) + VERDICT_OK);
    EXPECT_TRUE(fs::is_directory(path("first/second")));
}

TEST_F(Welcome, CompletePackageInstallsIntoTheChosenDirectory) {
    const std::string tree = path("tree");
    fs::create_directories(tree + "/bin");
    file("tree/bin/tool", "#!/bin/sh\necho tool\n");
    ::chmod(path("tree/bin/tool").c_str(), 0755);
    file("tree/README", "read me\n");
    // Records the root, an environment value and the working directory in one line, so a single
    // comparison covers all three.
    const std::string script = file("setup.sh",
                                    "#!/bin/sh\n"
                                    "echo \"root=$INSTALL_ROOT edition=$EDITION pwd=$(pwd)\" > \"$INSTALL_ROOT/setup.log\"\n");
    const std::string package = path("full.run");
    // The environment records come before the script, which needs EDITION when it runs.
    ASSERT_TRUE(build_package(package, {"--env", "EDITION=gold", "--env", "CHANNEL=stable", "--welcome",
                                        file("welcome.txt", "Welcome!\n"), "--archive", tree, "--script",
                                        script}));
    const std::string target = path("chosen");
    RunResult result = run(package, target + "\ny\n");
    ASSERT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    // The last occurrence of the verdict must end exactly where the output ends, so nothing may be
    // printed after it.
    EXPECT_EQ(result.out.rfind(VERDICT_OK), result.out.size() - VERDICT_OK.size()) << result.out;
    EXPECT_EQ(read_file(target + "/README"), "read me\n");
    struct stat st;
    ASSERT_EQ(::stat((target + "/bin/tool").c_str(), &st), 0);
    // The execute permission set on the source file has to survive packing and unpacking.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(read_file(target + "/setup.log"),
              "root=" + target + " edition=gold pwd=" + target + "\n");
}

TEST_F(Welcome, InstallRootIsTheAnsweredPathNotTheResolvedOne) {
    // The answer goes through a symbolic link; scripts see the name as the
    // dialogue expanded it, not the directory the link resolves to.
    ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
    // The link's target already exists, so the program only has to enter it, and one line of input
    // is enough.
    fs::create_symlink(path("real"), path("link"));
    const std::string script = file("setup.sh", "#!/bin/sh\necho \"root=$INSTALL_ROOT\" > \"$INSTALL_ROOT/setup.log\"\n");
    const std::string package = package_with_welcome("", {"--script", script});
    RunResult result = run(package, path("link") + "\n");
    ASSERT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    // Read through the real directory to show that the install followed the link, while the
    // content still names the link.
    EXPECT_EQ(read_file(path("real/setup.log")), "root=" + path("link") + "\n");
}

// The default directory is only tried inside a private mount namespace with a
// scratch file system over /usr/local, so the machine itself is never touched.
TEST_F(Welcome, AnEmptyPackageDefaultLeavesTheBuiltInOne) {
    const std::string package = path("pkg.run");
    // A raw record can hold the variable with nothing after the equals sign. The dialogue must
    // then offer its built-in default and not an empty path.
    ASSERT_TRUE(build_package(package, {"--raw-record", "12", file("default.env", "KVINSTALL_DEFAULT_DIR="), "--welcome",
                                        file("welcome.txt", "Hello\n")}));
    // Answers with a relative directory, so the default is shown in the prompt but never used.
    RunResult result = run(package, "chosen\ny\n");
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_NE(result.out.find(PROMPT_DEFAULT), std::string::npos) << result.describe();
    EXPECT_TRUE(fs::is_directory(path("chosen")));
}

TEST_F(Welcome, EnterOrEndOfInputKeepsTheDefaultDirectory) {
    // Mounting needs root, and unshare supplies the private namespace. Elsewhere the test is
    // skipped, not failed.
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    RunOptions probe_options;
    // Tries the same mount on its own first, because some containers refuse it even to root.
    probe_options.args = {"-m", "--", "sh", "-c", "mount -t tmpfs kvtest /usr/local"};
    RunResult probe = run_program("/usr/bin/unshare", probe_options);
    if (!probe.exited() || probe.exit_status != 0) GTEST_SKIP() << "no private mount namespace here";

    const std::string package = package_with_welcome("");
    // The first case takes the default with an empty line and then meets the end of input at the
    // creation question, where that counts as yes. The second has no input for either question.
    for (const std::optional<std::string> &answer : {std::optional<std::string>("\n"), std::optional<std::string>()}) {
        RunOptions options;
        // The package path is passed as an argument and run as "$0", so it needs no quoting inside
        // the command. The parts are joined by &&, so "made" is printed only if the install
        // succeeded and the directory is there.
        options.args = {"-m", "--", "sh", "-c",
                        "mount -t tmpfs kvtest /usr/local && \"$0\" && test -d /usr/local/kelvo && echo made", package};
        RunResult result = run("/usr/bin/unshare", answer, options);
        ASSERT_TRUE(result.exited()) << result.describe();
        EXPECT_EQ(result.exit_status, 0) << result.describe();
        // Both rounds must ask for creation: each one has a new namespace with an empty
        // /usr/local, so the directory made in the first is gone in the second.
        EXPECT_EQ(result.out, PROMPT_DEFAULT + creation_question("/usr/local/kelvo") + VERDICT_OK + "made\n");
    }
}

}  // namespace
