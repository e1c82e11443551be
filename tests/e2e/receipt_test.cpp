// Named packages: the receipt an installation leaves, upgrades that keep the
// administrator's changes, --status and --uninstall from the package and
// from the uninstaller left in DIR/.kvinstall/.
#include <fcntl.h>
#include <sodium/crypto_hash_sha256.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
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

// Runs built packages as separate processes against a scratch directory and checks what they
// print, how they exit and what they leave on disk. A typical test builds its packages, installs
// one into target(), changes a file, the receipt or an owner, runs a status, upgrade or uninstall,
// then compares names and contents with a snapshot taken before. State passes between steps only
// through files below path() and target(), so build_versions has to come before a run of v1.run or
// v2.run. ReceiptTrust adds ownership changes and forged receipts to the same fixture and is
// skipped without root.
class Receipt : public LifecycleScratchTest {
  protected:
    // Gives the exit code alone; a test that needs the printed lines calls run itself. The tests
    // rely on 0 for this version installed and unchanged, 3 for nothing or another version
    // installed, 4 for listed files changed or missing, and 1 for a receipt that is refused.
    int status_of(const std::string &package) const { return run(package, {"--status", target()}).exit_status; }

    // v1: a configuration file, a program, a file v2 drops, a file v2 drops
    // that the administrator will change. v2: the first two with new content
    // and a new library.
    void build_versions() {
        file("v1/etc/app.conf", "conf 1\n");
        file("v1/bin/app", "app 1\n", 0755);
        file("v1/share/old/dropped.txt", "dropped\n");
        file("v1/bin/tool", "tool 1\n", 0755);
        file("v2/etc/app.conf", "conf 2\n");
        file("v2/bin/app", "app 2\n", 0755);
        file("v2/lib/libnew.so", "new\n");
        // The script logs to the parent of INSTALL_ROOT, which is path("undo.log"). The log
        // therefore outlives the uninstallation and never shows up in names_below(target()).
        const std::string undo = file("undo.sh", "#!/bin/sh\necho \"undone in $INSTALL_ROOT\" > \"$INSTALL_ROOT/../undo.log\"\n");
        // Both packages carry the same name, so v2.run is an upgrade of v1.run rather than a
        // neighbour in the same directory. ASSERT_TRUE returns without a value, which is why this
        // helper has to be void.
        ASSERT_TRUE(build_package(path("v1.run"), {"--name", "demo", "--version", "1.0", "--archive", path("v1"),
                                                   "--uninstall-script", undo}));
        ASSERT_TRUE(build_package(path("v2.run"), {"--name", "demo", "--version", "2.0", "--archive", path("v2"),
                                                   "--uninstall-script", undo}));
    }
};

TEST_F(Receipt, UpgradeThenUninstallLeavesExactlyTheAdministratorsChanges) {
    build_versions();
    const std::string v1 = path("v1.run"), v2 = path("v2.run");
    EXPECT_EQ(status_of(v1), 3);  // nothing installed

    RunResult first = run(v1, {"--target", target()});
    ASSERT_EQ(first.exit_status, 0) << first.describe();
    // The four are etc/app.conf, bin/app, share/old/dropped.txt and bin/tool, the whole tree of
    // v1.
    EXPECT_NE(first.out.find("Installed demo 1.0: 4 added, 0 replaced, 0 removed, 0 kept"), std::string::npos)
        << first.out;
    EXPECT_EQ(status_of(v1), 0);
    EXPECT_EQ(status_of(v2), 3);  // another version is installed

    // The two edits reach different branches of the upgrade. etc/app.conf is in v2 as well, so the
    // edit has to move aside to make room; bin/tool is not in v2, so nothing needs its place and
    // it stays under its own name.
    write_file(target() + "/etc/app.conf", "conf 1 edited by admin\n");
    write_file(target() + "/bin/tool", "tool edited\n");
    RunResult changed = run(v1, {"--status", target()});
    EXPECT_EQ(changed.exit_status, 4);
    EXPECT_NE(changed.out.find("Changed: etc/app.conf\n"), std::string::npos) << changed.out;

    RunResult upgrade = run(v2, {"--target", target()});
    ASSERT_EQ(upgrade.exit_status, 0) << upgrade.describe();
    EXPECT_NE(upgrade.out.find("Saved etc/app.conf as etc/app.conf.kvsave: changed since it was installed\n"),
              std::string::npos) << upgrade.out;
    EXPECT_NE(upgrade.out.find("Kept bin/tool: changed since it was installed\n"), std::string::npos);
    // Added is lib/libnew.so, replaced are etc/app.conf and bin/app, removed is
    // share/old/dropped.txt and kept is bin/tool. The configuration file still counts as replaced
    // although its edited content was saved first.
    EXPECT_NE(upgrade.out.find("Upgraded demo from 1.0 to 2.0: 1 added, 2 replaced, 1 removed, 1 kept"),
              std::string::npos) << upgrade.out;
    EXPECT_EQ(read_file(target() + "/etc/app.conf"), "conf 2\n");
    EXPECT_EQ(read_file(target() + "/etc/app.conf.kvsave"), "conf 1 edited by admin\n");
    EXPECT_FALSE(fs::exists(target() + "/share"));  // emptied directories of v1 are gone
    EXPECT_EQ(status_of(v2), 0);
    EXPECT_EQ(status_of(v1), 3);

    // A link out of the tree, planted where a listed file was: never followed.
    file("outside/victim", "keep me\n");
    fs::remove(target() + "/bin/app");
    fs::create_symlink(path("outside/victim"), target() + "/bin/app");
    // And a listed directory swapped for a link to one outside that holds a
    // file of the very content listed: still nothing outside is touched.
    file("outside/lib/libnew.so", "new\n");
    fs::remove_all(target() + "/lib");
    fs::create_directory_symlink(path("outside/lib"), target() + "/lib");

    // This second edit is made against version 2, so the uninstall has to compare with the receipt
    // the upgrade wrote. Against the receipt of 1.0 the v2 content would already have looked
    // changed.
    write_file(target() + "/etc/app.conf", "conf 2 edited by admin\n");

    // The program left in DIR gets no directory argument, so it has to find DIR by itself. It also
    // has to remove its own file, since the listing further down has no .kvinstall left.
    RunResult gone = run(target() + "/.kvinstall/uninstall-demo", {"--uninstall"});
    ASSERT_EQ(gone.exit_status, 0) << gone.describe();
    EXPECT_NE(gone.out.find("Kept bin/app: changed since it was installed\n"), std::string::npos) << gone.out;
    EXPECT_NE(gone.out.find("Kept etc/app.conf: changed since it was installed\n"), std::string::npos) << gone.out;
    EXPECT_EQ(read_file(target() + "/etc/app.conf"), "conf 2 edited by admin\n");
    EXPECT_EQ(read_file(path("outside/victim")), "keep me\n");
    EXPECT_EQ(read_file(path("undo.log")), "undone in " + target() + "\n");
    EXPECT_EQ(read_file(path("outside/lib/libnew.so")), "new\n");
    // The planted links belong to the test, not to the administrator, and are cleared so that the
    // listing below can be compared exactly. fs::remove takes away the link itself and leaves what
    // it points to.
    fs::remove(target() + "/bin/app");
    fs::remove(target() + "/lib");
    // bin/tool is here because the upgrade kept it as no longer part of the package, and
    // app.conf.kvsave because it is the administrator's saved copy. An uninstall that deleted
    // whole directories would lose both.
    EXPECT_EQ(names_below(target()),
              (std::set<std::string>{"bin", "bin/tool", "etc", "etc/app.conf", "etc/app.conf.kvsave"}));
    EXPECT_EQ(status_of(v2), 3);
}

