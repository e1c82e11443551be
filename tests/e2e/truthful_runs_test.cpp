// What automation relies on: an unattended run (--target) whose status tells
// the truth about setup programs and damaged packages, packages that ask for
// the same in interactive runs, license acceptance, and --quiet.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kvtest::e2e;
using kvtest::read_file;
namespace fs = std::filesystem;

// Builds small packages in a scratch directory, runs them as real processes, and compares exit
// status, output and error text with what was left on disk. Setup scripts write a script-ran mark
// into the install directory, so a check can tell a script that ran and failed from one that was
// never started. Damage is applied to a finished package, so it has to come after the build and
// before the run. Record numbers and types in the expectations follow from the order in which the
// package builders list their records; reordering a builder changes the expected messages too.
const std::string LICENSE_TEXT = "ACME LICENSE\nYou may use this tool.\n";
// Ends in a blank and has no newline, because the answer is typed on the same line. Most uses
// check that it is absent; the accepted answers in
// TheLicenseMustBeAcceptedBeforeAnythingIsInstalled need it present, so they fail if the wording
// here drifts from the program's.
const std::string LICENSE_QUESTION = "Do you accept the license? [yes/no] ";

// The builders derive file names from fixed strings or from the given name, so two packages in one
// test need different names, or the second replaces the first.
class TruthfulRuns : public ScratchTest {
  protected:
    // Runs a package from the scratch directory, so a relative path in an answer or an archive
    // unpacked in place lands there. A string in answers is what the process reads on standard
    // input; an empty optional gives it no input at all.
    RunResult run(const std::string &package, std::vector<std::string> args, std::optional<std::string> answers) const {
        RunOptions options;
        options.args = std::move(args);
        options.cwd = dir_.path();
        // Setup scripts are extracted below TEMP before they run. A directory of its own keeps
        // them out of the install targets and out of the machine's own temporary directory.
        options.set_env["TEMP"] = path("tmp");
        // Inherited settings would change the result: with the first variable set by the caller's
        // shell, even a package that does not ask for it could be judged by the strict rule.
        options.unset_env = {"KVINSTALL_SCRIPTS_MUST_SUCCEED", "PAGER"};
        options.stdin_text = std::move(answers);
        // Has to exist before the program starts. Calling run several times in one test is fine,
        // as an existing directory is no error here.
        fs::create_directories(path("tmp"));
        return run_program(package, options);
    }

    // Welcome, an archive, a setup script with the given body (it first
    // leaves a mark that it ran), then a second archive: a script that fails
    // does not keep the later records from being carried out.
    std::string script_package(const std::string &name, const std::string &script_body,
                               std::vector<std::string> extra = {}) const {
        // Written again with the same content on each call, so the packages of one test can share
        // these trees.
        file("first/one.txt", "one\n");
        file("second/two.txt", "two\n");
        // The mark comes before the given body, so a body that exits or kills the shell at once
        // still leaves it. It goes through INSTALL_ROOT and so ends up inside the install target.
        const std::string script = file(name + ".sh", "#!/bin/sh\necho ran > \"$INSTALL_ROOT/script-ran\"\n" + script_body);
        const std::string pkg = path(name + ".run");
        // Extra options go in front and can move the record numbers. Without them the welcome text
        // is record 1, the archive 2, the script 3 and the second archive 4; with one --env the
        // script becomes record 4.
        std::vector<std::string> records = std::move(extra);
        for (const std::string &arg : {std::string("--welcome"), file("welcome.txt", "Welcome!\n"),
                                       std::string("--archive"), path("first"), std::string("--script"), script,
                                       std::string("--archive"), path("second")})
            records.push_back(arg);
        // EXPECT and not ASSERT, because the fatal macros can only be used in functions returning
        // void. A failed build is recorded and the test goes on with the path.
        EXPECT_TRUE(build_package(pkg, records));
        return pkg;
    }

