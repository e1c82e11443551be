// Named packages: the receipt an installation leaves, upgrades that keep the
// administrator's changes, --status and --uninstall from the package and
// from the uninstaller left in DIR/.kvinstall/.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using kvtest::write_file;
namespace fs = std::filesystem;

// Lists directories as well as files, each by its path relative to root, so comparing two sets
// also catches a directory left empty. The iterator does not descend into symbolic links to
// directories by default; such a link counts as one name.
std::set<std::string> names_below(const std::string &root) {
    std::set<std::string> names;
    // A missing root gives an empty set; the iterator's constructor would throw on it.
    if (!fs::exists(root)) return names;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        names.insert(fs::relative(entry.path(), root).string());
    return names;
}

// Tests call build_versions() first when they need v1.run and v2.run, then install into target()
// and judge the result by exit status, output and the names left on disk.
class Receipt : public ScratchTest {
  protected:
    // Not created here: the first install has to make it, which lets a test ask for the status of
    // a directory that does not exist yet.
    std::string target() const { return path("D"); }

    RunResult run(const std::string &program, std::vector<std::string> args) const {
        RunOptions options;
        options.args = std::move(args);
        options.cwd = dir_.path();
        return run_program(program, options);
    }

    // The tests expect 0 for this version installed and unchanged, 3 when it is not the installed
    // one, 4 when listed files were changed and 1 when no answer can be given.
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
        // The log goes beside the target, not into it, so it outlives the uninstall and stays out
        // of names_below(target()).
        const std::string undo = file("undo.sh", "#!/bin/sh\necho \"undone in $INSTALL_ROOT\" > \"$INSTALL_ROOT/../undo.log\"\n");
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
    // The four are etc/app.conf, bin/app, share/old/dropped.txt and bin/tool.
    EXPECT_NE(first.out.find("Installed demo 1.0: 4 added, 0 replaced, 0 removed, 0 kept"), std::string::npos)
        << first.out;
    EXPECT_EQ(status_of(v1), 0);
    EXPECT_EQ(status_of(v2), 3);  // another version is installed

    // The two edits take different paths in the upgrade: v2 ships etc/app.conf again, so the
    // edited copy must move aside, while bin/tool is not in v2 and is simply kept.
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
    // share/old/dropped.txt, kept is the edited bin/tool.
    EXPECT_NE(upgrade.out.find("Upgraded demo from 1.0 to 2.0: 1 added, 2 replaced, 1 removed, 1 kept"),
              std::string::npos) << upgrade.out;
    EXPECT_EQ(read_file(target() + "/etc/app.conf"), "conf 2\n");
    EXPECT_EQ(read_file(target() + "/etc/app.conf.kvsave"), "conf 1 edited by admin\n");
    EXPECT_FALSE(fs::exists(target() + "/share"));  // emptied directories of v1 are gone
    EXPECT_EQ(status_of(v2), 0);
    EXPECT_EQ(status_of(v1), 3);

    // A link out of the tree, planted where a listed file was: never followed.
    file("outside/victim", "keep me\n");
    // The old file has to go first, since create_symlink fails on a name that exists.
    fs::remove(target() + "/bin/app");
    fs::create_symlink(path("outside/victim"), target() + "/bin/app");
    // And a listed directory swapped for a link to one outside that holds a
    // file of the very content listed: still nothing outside is touched.
    file("outside/lib/libnew.so", "new\n");
    fs::remove_all(target() + "/lib");
    fs::create_directory_symlink(path("outside/lib"), target() + "/lib");

    write_file(target() + "/etc/app.conf", "conf 2 edited by admin\n");

    // No directory is passed: the uninstaller left in the target has to find its own installation.
    RunResult gone = run(target() + "/.kvinstall/uninstall-demo", {"--uninstall"});
    ASSERT_EQ(gone.exit_status, 0) << gone.describe();
    EXPECT_NE(gone.out.find("Kept bin/app: changed since it was installed\n"), std::string::npos) << gone.out;
    EXPECT_NE(gone.out.find("Kept etc/app.conf: changed since it was installed\n"), std::string::npos) << gone.out;
    EXPECT_EQ(read_file(target() + "/etc/app.conf"), "conf 2 edited by admin\n");
    EXPECT_EQ(read_file(path("outside/victim")), "keep me\n");
    // Shows that the uninstall script ran and was given the target as INSTALL_ROOT.
    EXPECT_EQ(read_file(path("undo.log")), "undone in " + target() + "\n");
    EXPECT_EQ(read_file(path("outside/lib/libnew.so")), "new\n");
    // fs::remove deletes the planted link itself, not what it points to. With both links gone,
    // only the administrator's files and their directories may remain, and .kvinstall must have
    // vanished too.
    fs::remove(target() + "/bin/app");
    fs::remove(target() + "/lib");
    EXPECT_EQ(names_below(target()),
              (std::set<std::string>{"bin", "bin/tool", "etc", "etc/app.conf", "etc/app.conf.kvsave"}));
    EXPECT_EQ(status_of(v2), 3);
}