TEST_F(Receipt, AnEditedOrMalformedReceiptIsRefusedAndNothingIsRemoved) {
    build_versions();
    ASSERT_EQ(run(path("v1.run"), {"--target", target()}).exit_status, 0);
    const std::string receipt = target() + "/.kvinstall/demo.receipt";
    const std::string good = read_file(receipt);
    // The snapshot holds names only, so a file overwritten in place would not show in it; that is
    // why the loop reads bin/app as well. One snapshot serves all variants, because a refused run
    // may change nothing.
    const std::set<std::string> before = names_below(target());
    struct variant {
        const char *what;
        std::string text;
    };
    // Both strings are 7 bytes long, so the receipt keeps its length and every later line its
    // offset. The new path would lead out of DIR if it were ever used.
    std::string edited = good;
    edited.replace(edited.find("bin/app"), 7, "../../x");
    // A well-formed edit only the checksum betrays.
    std::string version_edited = good;
    // The newlines on both sides tie the match to a whole line, 13 bytes in the old text and in
    // the new. The result still reads as a proper receipt, unlike the shortened, empty and foreign
    // texts below.
    version_edited.replace(version_edited.find("\nversion 1.0\n"), 13, "\nversion 2.0\n");
    const std::vector<variant> variants = {
        {"a path edited", edited},
        {"the version edited", version_edited},
        {"cut short", good.substr(0, good.size() / 2)},
        {"empty", ""},
        {"not a receipt", "hello\n"},
    };
    for (const variant &v : variants) {
        // Only the receipt is rewritten between variants and the package is not installed again,
        // so each variant starts from the tree the previous refusals left untouched.
        write_file(receipt, v.text);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"--uninstall", target()}, std::vector<std::string>{"--status", target()}}) {
            RunResult r = run(path("v1.run"), args);
            EXPECT_EQ(r.exit_status, 1) << v.what << "\n" << r.describe();
            EXPECT_NE(r.err.find("cannot be used"), std::string::npos) << v.what << "\n" << r.err;
        }
        // An upgrade reads the old receipt too, and has to refuse before it writes. Had it gone
        // ahead, lib/libnew.so would appear in the names and bin/app would read "app 2".
        RunResult upgrade = run(path("v2.run"), {"--target", target()});
        EXPECT_EQ(upgrade.exit_status, 1) << v.what << "\n" << upgrade.describe();
        EXPECT_EQ(names_below(target()), before) << v.what;
        EXPECT_EQ(read_file(target() + "/bin/app"), "app 1\n") << v.what;
    }
}

TEST_F(Receipt, AKilledUpgradeLeavesTheOldReceiptWhole) {
    build_versions();
    ASSERT_EQ(run(path("v1.run"), {"--target", target()}).exit_status, 0);
    const std::string receipt = target() + "/.kvinstall/demo.receipt";
    const std::string old = read_file(receipt);
    // The setup script kills the installer after the archive is unpacked,
    // before the receipt could be written.
    const std::string killer = file("kill.sh", "#!/bin/sh\nkill -KILL $PPID\n");
    // Version 3.0 carries the tree of v2, so its files differ from those the 1.0 receipt lists.
    // SIGKILL cannot be caught, so the installer gets no chance to tidy up or to finish the
    // receipt.
    ASSERT_TRUE(build_package(path("v3.run"), {"--name", "demo", "--version", "3.0", "--archive", path("v2"),
                                               "--script", killer}));
    RunResult killed = run(path("v3.run"), {"--target", target()});
    EXPECT_EQ(killed.term_signal, SIGKILL) << killed.describe();
    EXPECT_EQ(read_file(receipt), old);
    // Only the text is checked, not the exit code: files of the newer tree may already lie in DIR,
    // and then they count as changed. What has to hold is that the receipt still names 1.0.
    RunResult status = run(path("v1.run"), {"--status", target()});
    EXPECT_NE(status.out.find("demo 1.0 is installed"), std::string::npos) << status.describe();
}