    // A package with a license, a welcome text, one archive and a script. The tree holds
    // licensed.txt where script_package has one.txt and two.txt, so tests that use both kinds must
    // look for different files.
    std::string licensed_package() const {
        file("tree/licensed.txt", "licensed\n");
        const std::string pkg = path("licensed.run");
        const std::string script = file("licensed.sh", "#!/bin/sh\necho ran > \"$INSTALL_ROOT/script-ran\"\n");
        EXPECT_TRUE(build_package(pkg, {"--welcome", file("welcome.txt", "Welcome!\n"), "--license",
                                        file("LICENSE", LICENSE_TEXT), "--archive", path("tree"), "--script",
                                        script}));
        return pkg;
    }

    // Flips one byte of the first archive's body without updating the CRC.
    static void damage(const std::string &package) {
        // Index 1 is the archive only when the welcome text is the one record before it, as in
        // script_package without extra options. With an added --env or --scripts-must-succeed,
        // index 1 would be the welcome text.
        const PackageRecord archive = read_package_layout(package).records.at(1);
        const std::string body = read_file(package).substr(archive.body_offset(), archive.length);
        // The changed byte lies in the middle of the body, so the record heads stay readable and
        // the length stays the same. XOR with 0x40 flips a single bit and therefore always changes
        // the byte, for instance 0x61 to 0x21.
        patch_file(package, archive.body_offset() + archive.length / 2,
                   std::string(1, static_cast<char>(body[archive.length / 2] ^ 0x40)));
    }
};

// A run with standard input, output and error on a terminal of its own,
// as a user at a terminal starts the package: the input is typed ahead, and
// what comes back is everything the terminal was given to show.
struct TerminalRun {
    std::string shown;  // as the terminal got it, line ends "\r\n"
    int exit_status = -1;
};