TEST_F(Receipt, AnEditedOrMalformedReceiptIsRefusedAndNothingIsRemoved) {
    build_versions();
    ASSERT_EQ(run(path("v1.run"), {"--target", target()}).exit_status, 0);
    const std::string receipt = target() + "/.kvinstall/demo.receipt";
    const std::string good = read_file(receipt);
    // Taken after the install, so it includes the names in .kvinstall.
    const std::set<std::string> before = names_below(target());
    struct variant {
        const char *what;
        std::string text;
    };
    std::string edited = good;
    // Both strings have 7 characters, so the receipt keeps its length; the new path would climb
    // out of the target.
    edited.replace(edited.find("bin/app"), 7, "../../x");
    // A well-formed edit only the checksum betrays.
    std::string version_edited = good;
    // The newlines on both sides tie the match to a whole line, 13 characters long, as is its
    // replacement.
    version_edited.replace(version_edited.find("\nversion 1.0\n"), 13, "\nversion 2.0\n");
    const std::vector<variant> variants = {
        {"a path edited", edited},
        {"the version edited", version_edited},
        {"cut short", good.substr(0, good.size() / 2)},
        {"empty", ""},
        {"not a receipt", "hello\n"},
    };
    // One install serves all variants, because each refused run must leave the tree as it was;
    // only the receipt is rewritten.
    for (const variant &v : variants) {
        write_file(receipt, v.text);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"--uninstall", target()}, std::vector<std::string>{"--status", target()}}) {
            RunResult r = run(path("v1.run"), args);
            // Status 1, not 3: a damaged receipt must not pass for a package that is not
            // installed.
            EXPECT_EQ(r.exit_status, 1) << v.what << "\n" << r.describe();
            EXPECT_NE(r.err.find("cannot be used"), std::string::npos) << v.what << "\n" << r.err;
        }
        RunResult upgrade = run(path("v2.run"), {"--target", target()});
        EXPECT_EQ(upgrade.exit_status, 1) << v.what << "\n" << upgrade.describe();
        // An upgrade that had started would show up as lib/libnew.so here, or as changed content
        // in bin/app below, which names alone cannot reveal.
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
    // The script's parent process, $PPID, is the installer. Version 3.0 reuses the v2 tree, so its
    // files differ from those of 1.0.
    ASSERT_TRUE(build_package(path("v3.run"), {"--name", "demo", "--version", "3.0", "--archive", path("v2"),
                                               "--script", killer}));
    RunResult killed = run(path("v3.run"), {"--target", target()});
    EXPECT_EQ(killed.term_signal, SIGKILL) << killed.describe();
    EXPECT_EQ(read_file(receipt), old);
    // Only the text is checked, not the exit status, since the unpacked archive has already
    // touched files that 1.0 lists.
    RunResult status = run(path("v1.run"), {"--status", target()});
    EXPECT_NE(status.out.find("demo 1.0 is installed"), std::string::npos) << status.describe();
}

TEST_F(Receipt, OddBytesInTheVersionAreEscapedAndJsonIsValid) {
    file("t/a", "a\n");
    file("t/caf\xe9", "not UTF-8 in its name\n");
    // The version mixes a three-byte UTF-8 character, which must pass through unchanged, with
    // quotes and a backslash, which JSON must escape.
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
    // parse throws on invalid JSON and at on a missing key; either becomes a failure that shows
    // the output.
    try {
        const nlohmann::json object = nlohmann::json::parse(changed.out);
        EXPECT_EQ(object.at("changed").at(0).get<std::string>(), "caf\u00e9") << changed.out;
    } catch (const std::exception &error) {
        ADD_FAILURE() << error.what() << "\n" << changed.out;
    }
    // The name becomes part of file names such as demo.receipt and uninstall-demo, so a slash is
    // refused at build time.
    RunResult refused = run_kvpack({"build", "-o", path("bad.run"), "--name", "a/b", "--version", "1", "--archive",
                                    path("t")});
    EXPECT_EQ(refused.exit_status, 1) << refused.describe();
    // A control character in the version, here an escape byte, is refused as well.
    RunResult control = run_kvpack({"build", "-o", path("bad.run"), "--name", "a", "--version", "1\x1b[2J",
                                    "--archive", path("t")});
    EXPECT_EQ(control.exit_status, 1) << control.describe();
}

TEST_F(Receipt, PackagesWithoutANameLeaveNoReceipt) {
    file("t/a", "a\n");
    ASSERT_TRUE(build_package(path("plain.run"), {"--archive", path("t")}));
    ASSERT_EQ(run(path("plain.run"), {"--target", target()}).exit_status, 0);
    // The file alone, without a .kvinstall directory.
    EXPECT_EQ(names_below(target()), (std::set<std::string>{"a"}));
    // Without a name there is nothing to look up, so the answer is 1, not 3.
    EXPECT_EQ(run(path("plain.run"), {"--status", target()}).exit_status, 1);
}

}  // namespace