TEST_F(Receipt, OddBytesInTheVersionAreEscapedAndJsonIsValid) {
    file("t/a", "a\n");
    // The byte e9 opens a three-byte sequence in UTF-8, and here the name ends right after it, so
    // the name is not valid UTF-8. Linux file names are plain bytes, so such a file can be packed
    // and installed.
    file("t/caf\xe9", "not UTF-8 in its name\n");
    ASSERT_TRUE(build_package(path("odd.run"), {"--name", "odd", "--version", "1.0\xe2\x80\x94rc \"q\" \\", "--archive",
                                                path("t")}));
    ASSERT_EQ(run(path("odd.run"), {"--target", target()}).exit_status, 0);
    RunResult json = run(path("odd.run"), {"--status", target(), "--json"});
    EXPECT_EQ(json.exit_status, 0) << json.describe();
    // As in kvpack list --json: UTF-8 as it is, quote and backslash escaped.
    EXPECT_NE(json.out.find("\"installed_version\": \"1.0\xe2\x80\x94rc \\\"q\\\" \\\\\""), std::string::npos)
        << json.out;
    // A changed file whose name is no UTF-8 still leaves a valid object, the
    // stray byte as \u00XX.
    write_file(target() + "/caf\xe9", "edited\n");
    RunResult changed = run(path("odd.run"), {"--status", target(), "--json"});
    EXPECT_EQ(changed.exit_status, 4) << changed.describe();
    try {
        const nlohmann::json object = nlohmann::json::parse(changed.out);
        EXPECT_EQ(object.at("changed").at(0).get<std::string>(), "caf\u00e9") << changed.out;
    } catch (const std::exception &error) {
        ADD_FAILURE() << error.what() << "\n" << changed.out;
    }
    // The name becomes part of file names such as demo.receipt and uninstall-demo, where a slash
    // would point into another directory. run_kvpack is called directly because the test needs the
    // exit code of a build that fails.
    RunResult refused = run_kvpack({"build", "-o", path("bad.run"), "--name", "a/b", "--version", "1", "--archive",
                                    path("t")});
    EXPECT_EQ(refused.exit_status, 1) << refused.describe();
    // The version is printed to the terminal, and this one holds an escape byte. Quotes,
    // backslashes and non-ASCII text were accepted above; control characters are refused at build
    // time.
    RunResult control = run_kvpack({"build", "-o", path("bad.run"), "--name", "a", "--version", "1\x1b[2J",
                                    "--archive", path("t")});
    EXPECT_EQ(control.exit_status, 1) << control.describe();
}

TEST_F(Receipt, PackagesWithoutANameLeaveNoReceipt) {
    file("t/a", "a\n");
    ASSERT_TRUE(build_package(path("plain.run"), {"--archive", path("t")}));
    ASSERT_EQ(run(path("plain.run"), {"--target", target()}).exit_status, 0);
    // The single entry also shows that no .kvinstall directory was made. Without a name there is
    // nothing to look up, so --status below exits with 1 and not with the 3 of a named package
    // that is not installed.
    EXPECT_EQ(names_below(target()), (std::set<std::string>{"a"}));
    EXPECT_EQ(run(path("plain.run"), {"--status", target()}).exit_status, 1);
}

