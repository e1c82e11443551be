// Runs of a named package that fail or stop before their end: the journal
// they leave in DIR/.kvinstall/ makes --status say so, lets the rerun tell
// the package's own files from the administrator's edits, and lets
// --uninstall remove what they put in place. Saves never replace an earlier
// save; the old version's files go only once the new receipt is in place.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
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

// Exit status of a run that began to install and could not finish, here through a damaged archive
// or a full disk. A run that refuses the journal exits with 1 instead.
constexpr int FAILED = 2;
// Exit status of --status while an unfinished run's journal lies in the target, whether or not an
// older version's receipt is there too.
constexpr int INCOMPLETE = 5;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// All packages built here are named demo, so their runs into target() meet the same journal and
// receipt. That is how one version's package can report on, finish or remove what another
// version's run left.
class Journal : public LifecycleScratchTest {
  protected:
    std::string kvinstall_dir() const { return target() + "/.kvinstall"; }

    // The output file is named by version alone, so a test must give each package its own version
    // or the later one takes the earlier one's place. A failed build is reported with EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    std::string package(const std::string &version, const std::string &tree,
                        std::vector<std::string> extra = {}) {
        const std::string out = path(version + ".run");
        std::vector<std::string> args = {"--name", "demo", "--version", version, "--archive", path(tree)};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(build_package(out, args));
        return out;
    }

    // A copy of a package with a byte near the end of its archive's
    // compressed data inverted (the package's CRC updated): the files of
    // the last block are not installed, those before are.
    std::string damaged_copy(const std::string &package) {
        // The damage goes into a copy because the tests still need the intact package for
        // --status, the rerun and --uninstall.
        const std::string damaged = package + ".damaged";
        fs::copy_file(package, damaged, fs::copy_options::overwrite_existing);
        const PackageLayout layout = read_package_layout(damaged);
        std::optional<PackageRecord> archive;
        for (const PackageRecord &record : layout.records)
            if (record.type == 2) archive = record;
        EXPECT_TRUE(archive.has_value());
        // The expectation above does not stop the function, and reading an empty optional would be
        // undefined, so it returns early here.
        if (!archive) return damaged;
        // Counted back from the end of the record's body: with a body at 1000 and a length of 5000
        // the offset is 5960. Forty bytes lie clear of the short trailer that ends a bzip2 stream,
        // so the change hits the last block's data.
        const uint64_t at = archive->body_offset() + archive->length - 40;
        std::string byte = read_file(damaged).substr(at, 1);
        // Inverting all the bits changes the byte whatever its value was, for example 0x00 to
        // 0xff; writing a fixed value could leave it as it was.
        byte[0] = static_cast<char>(~byte[0]);
        patch_file(damaged, at, byte);
        // With the package CRC matching again, the damage is met while the archive is being
        // unpacked, after earlier files are already in place.
        update_package_crc(damaged);
        return damaged;
    }

    // Many small files, so that the archive spans several bzip2 blocks and a
    // damaged last block leaves the first ones installed.
    void many_files(const std::string &tree, int version) {
        // Each file holds a little over 4000 bytes, which with its tar header and padding takes
        // 4608. 400 of them make about 1.8 MB, twice bzip2's largest block of 900 kB. Both the
        // version line and the number passed to bytes_of differ between versions, so an upgrade
        // has to replace every one of them.
        for (int i = 0; i < 400; ++i)
            file(tree + "/data/f" + std::to_string(i),
                 "version " + std::to_string(version) + "\n" + bytes_of(4000, static_cast<unsigned>(version * 1000 + i), 64));
    }

    nlohmann::json status_json(const std::string &package) const {
        // The exit status is not checked here, since --status answers with a nonzero one for an
        // incomplete target and still prints its JSON.
        RunResult json = run(package, {"--status", target(), "--json"});
        try {
            return nlohmann::json::parse(json.out);
        } catch (const std::exception &error) {
            ADD_FAILURE() << error.what() << "\n" << json.describe();
            return {};
        }
    }
};