TerminalRun run_on_terminal(const std::string &package, const std::string &cwd,
                            const std::map<std::string, std::string> &set_env,
                            const std::vector<std::string> &unset_env, const std::string &typed) {
    TerminalRun run;
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        if (terminal >= 0) ::close(terminal);
        return run;
    }
    const std::string side = ::ptsname(terminal);
    // The environment is made before the fork: the child only calls what is
    // safe between fork and exec.
    std::map<std::string, std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const std::string &name : unset_env) environment.erase(name);
    for (const auto &[name, value] : set_env) environment[name] = value;
    std::vector<std::string> entries;
    for (const auto &[name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (std::string &entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = package;
    char *argv[] = {program.data(), nullptr};

    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();  // the terminal becomes the child's controlling terminal
        const int own = ::open(side.c_str(), O_RDWR);
        if (own < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        for (int fd : {0, 1, 2}) ::dup2(own, fd);
        ::close(own);
        ::close(terminal);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        ::close(terminal);
        return run;
    }
    // Typed ahead: the terminal keeps it until the program reads it.
    EXPECT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // The terminal's reads fail once no process has it open any more.
    bool ended = false;
    for (int waited_ms = 0; !ended && waited_ms < 60000;) {
        struct pollfd ready = {terminal, POLLIN, 0};
        if (::poll(&ready, 1, 100) == 0) {
            waited_ms += 100;
            continue;
        }
        char chunk[4096];
        const ssize_t count = ::read(terminal, chunk, sizeof chunk);
        if (count > 0) run.shown.append(chunk, static_cast<size_t>(count));
        else ended = true;
    }
    ::close(terminal);
    EXPECT_TRUE(ended) << "the run outlived its time limit";
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    return run;
}

std::string without_carriage_returns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// Returns the last line with its newline, ready to compare with the verdict constants. Text of a
// single line comes back whole.
std::string last_line(const std::string &text) {
    if (text.empty()) return "";
    // Starting two from the end steps over the final newline. For "a\nb\n" the search starts at
    // index 2, finds the newline at index 1, and the result is "b\n".
    size_t start = text.rfind('\n', text.size() - 2);
    return start == std::string::npos ? text : text.substr(start + 1);
}

// One table covers three endings: status 0, FAILED_STATUS after the records were carried out but a
// script failed, and 1 when the run stopped before installing anything.
TEST_F(TruthfulRuns, UnattendedRunsEndWithAStatusThatTellsTheTruth) {
    struct unattended_case {
        std::string label;
        std::string package;
        std::vector<std::string> extra_args;
        std::string verdict;   // the last line of standard output; empty: none
        int status;
        bool files;            // the archives are installed
        bool script_ran;
        std::string err_line;  // a line standard error must hold; empty: no line of ours
    };
    const std::string exits_0 = script_package("exit0", "exit 0\n");
    const std::string exits_3 = script_package("exit3", "exit 3\n");
    // The shell kills itself, so the installer sees a death by signal and no exit status. SIGKILL
    // cannot be caught, which makes the outcome certain.
    const std::string killed = script_package("killed", "kill -KILL $$\n");
    const std::string damaged = script_package("damaged", "exit 0\n");
    // The script in this package exits with 0, so the damage is the only thing that can make its
    // run fail.
    damage(damaged);
    const std::string licensed = licensed_package();
    // The script is record 3 because a welcome text and an archive precede it. The CRC message is
    // given without a newline, so only its beginning is pinned, while the other messages must end
    // where shown.
    const std::vector<unattended_case> cases = {
        {"script exits 0", exits_0, {}, VERDICT_OK, 0, true, true, ""},
        {"script exits 3", exits_3, {}, VERDICT_FAILED, FAILED_STATUS, true, true,
         "kvinstall: record 3 (setup script) exited with status 3\n"},
        {"script is killed", killed, {}, VERDICT_FAILED, FAILED_STATUS, true, true,
         "kvinstall: record 3 (setup script) was killed by signal 9 (Killed)\n"},
        {"CRC fails, a line on stdin", damaged, {}, "", 1, false, false,
         "kvinstall: the package is damaged; nothing was installed"},
        {"licensed, not accepted", licensed, {}, "", 1, false, false,
         "kvinstall: this package has a license; an unattended run must accept it with --accept-license; "
         "nothing was installed\n"},
        {"licensed, --accept-license", licensed, {"--accept-license"}, VERDICT_OK, 0, true, true, ""},
    };
    for (const unattended_case &c : cases) {
        // The index comes from the address of c, which works only because c is a reference into
        // the vector. Each case gets a directory of its own; the licensed package runs twice, into
        // target-4 and target-5, and the first of these must stay missing.
        const std::string target = path("target-" + std::to_string(&c - cases.data()));
        std::vector<std::string> args = {"--target", target};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        // A line on standard input that an interactive run would take as Enter.
        const RunResult result = run(c.package, args, "\n");
        // Fatal, because the exit status means something only when the process ended by itself and
        // not by a signal.
        ASSERT_TRUE(result.exited()) << c.label << result.describe();
        EXPECT_EQ(result.exit_status, c.status) << c.label << result.describe();
        // A case without a verdict compares two empty strings here. The block below does the real
        // check for it, searching the whole output for either verdict.
        EXPECT_EQ(c.verdict.empty() ? "" : last_line(result.out), c.verdict) << c.label << result.describe();
        if (c.verdict.empty()) {
            EXPECT_EQ(result.out.find(VERDICT_OK), std::string::npos) << c.label;
            EXPECT_EQ(result.out.find(VERDICT_FAILED), std::string::npos) << c.label;
        }
        // Selects which file proves that the archive was unpacked, since the two kinds of package
        // hold different trees.
        const bool licensed_package = c.package == licensed;
        EXPECT_EQ(fs::exists(target + (licensed_package ? "/licensed.txt" : "/one.txt")), c.files) << c.label;
        if (!licensed_package) {
            // This file comes from the archive behind the script, so its presence after "exit 3"
            // or a kill shows that the later records were still carried out.
            EXPECT_EQ(fs::exists(target + "/two.txt"), c.files) << c.label;
        }
        EXPECT_EQ(fs::exists(target + "/script-ran"), c.script_ran) << c.label;
        // Stopped runs make nothing, not even the target directory.
        if (c.status == 1) {
            EXPECT_FALSE(fs::exists(target)) << c.label;
        }
        if (c.err_line.empty()) {
            // The search is case-sensitive: it catches messages starting with the lower-case
            // program name but not a banner starting "KVINSTALL v".
            EXPECT_EQ(result.err.find("kvinstall: "), std::string::npos) << c.label << result.err;
        } else {
            EXPECT_NE(result.err.find(c.err_line), std::string::npos) << c.label << result.describe();
        }
        // Nothing waits for an answer.
        EXPECT_EQ(result.out.find("Press <Enter>"), std::string::npos) << c.label;
        EXPECT_EQ(result.err.find("Press <Enter>"), std::string::npos) << c.label;
        EXPECT_EQ(result.out.find(LICENSE_QUESTION), std::string::npos) << c.label;
    }
}

TEST_F(TruthfulRuns, AnEmbeddedProgramThatFailsFailsAnUnattendedRun) {
    // The program writes to a relative name, and the test reads the file from the target
    // directory, so this also checks the directory the program is started in.
    const std::string program = file("prog.sh", "#!/bin/sh\necho \"arg=$1\" > prog-ran\nexit 5\n", 0755);
    const std::string pkg = path("prog.run");
    ASSERT_TRUE(build_package(pkg, {"--welcome", file("welcome.txt", "Hi\n"), "--program", program}));
    // With one dash, -quiet is passed on and reaches the program as /quiet. It is a different
    // option from --quiet, which makes the installer itself say less.
    const RunResult result = run(pkg, {"--target", path("t"), "-quiet"}, std::nullopt);
    EXPECT_EQ(result.exit_status, FAILED_STATUS) << result.describe();
    EXPECT_EQ(last_line(result.out), VERDICT_FAILED);
    // Record 2, as only the welcome text stands before the program. A failing program is reported
    // like a failing script, under its own name.
    EXPECT_NE(result.err.find("kvinstall: record 2 (embedded program) exited with status 5\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(read_file(path("t/prog-ran")), "arg=/quiet\n");
}

// The specified interactive behaviour: a script's status is not the
// installation's, and Enter goes on past a failed check. A package built
// with --scripts-must-succeed asks for the unattended rule instead.
TEST_F(TruthfulRuns, InteractiveRunsJudgeScriptsOnlyWhenThePackageAsks) {
    // The first two packages differ only in the option, so a different outcome must come from it.
    // The third has the option and a script that succeeds, which shows that the option alone does
    // not fail a run.
    const std::string plain = script_package("plain", "exit 3\n");
    const std::string strict = script_package("strict", "exit 3\n", {"--scripts-must-succeed"});
    const std::string strict_ok = script_package("strict-ok", "exit 0\n", {"--scripts-must-succeed"});
    // The field reported says whether standard error must name the script's exit status. In the
    // plain package the same exit 3 passes without a word.
    struct interactive_case {
        std::string package;
        std::string verdict;
        int status;
        bool reported;
    } cases[] = {
        {plain, VERDICT_OK, 0, false},
        {strict, VERDICT_FAILED, FAILED_STATUS, true},
        {strict_ok, VERDICT_OK, 0, false},
    };
    for (const interactive_case &c : cases) {
        // Takes the directory name from the package name: plain.run installs into into-plain. Each
        // package so meets a missing directory and asks the second question.
        const std::string dir = path("into-" + fs::path(c.package).stem().string());
        // The first line answers the directory question, the second agrees to create the
        // directory.
        const RunResult result = run(c.package, {}, dir + "\ny\n");
        EXPECT_EQ(result.exit_status, c.status) << c.package << result.describe();
        EXPECT_EQ(last_line(result.out), c.verdict) << c.package;
        EXPECT_TRUE(fs::exists(dir + "/script-ran")) << c.package;
        EXPECT_TRUE(fs::exists(dir + "/two.txt")) << c.package;
        // Searched without the record number, which differs between the packages: the script is
        // record 3 in the plain one and record 4 in the strict ones.
        EXPECT_EQ(result.err.find("(setup script) exited with status 3\n") != std::string::npos,
                  c.reported)
            << c.package << result.err;
    }
    // The script is record 4: the package's own environment record comes
    // first, stored like --default-dir.
    const PackageLayout layout = read_package_layout(strict);
    // Fatal, so that the first record is not read from an empty list.
    ASSERT_FALSE(layout.records.empty());
    // The same type that --env produces, so the setting travels as an ordinary environment record.
    EXPECT_EQ(layout.records[0].type, 12);
    // The body is the bare assignment, with no newline and no terminating zero counted in its
    // length.
    EXPECT_EQ(read_file(strict).substr(layout.records[0].body_offset(), layout.records[0].length),
              "KVINSTALL_SCRIPTS_MUST_SUCCEED=1");

    // Enter still goes on past a failed check, with the failed verdict.
    const std::string damaged = script_package("damaged", "exit 0\n");
    damage(damaged);
    // Three answers: the empty line goes on past the failed check, then come the directory and the
    // consent to create it.
    const RunResult result = run(damaged, {}, "\n" + path("into-damaged") + "\ny\n");
    // The script exits with 0 and is not judged in this package, so the failed status does not
    // come from it.
    EXPECT_EQ(result.exit_status, FAILED_STATUS) << result.describe();
    EXPECT_NE(result.err.find("Press <Enter> to continue: "), std::string::npos);
    EXPECT_TRUE(fs::exists(path("into-damaged/script-ran")));
}

TEST_F(TruthfulRuns, QuietRunsKeepOnlyErrorsWarningsAndTheVerdict) {
    // The environment record would normally print its own line, EDITION=gold. Including one lets
    // the exact comparison below show that --quiet drops it.
    const std::string ok = script_package("quiet-ok", "echo from the script\n", {"--env", "EDITION=gold"});
    RunResult result = run(ok, {"--target", path("q1"), "--quiet"}, std::nullopt);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    // The script's own output is its own; of ours only the verdict is left.
    EXPECT_EQ(result.out, "from the script\n" + VERDICT_OK);
    // Nothing at all is left on standard error, the banner included.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(path("q1/two.txt")), "two\n");

    // An entry that cannot be installed is still reported, and so is a
    // failing script.
    const std::string failing = script_package("quiet-fail", "exit 3\n");
    // A non-empty directory takes the place of the file one.txt, so the archive entry cannot be
    // written over it. The target exists before the run, so nothing has to be created.
    fs::create_directories(path("q2/one.txt/occupied"));
    result = run(failing, {"--target", path("q2"), "--quiet"}, std::nullopt);
    EXPECT_EQ(result.exit_status, FAILED_STATUS) << result.describe();
    EXPECT_EQ(result.out.find("Extracting"), std::string::npos) << result.out;
    // The progress lines are gone, but the entry that could not be installed is still named on
    // standard output.
    EXPECT_NE(result.out.find("one.txt"), std::string::npos) << result.out;
    EXPECT_EQ(last_line(result.out), VERDICT_FAILED);
    EXPECT_EQ(result.err.find("KVINSTALL v"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("kvinstall: record 3 (setup script) exited with status 3\n"), std::string::npos);

    // Interactive and quiet: the questions and the welcome text they need stay.
    result = run(ok, {"--quiet"}, path("q3") + "\ny\n");
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    // The answers come from standard input and are not echoed, so their newlines are missing from
    // the output. That is why the script's line follows the second question directly.
    EXPECT_EQ(result.out, "Welcome!\nDirectory where to install software [/usr/local/kelvo]: \n"
                          "The install directory [" + path("q3") + "] does not exist.\n"
                          "Do you wish to create it [y/n] ? from the script\n" + VERDICT_OK);
    EXPECT_EQ(result.err, "");
}

TEST_F(TruthfulRuns, TheLicenseMustBeAcceptedBeforeAnythingIsInstalled) {
    const std::string pkg = licensed_package();
    // Blanks around the answer are ignored, but the word must match: "yess" is refused. End of
    // input refuses too, whereas the question about creating a directory takes it as yes.
    struct answer_case {
        std::optional<std::string> answers;
        bool accepted;
    } cases[] = {
        {"yes\n", true}, {"y\n", true}, {"  yes \n", true},
        {"no\n", false}, {"\n", false}, {"yess\n", false}, {"n\n", false}, {std::nullopt, false},
    };
    for (const answer_case &c : cases) {
        const std::string label = c.answers ? "answer \"" + *c.answers + "\"" : "end of input";
        const std::string dir = path("into-" + std::to_string(&c - cases));
        // Refused cases also get a directory and a "y" after their answer. If the refusal were
        // ignored, the install would find its answers and create the directory, which the last
        // check of the loop would notice.
        const std::string answers = c.answers ? *c.answers + dir + "\ny\n" : "";
        // Keeps end of input apart from an empty string, so the last case really runs without any
        // input.
        const RunResult result = run(pkg, {}, c.answers ? std::optional<std::string>(answers) : std::nullopt);
        // The text, then the question, before the welcome text.
        const size_t text_at = result.out.find(LICENSE_TEXT);
        EXPECT_NE(text_at, std::string::npos) << label << result.describe();
        EXPECT_LT(text_at, result.out.find(LICENSE_QUESTION)) << label;
        if (c.accepted) {
            EXPECT_EQ(result.exit_status, 0) << label << result.describe();
            EXPECT_LT(result.out.find(LICENSE_QUESTION), result.out.find("Welcome!")) << label;
            EXPECT_EQ(read_file(dir + "/licensed.txt"), "licensed\n") << label;
            EXPECT_TRUE(fs::exists(dir + "/script-ran")) << label;
        } else {
            // Status 1 and not FAILED_STATUS: the run stopped before its first record instead of
            // finishing with a failure.
            EXPECT_EQ(result.exit_status, 1) << label << result.describe();
            EXPECT_EQ(result.out.find("Welcome!"), std::string::npos) << label;
            EXPECT_NE(result.err.find("kvinstall: the license was not accepted; nothing was installed\n"),
                      std::string::npos)
                << label << result.err;
            EXPECT_FALSE(fs::exists(dir)) << label;
        }
    }
}

// kvpack puts license records first; one that stands later all the same is
// answered before the first record is carried out.
TEST_F(TruthfulRuns, ALicenseAfterTheArchiveIsStillAskedFirst) {
    file("tree/early.txt", "early\n");
    const std::string license = file("LICENSE", LICENSE_TEXT);
    const std::string listed_late = path("listed-late.run");
    // The license is listed last but expected first. The stored order becomes license,
    // environment, archive, which gives types 22 and 12 at indexes 0 and 1.
    ASSERT_TRUE(build_package(listed_late, {"--env", "A=1", "--archive", path("tree"), "--license", license}));
    const PackageLayout layout = read_package_layout(listed_late);
    ASSERT_EQ(layout.records.size(), 3u);
    EXPECT_EQ(layout.records[0].type, 22);
    EXPECT_EQ(layout.records[1].type, 12);

    const std::string pkg = path("late-license.run");
    // A raw record stays where it is listed, so here the license really stands behind the archive.
    // With --license it would be moved to the front.
    ASSERT_TRUE(build_package(pkg, {"--archive", path("tree"), "--raw-record", "22", license}));
    // The package has no welcome text and gets no --target, so its archive would unpack into the
    // current directory. An empty one makes a stray early.txt visible.
    fs::create_directories(path("here"));
    // Calls run_program directly because run fixes the working directory to the scratch directory.
    RunOptions options;
    options.cwd = path("here");
    options.stdin_text = "no\n";
    const RunResult result = run_program(pkg, options);
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_FALSE(fs::exists(path("here/early.txt")));
}

// Every license record is shown, in file order, before one question, also
// one that is the file's last record: it ends where the file ends, which is
// no premature end.
TEST_F(TruthfulRuns, EveryLicenseRecordIsShownBeforeOneQuestion) {
    file("tree/licensed.txt", "licensed\n");
    const std::string first = file("FIRST", "FIRST LICENSE\n"), second = file("SECOND", "SECOND LICENSE\n");
    const struct {
        const char *label;
        std::vector<std::string> records;
        std::string shown;
        bool license_last;  // a license record is the file's last record
    } cases[] = {
        {"two licenses first", {"--license", first, "--license", second, "--archive", path("tree")},
         "FIRST LICENSE\nSECOND LICENSE\n", false},
        {"the only license, the file's last record", {"--archive", path("tree"), "--raw-record", "22", first},
         "FIRST LICENSE\n", true},
        {"one first, one the file's last record",
         {"--license", first, "--archive", path("tree"), "--raw-record", "22", second},
         "FIRST LICENSE\nSECOND LICENSE\n", true},
    };
    for (const auto &c : cases) {
        const std::string name = "case-" + std::to_string(&c - cases);
        const std::string pkg = path(name + ".run");
        ASSERT_TRUE(build_package(pkg, c.records)) << c.label;
        EXPECT_EQ(read_package_layout(pkg).records.back().type == 22, c.license_last) << c.label;
        fs::create_directories(path(name));
        RunOptions options;
        options.cwd = path(name);
        options.unset_env = {"PAGER"};
        options.stdin_text = "yes\n";
        const RunResult result = run_program(pkg, options);
        EXPECT_EQ(result.exit_status, 0) << c.label << ": " << result.describe();
        EXPECT_NE(result.out.find("\nPlease read the following license.\n\n" + c.shown + LICENSE_QUESTION),
                  std::string::npos)
            << c.label << ": " << result.describe();
        EXPECT_EQ(result.out.find(LICENSE_QUESTION), result.out.rfind(LICENSE_QUESTION)) << c.label;
        EXPECT_EQ(result.err.find("Premature EOF"), std::string::npos) << c.label << result.err;
        EXPECT_EQ(read_file(path(name + "/licensed.txt")), "licensed\n") << c.label;
    }
}

// However the license reaches a terminal, its control characters come
// escaped as when it is written out: a pager such as more passes an escape
// sequence on to the terminal as it is.
TEST_F(TruthfulRuns, TheLicenseReachesATerminalEscapedThroughAPagerOrNot) {
    file("tree/licensed.txt", "licensed\n");
    const std::string text = "ACME LICENSE\n\033[2J\033]0;owned\a\tindented \\ line\n\302\233" "6n the end";
    const std::string pkg = path("escapes.run");
    ASSERT_TRUE(build_package(pkg, {"--license", file("LICENSE", text), "--archive", path("tree")}));

    // Written out, with no terminal: what every other way must show.
    const RunResult written = run(pkg, {}, "no\n");
    const std::string intro = "\nPlease read the following license.\n\n";
    const size_t from = written.out.find(intro);
    ASSERT_NE(from, std::string::npos) << written.describe();
    const size_t to = written.out.find(LICENSE_QUESTION, from);
    ASSERT_NE(to, std::string::npos) << written.describe();
    const std::string escaped = written.out.substr(from + intro.size(), to - from - intro.size());
    ASSERT_EQ(escaped.find_first_of("\033\a\233"), std::string::npos) << escaped;

    // A pager that keeps what it is given.
    const std::string capture = path("pager-got");
    const std::string pager_dir = path("pager-bin"), empty_dir = path("empty-bin");
    file("pager-bin/less", "#!/bin/sh\nexec cat > '" + capture + "'\n", 0755);
    fs::create_directories(empty_dir);
    const struct {
        const char *label;
        std::map<std::string, std::string> set_env;
        bool through_pager;
    } ways[] = {
        {"$PAGER", {{"PAGER", "cat > '" + capture + "'"}}, true},
        {"less found along PATH", {{"PATH", pager_dir + ":/usr/bin:/bin"}}, true},
        {"no pager: the installer pages it", {{"PATH", empty_dir}}, false},
    };
    for (const auto &way : ways) {
        fs::remove(capture);
        std::vector<std::string> unset = {"KVINSTALL_SCRIPTS_MUST_SUCCEED"};
        if (!way.set_env.count("PAGER")) unset.push_back("PAGER");
        std::map<std::string, std::string> env = way.set_env;
        env["TEMP"] = path("tmp");
        fs::create_directories(path("tmp"));
        const TerminalRun run = run_on_terminal(pkg, dir_.path(), env, unset, "no\n");
        const std::string shown = without_carriage_returns(run.shown);
        EXPECT_EQ(run.exit_status, 1) << way.label << "\n" << shown;
        EXPECT_NE(shown.find(LICENSE_QUESTION), std::string::npos) << way.label << "\n" << shown;
        EXPECT_NE(shown.find("the license was not accepted"), std::string::npos) << way.label << "\n" << shown;
        EXPECT_EQ(shown.find_first_of("\033\a\233"), std::string::npos) << way.label << "\n" << shown;
        if (way.through_pager) {
            EXPECT_EQ(read_file(capture), escaped) << way.label;
        } else {
            EXPECT_FALSE(fs::exists(capture)) << way.label;
            EXPECT_NE(shown.find(intro + escaped + LICENSE_QUESTION), std::string::npos) << way.label << "\n" << shown;
        }
    }
}

// -gz writes the archives for someone else to unpack: nobody is asked, so the
// license must be accepted on the command line.
TEST_F(TruthfulRuns, ArchivesToStandardOutputNeedTheLicenseAccepted) {
    const std::string pkg = licensed_package();
    RunResult refused = run(pkg, {"-gz"}, std::nullopt);
    EXPECT_EQ(refused.exit_status, 1) << refused.describe();
    // Standard output carries the archive in this mode, so a refused run must leave it empty,
    // without a question or a partial archive.
    EXPECT_EQ(refused.out, "");
    RunResult accepted = run(pkg, {"-gz", "--accept-license"}, std::nullopt);
    // Shows only standard error on failure, as standard output holds archive data here.
    EXPECT_EQ(accepted.exit_status, 0) << accepted.err;
    // Parsing would go wrong if the license or welcome text were mixed into the stream, so this
    // also checks that it holds only the archive.
    EXPECT_EQ(parse_tar(accepted.out).at(0).name, "licensed.txt");
}

TEST_F(TruthfulRuns, ListingsShowTheLicense) {
    const std::string pkg = licensed_package();
    const RunResult text = run_kvpack({"list", pkg});
    EXPECT_EQ(text.exit_status, 0) << text.describe();
    EXPECT_NE(text.out.find(" license "), std::string::npos) << text.out;
    // The listing prints each line of the text behind a bar, indented under its record.
    EXPECT_NE(text.out.find("       | ACME LICENSE\n       | You may use this tool.\n"), std::string::npos) << text.out;
    const RunResult verified = run_kvpack({"verify", pkg});
    EXPECT_EQ(verified.exit_status, 0) << verified.describe();

    // The package's own --list --json is kvpack's, byte for byte.
    const RunResult json = run_kvpack({"list", "--json", pkg});
    EXPECT_EQ(json.exit_status, 0) << json.describe();
    EXPECT_NE(json.out.find("\"type_name\": \"license\""), std::string::npos) << json.out;
    // The listing must hold a backslash followed by n where the text has a line break, hence the
    // doubled backslashes.
    EXPECT_NE(json.out.find("\"text\": \"ACME LICENSE\\nYou may use this tool.\\n\""), std::string::npos) << json.out;
    RunOptions options;
    options.args = {"--list", "--json"};
    // The package is started under the same path that kvpack was given, so a path shown in the
    // listing would be the same in both.
    options.argv0 = pkg;
    const RunResult own = run_program(pkg, options);
    EXPECT_EQ(own.exit_status, 0) << own.describe();
    EXPECT_EQ(own.out, json.out);
    RunOptions text_options;
    text_options.args = {"--list"};
    text_options.argv0 = pkg;
    // The plain listing must match kvpack's as exactly as the JSON one.
    EXPECT_EQ(run_program(pkg, text_options).out, text.out);
}

}  // namespace