TEST_F(Receipt, PackageNamesAreBoundedSoThatEveryFileMadeFromThemFits) {
    file("t/bin/app", "app\n", 0755);
    // 128 is the last length accepted and 129 the first refused. File names on Linux are commonly
    // limited to 255 bytes: "uninstall-" and the longest name make 138, and a temporary such as
    // ".uninstall-NAME.tmp-" makes 144 before its suffix, so both fit.
    const std::string longest(128, 'n');
    RunResult refused = run_kvpack({"build", "-o", path("long.run"), "--name", longest + "n", "--version", "1",
                                    "--archive", path("t")});
    EXPECT_EQ(refused.exit_status, 1) << refused.describe();
    EXPECT_NE(refused.err.find("a name is 1 to 128 letters"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(path("long.run")));

    // The longest name goes through the whole lifecycle.
    ASSERT_TRUE(build_package(path("longest.run"), {"--name", longest, "--version", "1", "--archive", path("t"),
                                                    "--uninstall-script", file("undo.sh", "#!/bin/sh\n")}));
    RunResult install = run(path("longest.run"), {"--target", target()});
    ASSERT_EQ(install.exit_status, 0) << install.describe();
    EXPECT_EQ(status_of(path("longest.run")), 0);
    RunResult gone = run(target() + "/.kvinstall/uninstall-" + longest, {"--uninstall"});
    EXPECT_EQ(gone.exit_status, 0) << gone.describe();
    EXPECT_EQ(names_below(target()), std::set<std::string>{});

    // A package made some other way is refused before anything is installed.
    ASSERT_TRUE(build_package(path("made.run"), {"--env", "KVINSTALL_PACKAGE_NAME=" + longest + "n", "--env",
                                                 "KVINSTALL_PACKAGE_VERSION=1", "--archive", path("t")}));
    // Starting without DIR lets the empty listing at the end show that the refused run installed
    // nothing. The name was set through --env, past the check that --name gets in kvpack, so here
    // the installer has to find the length of 129 by itself.
    fs::remove_all(target());
    RunResult made = run(path("made.run"), {"--target", target()});
    EXPECT_EQ(made.exit_status, 1) << made.describe();
    EXPECT_NE(made.err.find("is not valid: a name is 1 to 128 letters"), std::string::npos) << made.err;
    EXPECT_EQ(names_below(target()), std::set<std::string>{});
}

// A pid no process has: a child's, once it has ended and been reaped.
pid_t ended_pid() {
    // The child leaves through _exit, so it neither runs the test program's exit handlers nor
    // flushes its buffers a second time. Until waitpid has reaped it, the ended child still holds
    // its pid and would look alive to a check by signal.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST_F(Receipt, AnUpgradeRemovesTheSecondNamesAKilledRunLeftAndNothingElse) {
    build_versions();
    ASSERT_EQ(run(path("v1.run"), {"--target", target()}).exit_status, 0);
    write_file(target() + "/etc/app.conf", "conf 1 edited by admin\n");
    // What a run killed while it saved the edit leaves: a second name of the
    // edited file. Beside it, names of the same form that must stay: one
    // that is a file's only name, and one a live installer is making.
    const std::string etc = target() + "/etc/";
    const pid_t dead = ended_pid();
    // A leftover may go only when two things hold: the pid in its name has ended, and the file has
    // another name. The first row meets both. The second has a dead pid but is the file's only
    // name, so removing it would lose the content. The third is a second name too, but carries the
    // pid of this running test.
    const struct {
        std::string name;
        bool only_name;
        bool stays;
    } leftovers[] = {
        {".kvinstall-link-" + std::to_string(dead) + "-0", false, false},
        {".kvinstall-link-" + std::to_string(dead) + "-1", true, true},
        {".kvinstall-link-" + std::to_string(::getpid()) + "-0", false, true},
    };
    for (const auto &l : leftovers) {
        // A plain write gives a file with one link. The hard links share the file of app.conf,
        // which then has three names: its own and those of the first and third rows.
        if (l.only_name) write_file(etc + l.name, "a file of its own\n");
        else fs::create_hard_link(etc + "app.conf", etc + l.name);
    }
    RunResult upgrade = run(path("v2.run"), {"--target", target()});
    ASSERT_EQ(upgrade.exit_status, 0) << upgrade.describe();
    for (const auto &l : leftovers) EXPECT_EQ(fs::exists(etc + l.name), l.stays) << l.name;
    // The edit survives although one more name of the same file was removed, because removing a
    // name leaves the content in place while another name remains.
    EXPECT_EQ(read_file(etc + "app.conf.kvsave"), "conf 1 edited by admin\n");
    EXPECT_EQ(read_file(etc + leftovers[1].name), "a file of its own\n");
}

TEST_F(Receipt, AnInterruptWhileTheReceiptIsWrittenLeavesNoTemporary) {
    file("t/bin/app", "app\n", 0755);
    ASSERT_TRUE(build_package(path("app.run"), {"--name", "app", "--version", "1", "--archive", path("t")}));
    const std::string receipts = target() + "/.kvinstall";
    fs::create_directories(path("capture"));
    // The uninstaller, a copy of the installer program, is the longest write
    // of the receipt step: the run is stopped the moment its temporary
    // appears, interrupted, and let go.
    const std::string prefix = ".uninstall-app.tmp-";
    // Catching the temporary is a race, so the test tries up to 20 times and ends early after
    // three catches. An attempt that misses still has its directory checked for leftovers.
    int caught = 0;
    for (int attempt = 0; attempt < 20 && caught < 3; ++attempt) {
        fs::remove_all(target());
        // A watch can be set only on a directory that exists, so the receipt directory is made
        // before the installer runs. Setting the watch before the fork means the creation cannot
        // slip by unseen.
        fs::create_directories(receipts);
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, receipts.c_str(), IN_CREATE), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            // Signals ignored by the parent stay ignored across exec. Restoring the defaults makes
            // sure the installer starts as from a plain shell and that the SIGTERM sent later can
            // reach it.
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
            const int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            // The strings have names so that their c_str() pointers are valid until execl replaces
            // the program. If execl returns, it has failed, and the child must leave at once with
            // 122 rather than go on as a second copy of the test.
            const std::string program = path("app.run"), dir = target();
            ::execl(program.c_str(), program.c_str(), "--target", dir.c_str(), static_cast<char *>(nullptr));
            ::_exit(122);
        }
        ASSERT_GT(child, 0);
        bool stopped = false;
        // The records are read in place through an inotify_event pointer, so the buffer needs the
        // alignment of that type.
        char events[4096] __attribute__((aligned(alignof(inotify_event))));
        // At most 600 waits of 100 ms, about a minute, so an installer that hangs cannot hold the
        // loop for ever.
        for (int round = 0; round < 600 && !stopped; ++round) {
            siginfo_t ended{};
            // WNOWAIT only looks and leaves the child to be reaped by the waitpid calls below.
            // With WNOHANG the call also returns 0 while the child still runs, and then si_pid
            // stays 0, which is why the structure is zeroed first.
            if (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                ended.si_pid != 0)
                break;
            pollfd ready{watch, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t got = ::read(watch, events, sizeof events);
            // One read may return several records of different sizes. Each is a fixed header
            // followed by len bytes of padded name, so the step has to add both.
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events + at);
                // rfind with position 0 can match only at the start, so it is a prefix test. The
                // name goes on after ".tmp-", and a record with len 0 carries no name to look at.
                if (event->len && std::string(event->name).rfind(prefix, 0) == 0) {
                    ::kill(child, SIGSTOP);
                    stopped = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        ::close(watch);
        int status = 0;
        if (stopped) {
            ::waitpid(child, &status, WUNTRACED);
            // WUNTRACED lets the wait above return once the child has stopped, so the directory is
            // listed while nothing in it moves. The installer may have finished with the temporary
            // between the event and the stop, hence the second look.
            bool temporary_there = false;
            for (const auto &entry : fs::directory_iterator(receipts))
                if (entry.path().filename().string().rfind(prefix, 0) == 0) temporary_there = true;
            // Only a stop with the temporary still present counts as a catch. SIGTERM is sent
            // while the process is stopped and stays pending, so on SIGCONT the process meets it
            // before it can carry on with the write.
            if (temporary_there) ++caught;
            ::kill(child, SIGTERM);
            ::kill(child, SIGCONT);
            if (temporary_there) {
                // This wait reaps the child, and the waitpid after the block then finds no child
                // and returns at once. That later call is for the attempts without a catch, where
                // the child may still be running.
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                // The process has to end by itself with 128 + 15 = 143. Plain death by SIGTERM
                // would make WIFEXITED false and would mean that no cleanup had run.
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << "status " << status;
            }
        }
        ::waitpid(child, &status, 0);
        for (const auto &entry : fs::directory_iterator(receipts))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
                << "left behind: " << entry.path();
    }
    // Without a single catch the checks for leftovers would pass without having tested the
    // interrupt, so that outcome counts as a failure.
    EXPECT_GT(caught, 0) << "the run was never stopped while the temporary was there";
}

// ---- Whom the lifecycle trusts ---------------------------------------------

// A uid no account on the test machine has: "another user", made with
// chown(2) alone.
constexpr uid_t OTHER_USER = 12345;

// lchown changes a link itself and not the file behind it. The gid of -1 leaves the group as it
// is, so only the owner differs afterwards.
void chown_to(const std::string &path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path << ": " << std::strerror(errno);
}

// Each byte becomes two lower-case digits, the high half first: 175 gives 175 >> 4 = 10, "a", and
// 175 & 15 = 15, "f", so "af". The 32 bytes of a SHA-256 digest make 64 characters.
std::string sha256_hex(const std::string &text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// A receipt as someone who may write it makes one: any edit, with its last
// line computed afresh.
std::string forged_receipt(const std::string &genuine, const std::string &from, const std::string &to) {
    // The checksum covers everything before the last "end ", including the newline of the line
    // above it, so the body has to be cut exactly there. If the text to replace is not found, the
    // body stays as it is and only the last line is computed again.
    std::string body = genuine.substr(0, genuine.rfind("end "));
    const size_t at = body.find(from);
    if (at != std::string::npos) body.replace(at, from.size(), to);
    return body + "end " + sha256_hex(body) + "\n";
}

// Changes owners and modes of an installed tree and checks which runs still go ahead. A forged
// receipt passes its checksum, so what has to stop a run here is who owns or may write the files,
// not their content.
class ReceiptTrust : public Receipt {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files of another user are made with chown";
    }

    // Where a script planted in DIR would leave its mark, outside DIR.
    std::string mark() const { return path("planted-script-ran"); }
    // The script does nothing but create a file, so the mere existence of mark() tells that it
    // ran, whatever the run printed or returned.
    std::string planted_script() const { return "#!/bin/sh\ntouch '" + mark() + "'\n"; }

    // What the co-user who owns DIR does: moves the receipt directory aside
    // and writes one of their own, whose receipt asks for an undo script, and
    // the script; the left-behind uninstaller is the genuine program, copied.
    void plant_receipt_directory(const std::string &name, uid_t owner) {
        const std::string receipts = target() + "/.kvinstall";
        // The genuine receipt has to be read before the rename below takes it away. The
        // uninstaller is copied back from the renamed directory afterwards.
        const std::string genuine = read_file(receipts + "/" + name + ".receipt");
        fs::rename(receipts, target() + "/.kvinstall-moved");
        fs::create_directory(receipts);
        write_file(receipts + "/" + name + ".receipt",
                   forged_receipt(genuine, "\nundo-script no\n", "\nundo-script yes\n"));
        write_file(receipts + "/" + name + ".undo", planted_script());
        ::chmod((receipts + "/" + name + ".undo").c_str(), 0755);
        fs::copy_file(target() + "/.kvinstall-moved/uninstall-" + name, receipts + "/uninstall-" + name);
        // Owners are changed last, once all the planted files exist, and the directory is
        // included. Files the test writes belong to root at first and would not stand for another
        // user's.
        for (const std::string &planted : {receipts, receipts + "/" + name + ".receipt", receipts + "/" + name + ".undo",
                                           receipts + "/uninstall-" + name})
            chown_to(planted, owner);
    }
};

TEST_F(ReceiptTrust, AReceiptPlantedByTheOwnerOfDirRunsNothingAsRoot) {
    file("v1/bin/app", "app 1\n", 0755);
    file("v2/bin/app", "app 2\n", 0755);
    ASSERT_TRUE(build_package(path("app.run"), {"--name", "app", "--version", "1", "--archive", path("v1")}));
    ASSERT_TRUE(build_package(path("app2.run"), {"--name", "app", "--version", "2", "--archive", path("v2")}));
    // The service user owns the install directory; root installs into it.
    fs::create_directory(target());
    chown_to(target(), OTHER_USER);
    // This first installation has to succeed although DIR belongs to another user. The refusals
    // are expected of the later runs, which find a receipt there.
    RunResult install = run(path("app.run"), {"--target", target()});
    ASSERT_EQ(install.exit_status, 0) << install.describe();
    plant_receipt_directory("app", OTHER_USER);
    const std::set<std::string> before = names_below(target());

    const std::string left_behind = target() + "/.kvinstall/uninstall-app";
    const struct {
        const char *what;
        std::string program;
        std::vector<std::string> args;
    } runs[] = {
        {"PKG --uninstall", path("app.run"), {"--uninstall", target()}},
        {"PKG --status", path("app.run"), {"--status", target()}},
        {"the left-behind uninstaller", left_behind, {"--uninstall"}},
        {"the left-behind --status", left_behind, {"--status"}},
        {"an upgrade", path("app2.run"), {"--target", target()}},
    };
    for (const auto &r : runs) {
        RunResult result = run(r.program, r.args);
        // Both DIR and .kvinstall belong to uid 12345 by now, yet the message has to name DIR, so
        // the outer directory is the one reported. The match stops at "refusing to " so that one
        // text can serve for all the actions.
        EXPECT_EQ(result.exit_status, 1) << r.what << "\n" << result.describe();
        // One line, naming the path and the reason.
        EXPECT_NE(result.err.find("Error: " + target() + ": it belongs to uid 12345, neither the running user nor "
                                                          "root; refusing to "),
                  std::string::npos)
            << r.what << "\n" << result.err;
        EXPECT_FALSE(fs::exists(mark())) << r.what << ": the planted undo script ran";
        EXPECT_EQ(names_below(target()), before) << r.what;
        EXPECT_EQ(read_file(target() + "/bin/app"), "app 1\n") << r.what;
    }
}

TEST_F(ReceiptTrust, PkgUninstallRunsThePackagesOwnUndoScriptOrNoneAndTheLeftBehindOneRunsTheCopyInDir) {
    file("t/bin/app", "app\n", 0755);
    const std::string vendor_undo = file("undo.sh", "#!/bin/sh\necho vendor >> '" + path("undo.log") + "'\n");
    // The two packages share name, version and archive and differ only in the undo script, so
    // either can uninstall what the other installed. The scenarios below depend on that.
    ASSERT_TRUE(build_package(path("plain.run"), {"--name", "app", "--version", "1", "--archive", path("t")}));
    ASSERT_TRUE(build_package(path("undoing.run"), {"--name", "app", "--version", "1", "--archive", path("t"),
                                                    "--uninstall-script", vendor_undo}));
    const std::string receipts = target() + "/.kvinstall";
    struct scenario {
        const char *what;
        const char *installed_with;   // leaves its receipt and undo script
        const char *uninstalled_with;  // "": the left-behind uninstaller
        std::string expected_log;      // what ran: "" none, "vendor\n", or the copy in DIR
    };
    const scenario scenarios[] = {
        // Even a receipt that asks for one (as a planted one would) runs
        // nothing when the package has no undo script.
        {"a package without one", "undoing.run", "plain.run", ""},
        {"a package with one", "plain.run", "undoing.run", "vendor\n"},
        {"the left-behind uninstaller", "undoing.run", "", "copy in DIR\n"},
    };
    for (const scenario &s : scenarios) {
        fs::remove_all(target());
        fs::remove(path("undo.log"));
        ASSERT_EQ(run(path(s.installed_with), {"--target", target()}).exit_status, 0) << s.what;
        // Root's own files, so every check passes: only the source differs.
        const std::string genuine = read_file(receipts + "/app.receipt");
        // The receipt asks for an undo script in every scenario, also after plain.run, whose
        // installation brings none. The script planted next writes a different word from the
        // package's own, so the log shows which of the two ran.
        write_file(receipts + "/app.receipt", forged_receipt(genuine, "\nundo-script no\n", "\nundo-script yes\n"));
        write_file(receipts + "/app.undo", "#!/bin/sh\necho 'copy in DIR' >> '" + path("undo.log") + "'\n");
        ::chmod((receipts + "/app.undo").c_str(), 0755);
        RunResult result = *s.uninstalled_with ? run(path(s.uninstalled_with), {"--uninstall", target()})
                                               : run(receipts + "/uninstall-app", {"--uninstall"});
        EXPECT_EQ(result.exit_status, 0) << s.what << "\n" << result.describe();
        // Both scripts append, so if both ran the log would hold two lines and the comparison
        // would fail. The log is removed before each scenario, and a missing file counts as
        // nothing having run.
        EXPECT_EQ(fs::exists(path("undo.log")) ? read_file(path("undo.log")) : "", s.expected_log) << s.what;
        EXPECT_FALSE(fs::exists(target() + "/bin/app")) << s.what;
    }
}

TEST_F(ReceiptTrust, AFailingUndoScriptStopsTheUninstallBeforeAnythingIsRemoved) {
    file("t/bin/app", "app\n", 0755);
    // The script leaves a line before it fails, so the log proves that it was started, and started
    // once, rather than skipped.
    const std::string failing = file("undo.sh", "#!/bin/sh\necho stopping >> '" + path("undo.log") + "'\nexit 3\n");
    ASSERT_TRUE(build_package(path("app.run"), {"--name", "app", "--version", "1", "--archive", path("t"),
                                                "--uninstall-script", failing}));
    ASSERT_EQ(run(path("app.run"), {"--target", target()}).exit_status, 0);
    const std::set<std::string> before = names_below(target());
    RunResult failed = run(path("app.run"), {"--uninstall", target()});
    EXPECT_EQ(failed.exit_status, 1) << failed.describe();
    EXPECT_NE(failed.out.find("Error: the undo script exited with status 3\n"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("nothing was removed, and the receipt stays"), std::string::npos) << failed.out;
    EXPECT_EQ(read_file(path("undo.log")), "stopping\n");
    EXPECT_EQ(names_below(target()), before);
    // The status is still 0 after the failure, so the uninstall has to run the undo script before
    // it removes the first listed file.
    EXPECT_EQ(status_of(path("app.run")), 0);
    // Killed is a failure too.
    write_file(target() + "/.kvinstall/app.undo", "#!/bin/sh\nkill -KILL $$\n");
    // The left-behind uninstaller is used from here on because it runs the copy in DIR, which the
    // test can rewrite. The package would run its own script and exit with 3 again.
    RunResult killed = run(target() + "/.kvinstall/uninstall-app", {"--uninstall"});
    EXPECT_EQ(killed.exit_status, 1) << killed.describe();
    EXPECT_NE(killed.out.find("Error: the undo script was killed by signal 9\n"), std::string::npos) << killed.out;
    EXPECT_EQ(names_below(target()), before);
    // Mended, a second run finishes the job.
    write_file(target() + "/.kvinstall/app.undo", "#!/bin/sh\nexit 0\n");
    RunResult second = run(target() + "/.kvinstall/uninstall-app", {"--uninstall"});
    EXPECT_EQ(second.exit_status, 0) << second.describe();
    EXPECT_FALSE(fs::exists(target() + "/bin/app"));
    EXPECT_EQ(status_of(path("app.run")), 3);
}

// TEMP may forbid programs to run: the undo script still runs, handed to its
// interpreter, and the uninstallation goes through.
TEST_F(ReceiptTrust, AnUndoScriptRunsFromATempDirectoryThatForbidsExecution) {
    file("t/bin/app", "app\n", 0755);
    // $0 is the path under which the interpreter was given the script, so the log shows where the
    // script was put and not only that it ran.
    const std::string undo = file("undo.sh", "#!/bin/sh\necho \"undone by $0\" >> '" + path("undo.log") + "'\n");
    ASSERT_TRUE(build_package(path("app.run"), {"--name", "app", "--version", "1", "--archive", path("t"),
                                                "--uninstall-script", undo}));
    ASSERT_EQ(run(path("app.run"), {"--target", target()}).exit_status, 0);
    const std::string temp = path("tmp");
    fs::create_directories(temp);
    RunOptions options;
    options.cwd = dir_.path();
    options.set_env["TEMP"] = temp;
    // An empty result means the mount could not be made, for instance for lack of privileges, so
    // the test is skipped rather than failed. TEMP is set through the options of this run alone.
    std::optional<RunResult> result = run_with_noexec_dirs({temp}, {path("app.run"), "--uninstall", target()}, options);
    if (!result) GTEST_SKIP() << "cannot mount a directory without execution here";
    EXPECT_EQ(result->exit_status, 0) << result->describe();
    EXPECT_EQ(read_file(path("undo.log")), "undone by " + temp + "/kvinstall-temp.exe\n");
    EXPECT_FALSE(fs::exists(target() + "/bin/app"));
    EXPECT_FALSE(fs::exists(temp + "/kvinstall-temp.exe"));
}

TEST_F(ReceiptTrust, WhatOthersCouldHaveWrittenIsRefusedAndASafeTreeIsNot) {
    build_versions();
    // v1's undo script writes ../undo.log; the scratch directory holds D.
    const std::string receipts = target() + "/.kvinstall";
    const std::string scratch = dir_.path();
    struct weakness {
        const char *what;
        std::string path;       // made weak
        mode_t mode;            // 0: the mode stays
        uid_t owner;            // root (0): the owner stays
        std::string reason;     // "": accepted
        bool undo_script_only;  // only what runs the copy beside the receipt reads it
    };
    // The tests run as root and chown_to leaves the group alone, so the group named in the message
    // is gid 0. Even root's own group is refused write access.
    const std::string group_reason = "its group (gid 0) may write to it";
    // Mode 01777 is refused on DIR but accepted on its parent. The sticky bit stops other users
    // from renaming or deleting entries they do not own, which is enough to keep DIR in place; it
    // does not stop them from adding new entries inside DIR.
    const weakness cases[] = {
        {"DIR writable by all", target(), 0777, 0, "every user may write to it", false},
        {"DIR writable by its group", target(), 0775, 0, group_reason, false},
        {"DIR of another user", target(), 0, OTHER_USER, "it belongs to uid 12345", false},
        {"DIR sticky and writable by all", target(), 01777, 0, "every user may write to it", false},
        {".kvinstall writable by all", receipts, 0777, 0, "every user may write to it", false},
        {".kvinstall writable by its group", receipts, 0775, 0, group_reason, false},
        {".kvinstall of another user", receipts, 0, OTHER_USER, "it belongs to uid 12345", false},
        {"the receipt writable by all", receipts + "/demo.receipt", 0666, 0, "every user may write to it", false},
        {"the receipt writable by its group", receipts + "/demo.receipt", 0664, 0, group_reason, false},
        {"the receipt of another user", receipts + "/demo.receipt", 0, OTHER_USER, "it belongs to uid 12345", false},
        {"the parent of DIR writable by all", scratch, 0777, 0, "every user may write to it", false},
        {"the parent of DIR of another user", scratch, 0, OTHER_USER, "it belongs to uid 12345", false},
        {"the undo script writable by all", receipts + "/demo.undo", 0777, 0, "every user may write to it", true},
        {"the undo script of another user", receipts + "/demo.undo", 0, OTHER_USER, "it belongs to uid 12345", true},
        // Accepted: a sticky directory above DIR, as /tmp is, and files that
        // others may only read.
        {"the parent of DIR sticky and writable by all", scratch, 01777, 0, "", false},
        {"a receipt readable by all", receipts + "/demo.receipt", 0644, 0, "", false},
    };
    const std::string left_behind = receipts + "/uninstall-demo";
    for (const weakness &w : cases) {
        // Every row starts from a new installation. The parent's mode and owner are reset before
        // it because an earlier row may have changed them, and the log goes so that it can only
        // come from this row.
        fs::remove_all(target());
        ::chmod(scratch.c_str(), 0700);
        chown_to(scratch, 0);
        fs::remove(path("undo.log"));
        ASSERT_EQ(run(path("v1.run"), {"--target", target()}).exit_status, 0) << w.what;
        const std::string receipt = read_file(receipts + "/demo.receipt");
        // The change is made after the installation and before the snapshot, so the installation
        // itself succeeds and only the later runs meet the altered path.
        if (w.mode) {
            ASSERT_EQ(::chmod(w.path.c_str(), w.mode), 0) << w.what;
        }
        if (w.owner) chown_to(w.path, w.owner);
        const std::set<std::string> before = names_below(target());
        const struct {
            const char *what;
            std::string program;
            std::vector<std::string> args;
            bool reads_undo_script;
        } runs[] = {
            {"PKG --status", path("v1.run"), {"--status", target()}, false},
            {"the left-behind --status", left_behind, {"--status"}, false},
            {"an upgrade", path("v2.run"), {"--target", target()}, false},
            {"PKG --uninstall", path("v1.run"), {"--uninstall", target()}, false},
            {"the left-behind uninstaller", left_behind, {"--uninstall"}, true},
        };
        for (const auto &r : runs) {
            // For a DIR row all five runs are refused. For an undo script row only the left-behind
            // uninstaller is; the two status runs must then succeed, and the upgrade and the
            // package's own uninstall are passed over. For an accepted row only the two status
            // runs take place in this loop.
            const bool refused = !w.reason.empty() && (!w.undo_script_only || r.reads_undo_script);
            if (!refused && (std::string(r.what) == "an upgrade" || std::string(r.what).find("uninstall") !=
                                                                         std::string::npos))
                continue;  // would change the tree the next runs look at; the accepted ones are below
            RunResult result = run(r.program, r.args);
            const std::string context = std::string(w.what) + ", " + r.what + "\n" + result.describe();
            if (!refused) {
                EXPECT_EQ(result.exit_status, 0) << context;
                continue;
            }
            EXPECT_EQ(result.exit_status, 1) << context;
            // The message has to begin with the very path that was altered, so a refusal for some
            // other reason or at some other file does not pass.
            EXPECT_NE(result.err.find("Error: " + w.path + ": " + w.reason), std::string::npos) << context;
            // One line says it all (an upgrade's banner comes before it).
            EXPECT_EQ(result.err.find("Error: "), result.err.rfind("Error: ")) << context;
            EXPECT_EQ(result.err.back(), '\n') << context;
            // Names and receipt are compared after each refusal, since all the runs of a row share
            // one installation and a change by one would falsify the next.
            EXPECT_EQ(names_below(target()), before) << context;
            EXPECT_EQ(read_file(receipts + "/demo.receipt"), receipt) << context;
            EXPECT_FALSE(fs::exists(path("undo.log"))) << context << ": the undo script ran";
        }
        // These two runs come after the loop because they change the tree. left_behind still names
        // the right program after the upgrade, as the file name holds the package name and not the
        // version, and the log shows that the undo script ran this time.
        if (w.reason.empty()) {
            // The whole lifecycle goes on where nothing is weak.
            RunResult upgrade = run(path("v2.run"), {"--target", target()});
            EXPECT_EQ(upgrade.exit_status, 0) << w.what << "\n" << upgrade.describe();
            RunResult gone = run(left_behind, {"--uninstall"});
            EXPECT_EQ(gone.exit_status, 0) << w.what << "\n" << gone.describe();
            EXPECT_TRUE(fs::exists(path("undo.log"))) << w.what;
        }
    }
    ::chmod(scratch.c_str(), 0700);
    // Puts the parent back whatever the last row did, so the outcome does not depend on the order
    // of the rows.
    chown_to(scratch, 0);
}

TEST_F(ReceiptTrust, ALinkAtTheReceiptDirectoryIsRefused) {
    build_versions();
    ASSERT_EQ(run(path("v1.run"), {"--target", target()}).exit_status, 0);
    // The genuine files, reached through a link the co-user could point
    // anywhere.
    fs::rename(target() + "/.kvinstall", path("elsewhere"));
    // The rename keeps owners, modes and contents, so the link is the only thing that differs from
    // a proper installation and has to be the sole cause of the refusal.
    fs::create_directory_symlink(path("elsewhere"), target() + "/.kvinstall");
    const std::set<std::string> before = names_below(target());
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--status", target()},
                                                 std::vector<std::string>{"--uninstall", target()}}) {
        RunResult result = run(path("v1.run"), args);
        EXPECT_EQ(result.exit_status, 1) << result.describe();
        EXPECT_NE(result.err.find("Error: " + target() + "/.kvinstall: it is a symbolic link"), std::string::npos)
            << result.err;
    }
    // The upgrade is checked as well because it writes into the receipt directory, and through the
    // link its files would land in path("elsewhere").
    RunResult upgrade = run(path("v2.run"), {"--target", target()});
    EXPECT_EQ(upgrade.exit_status, 1) << upgrade.describe();
    EXPECT_NE(upgrade.err.find("Error: " + target() + "/.kvinstall: it is a symbolic link"), std::string::npos)
        << upgrade.err;
    EXPECT_EQ(names_below(target()), before);
    EXPECT_EQ(read_file(target() + "/bin/app"), "app 1\n");
    EXPECT_FALSE(fs::exists(path("undo.log")));
}

}  // namespace