TEST_F(Journal, AFailedFirstInstallationIsIncompleteAndItsUninstallRemovesWhatItPutInPlace) {
    many_files("v1", 1);
    file("v1/etc/app.conf", "conf 1\n");
    const std::string good = package("1.0", "v1");
    const std::string damaged = damaged_copy(good);

    RunResult failed = run(damaged, {"--target", target()});
    ASSERT_EQ(failed.exit_status, FAILED) << failed.describe();
    // If the damage had stopped the run before any file was in place, the checks below on removing
    // files would prove nothing, so the test ends here.
    ASSERT_TRUE(fs::exists(target() + "/data/f0")) << "the first blocks were installed";
    // A failed installation writes no receipt and no uninstaller: the
    // journal is its only record.
    EXPECT_EQ(names_below(kvinstall_dir()), (std::set<std::string>{"demo.journal"}));

    RunResult status = run(good, {"--status", target()});
    EXPECT_EQ(status.exit_status, INCOMPLETE) << status.describe();
    EXPECT_TRUE(contains(status.out, "demo is not installed in " + target() + "\n")) << status.out;
    EXPECT_TRUE(contains(status.out, "A run of demo 1.0 into " + target() + " did not finish: ")) << status.out;
    EXPECT_TRUE(contains(status.out, "Status: incomplete\n")) << status.out;
    const nlohmann::json json = status_json(good);
    // The fallback values here and below are ones the expectations reject, so a missing key fails
    // the test just as a wrong value does.
    EXPECT_EQ(json.value("state", ""), "incomplete") << json;
    EXPECT_EQ(json.value("exit_status", -1), INCOMPLETE) << json;
    EXPECT_EQ(json.value("installed", true), false) << json;
    // This has to be an ASSERT: json is const, and indexing a const object by a key it lacks is
    // undefined.
    ASSERT_TRUE(json.contains("unfinished") && json["unfinished"].is_object()) << json;
    EXPECT_EQ(json["unfinished"].value("version", ""), "1.0");
    // The exact count depends on where the bzip2 blocks end, so only that it is above zero is
    // checked.
    EXPECT_GT(json["unfinished"].value("files_put_in_place", 0), 0) << json;

    // The administrator's edit of a file it put in place stays; the rest goes.
    write_file(target() + "/data/f0", "edited by the administrator\n");
    write_file(target() + "/mine", "the administrator's own\n");
    RunResult gone = run(good, {"--uninstall", target()});
    EXPECT_EQ(gone.exit_status, 0) << gone.describe();
    EXPECT_TRUE(contains(gone.out, "Kept data/f0: changed since it was installed\n")) << gone.out;
    // The directory data stays only because the edited f0 is still in it. The .kvinstall directory
    // is gone with its journal, which is why --status then answers 3 and no longer INCOMPLETE.
    EXPECT_EQ(names_below(target()), (std::set<std::string>{"data", "data/f0", "mine"}));
    EXPECT_EQ(run(good, {"--status", target()}).exit_status, 3);
}

// After the failed upgrade the receipt still describes 1.0, while files such as data/f0 may
// already hold 2.0's content. Compared with the receipt alone they would look edited; the rerun
// must know them from the journal and save only etc/app.conf.
TEST_F(Journal, ARerunAfterAFailedUpgradeSavesOnlyTheAdministratorsEditAndOnce) {
    many_files("v1", 1);
    many_files("v2", 2);
    file("v1/etc/app.conf", "conf 1\n");
    file("v2/etc/app.conf", "conf 2\n");
    file("v1/old.txt", "dropped by v2\n");
    const std::string v1 = package("1.0", "v1"), v2 = package("2.0", "v2");
    const std::string damaged = damaged_copy(v2);
    ASSERT_EQ(run(v1, {"--target", target()}).exit_status, 0);
    write_file(target() + "/etc/app.conf", "conf edited\n");

    RunResult failed = run(damaged, {"--target", target()});
    ASSERT_EQ(failed.exit_status, FAILED) << failed.describe();
    EXPECT_EQ(run(v2, {"--status", target()}).exit_status, INCOMPLETE);
    // Nothing of v1 is removed by a run that did not finish.
    EXPECT_EQ(read_file(target() + "/old.txt"), "dropped by v2\n");

    RunResult rerun = run(v2, {"--target", target()});
    ASSERT_EQ(rerun.exit_status, 0) << rerun.describe();
    EXPECT_TRUE(contains(rerun.out, "Saved etc/app.conf as etc/app.conf.kvsave: changed since it was installed\n"))
        << rerun.out;
    // The leading space keeps a count such as 11 from matching.
    EXPECT_TRUE(contains(rerun.out, " 1 saved as .kvsave\n")) << rerun.out;
    EXPECT_EQ(read_file(target() + "/etc/app.conf.kvsave"), "conf edited\n");
    std::vector<std::string> saves;
    // Matching .kvsave anywhere in the name also catches numbered saves such as .kvsave.1, so a
    // second save of the same edit would show up.
    for (const std::string &name : names_below(target()))
        if (contains(name, ".kvsave")) saves.push_back(name);
    EXPECT_EQ(saves, std::vector<std::string>{"etc/app.conf.kvsave"}) << "the package's own files are never saved";
    EXPECT_FALSE(fs::exists(target() + "/old.txt"));
    // A finished run replaces the journal with the receipt and the uninstaller.
    EXPECT_EQ(names_below(kvinstall_dir()), (std::set<std::string>{"demo.receipt", "uninstall-demo"}));
    EXPECT_EQ(run(v2, {"--status", target()}).exit_status, 0);

    RunResult gone = run(v2, {"--uninstall", target()});
    EXPECT_EQ(gone.exit_status, 0) << gone.describe();
    EXPECT_EQ(names_below(target()), (std::set<std::string>{"etc", "etc/app.conf.kvsave"}));
}

TEST_F(Journal, AnEarlierSaveIsNeverReplacedTheNextOneIsNumbered) {
    file("v1/etc/app.conf", "conf 1\n");
    file("v2/etc/app.conf", "conf 2\n");
    file("v3/etc/app.conf", "conf 3\n");
    const std::string v1 = package("1.0", "v1"), v2 = package("2.0", "v2"), v3 = package("3.0", "v3");
    ASSERT_EQ(run(v1, {"--target", target()}).exit_status, 0);
    write_file(target() + "/etc/app.conf", "first edit\n");
    RunResult second = run(v2, {"--target", target()});
    ASSERT_EQ(second.exit_status, 0) << second.describe();
    EXPECT_TRUE(contains(second.out, "Saved etc/app.conf as etc/app.conf.kvsave: ")) << second.out;
    // This edits the file 2.0 installed, while the first edit still occupies etc/app.conf.kvsave.
    // The upgrade to 3.0 therefore has to take the next free name, etc/app.conf.kvsave.1.
    write_file(target() + "/etc/app.conf", "second edit\n");
    RunResult third = run(v3, {"--target", target()});
    ASSERT_EQ(third.exit_status, 0) << third.describe();
    EXPECT_TRUE(contains(third.out, "Saved etc/app.conf as etc/app.conf.kvsave.1: ")) << third.out;
    EXPECT_EQ(read_file(target() + "/etc/app.conf.kvsave"), "first edit\n");
    EXPECT_EQ(read_file(target() + "/etc/app.conf.kvsave.1"), "second edit\n");
    EXPECT_EQ(read_file(target() + "/etc/app.conf"), "conf 3\n");
}

TEST_F(Journal, WhenTheDiskFillsAtTheReceiptTheOldVersionsDroppedFilesAreStillThere) {
    file("v1/bin/app", "app 1\n", 0755);
    file("v1/share/old/dropped.txt", "dropped\n");
    file("v2/bin/app", "app 2\n", 0755);
    const std::string v1 = package("1.0", "v1"), v2 = package("2.0", "v2");
    ASSERT_EQ(run(v1, {"--target", target()}).exit_status, 0);

    // The archive's small files fit; the uninstaller, the installer program
    // itself written at the receipt step, does not.
    RunResult full = run(v2, {"--target", target()}, 64 * 1024);
    ASSERT_EQ(full.exit_status, FAILED) << full.describe();
    EXPECT_TRUE(contains(full.out, "Error: cannot write the receipt in " + target())) << full.out;
    // The new content shows that the run got past installing its files, so dropped.txt is still
    // there because of the order of steps and not because the run stopped early.
    EXPECT_EQ(read_file(target() + "/bin/app"), "app 2\n");
    EXPECT_EQ(read_file(target() + "/share/old/dropped.txt"), "dropped\n");
    EXPECT_EQ(run(v2, {"--status", target()}).exit_status, INCOMPLETE);
    // The older package gives the same answer, as the state belongs to the target and not to the
    // version that asks.
    EXPECT_EQ(run(v1, {"--status", target()}).exit_status, INCOMPLETE);

    RunResult rerun = run(v2, {"--target", target()});
    ASSERT_EQ(rerun.exit_status, 0) << rerun.describe();
    // The counts compare 2.0 with the installed 1.0, not with what the rerun found: bin/app
    // already held "app 2" and still counts as replaced. It is not saved, because it is the
    // package's own file.
    EXPECT_TRUE(contains(rerun.out, "Upgraded demo from 1.0 to 2.0: 0 added, 1 replaced, 1 removed, 0 kept, 0 saved"))
        << rerun.out;
    EXPECT_EQ(names_below(target()),
              (std::set<std::string>{"bin", "bin/app", ".kvinstall", ".kvinstall/demo.receipt",
                                     ".kvinstall/uninstall-demo"}));
    EXPECT_EQ(run(v2, {"--status", target()}).exit_status, 0);
}

// The journal decides what is removed: believed only when no one else could
// have written it, and refused whole when its head is damaged.
TEST_F(Journal, AJournalOthersCouldWriteOrThatIsDamagedIsRefusedAndNothingIsRemoved) {
    many_files("v1", 1);
    const std::string good = package("1.0", "v1");
    const std::string damaged = damaged_copy(good);
    ASSERT_EQ(run(damaged, {"--target", target()}).exit_status, FAILED);
    const std::string journal = kvinstall_dir() + "/demo.journal";
    // The permission cases write this text back unchanged, so only the mode can be the reason for
    // their refusal.
    const std::string text = read_file(journal);
    const std::set<std::string> before = names_below(target());

    struct tampering {
        const char *what;
        std::string content;
        fs::perms perms;
        const char *reason;
    };
    // Mode 0646 leaves the group without write access, so the message must be the one about every
    // user. The two content cases use 0644, which passes the permission check, so that the damaged
    // head itself is what gets refused.
    const tampering cases[] = {
        {"writable by the group", text, fs::perms(0664), "demo.journal: its group (gid "},
        {"writable by all", text, fs::perms(0646), "demo.journal: every user may write to it"},
        {"a head line edited", "kvinstall-journal 1 00000000\n" + text.substr(text.find('\n') + 1), fs::perms(0644),
         "cannot be used"},
        {"cut inside its head", text.substr(0, 40), fs::perms(0644), "cannot be used"},
    };
    for (const tampering &c : cases) {
        SCOPED_TRACE(c.what);
        // Content and mode are both set anew for each case, so nothing carries over from the one
        // before. The mode is set after writing, which makes it exact whatever the umask.
        write_file(journal, c.content);
        fs::permissions(journal, c.perms);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"--status", target()}, std::vector<std::string>{"--uninstall", target()},
              std::vector<std::string>{"--target", target()}}) {
            RunResult refused = run(good, args);
            // Status 1 and not FAILED: the run is turned away before it changes anything. The
            // three commands share one journal, so each must also leave it in place for the next.
            EXPECT_EQ(refused.exit_status, 1) << args[0] << "\n" << refused.describe();
            EXPECT_TRUE(contains(refused.err, c.reason)) << args[0] << "\n" << refused.err;
            EXPECT_EQ(names_below(target()), before) << args[0];
        }
    }
}

}  // namespace
