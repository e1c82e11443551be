// The upgrade's decision: from the old receipt, the journal of a run that
// did not finish, what is at their paths and what the new installation puts
// in place, which files are saved (and under which name), replaced, kept or
// removed, which directories go, what the new receipt records and the counts
// of the summary line. Each case runs both steps as an installation does:
// the saves before unpacking (members not known yet), then the plan with the
// saves that were made.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "receipt/upgrade_plan.hpp"

namespace kv::receipt {
// Plans that differ name their paths and actions in the failure.
void PrintTo(const planned_file &file, std::ostream *out) { *out << file.path << ":" << file.action; }
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stand in the
// namespace of the types they print. The mark "(there)" means that the save exists already and
// need not be made.
void PrintTo(const planned_save &save, std::ostream *out) {
    *out << save.path << "->" << save.save_as << (save.exists ? " (there)" : "");
}
}  // namespace kv::receipt

namespace {

using namespace kv::receipt;

// One byte of the digest stands for the content: file("app", 1) and seen_file(1) have the same
// content, while seen_file(7) is an edited file. The size is fixed at 1, so contents differ by
// digest alone.
receipt_entry file(const std::string &path, unsigned char content) {
    receipt_entry entry;
    entry.path = path;
    entry.mode = 0644;
    entry.size = 1;
    entry.sha256[0] = content;
    return entry;
}

// The created flag tells a directory the installation made from one it found; when the new version
// drops them, the first kind is removed and the second stays.
receipt_entry dir(const std::string &path, bool created) {
    receipt_entry entry;
    entry.is_dir = true;
    entry.created = created;
    entry.mode = 0755;
    entry.path = path;
    return entry;
}

observation seen_file(unsigned char content) {
    observation seen;
    seen.state = PATH_FILE;
    seen.sha256[0] = content;
    return seen;
}

// For a path that has no content to compare, such as a missing one, a link or a file that cannot
// be read.
observation seen(path_state state) {
    observation what;
    what.state = state;
    return what;
}

contents old_receipt(std::vector<receipt_entry> entries) {
    contents old;
    old.name = "demo";
    old.version = "1";
    old.entries = std::move(entries);
    return old;
}

// What the keeper looks at before unpacking: each known file and its save
// names up to the first free one. A case gives what is there; the first
// save name of every known file not given is free.
observations as_the_keeper_observes(const contents *old, const journal *unfinished, observations now) {
    // try_emplace leaves an observation the case gave and adds a default one otherwise, so
    // etc/app.conf gets a free etc/app.conf.kvsave. A case whose first save name is taken by other
    // content must itself give the names after it, up to a free one.
    for (const std::string &path : known_files(old, unfinished).files) now.try_emplace(save_name(path, 0));
    return now;
}

// The old receipt, what is on disk and the new members go in; the other fields are what the two
// steps must answer. A path that is absent from now was not looked at, which differs from one
// given as PATH_MISSING: when the new version drops the file, the first is kept and the second
// gets no action.
struct upgrade_case {
    const char *what;
    std::optional<contents> old;
    observations now;
    std::vector<receipt_entry> installed;
    // These are the paths to save, without the save names: no case in this table puts anything at
    // a save name, so the test expects the first name for each.
    std::vector<std::string> saves;
    // The order matters: the new version's files come first, sorted by path, then the dropped ones
    // in the order of the old receipt.
    std::vector<planned_file> files;
    std::vector<std::string> unneeded_saves;
    // Reverse path order, which puts children before their parent: ab, a/b/c, a/b, a. A directory
    // has to be empty before it can be removed, so its children must go first.
    std::vector<std::string> dirs_to_remove;
    // The order is added, replaced, removed, kept, saved. FILE_SAVED counts twice, as replaced and
    // as saved, so one such file gives {0, 1, 0, 0, 1}; FILE_SHARED counts as kept.
    upgrade_counts counts;
    std::set<std::string> shared = {};  // files other packages' receipts list
};

// A dropped file is removed when its digest matches the receipt and no other package lists it.
// Where doc turns from a directory into a file, doc is installed again under that name, so it is
// absent from dirs_to_remove although the old receipt has it as made; its two files are removed
// and doc/sub is the one directory to go. The path "elsewhere" in the shared set belongs to
// neither version and must have no effect.
std::vector<upgrade_case> cases() {
    return {
        {"a first installation adds everything",
         std::nullopt,
         {},
         {dir("bin", true), file("bin/app", 1), file("README", 2)},
         {},
         {{"README", FILE_ADDED}, {"bin/app", FILE_ADDED}},
         {},
         {},
         {2, 0, 0, 0, 0}},
        {"an unchanged file is replaced without a save",
         old_receipt({file("app", 1)}),
         {{"app", seen_file(1)}},
         {file("app", 9)},
         {},
         {{"app", FILE_REPLACED}},
         {},
         {},
         {0, 1, 0, 0, 0}},
        {"a changed file is saved first, then replaced",
         old_receipt({file("etc/app.conf", 1)}),
         {{"etc/app.conf", seen_file(7)}},
         {file("etc/app.conf", 9)},
         {"etc/app.conf"},
         {{"etc/app.conf", FILE_SAVED}},
         {},
         {},
         {0, 1, 0, 0, 1}},
        {"an unchanged file the new version drops is removed",
         old_receipt({file("old-tool", 1)}),
         {{"old-tool", seen_file(1)}},
         {},
         {},
         {{"old-tool", FILE_REMOVED}},
         {},
         {},
         {0, 0, 1, 0, 0}},
        {"a changed file the new version drops is kept, and its save was not needed",
         old_receipt({file("notes", 1)}),
         {{"notes", seen_file(2)}},
         {},
         {"notes"},
         {{"notes", FILE_KEPT}},
         {"notes.kvsave"},
         {},
         {0, 0, 0, 1, 0}},
        {"a missing file is neither saved nor counted when dropped, and replaced when installed again",
         old_receipt({file("gone", 1), file("back", 2)}),
         {{"gone", seen(PATH_MISSING)}, {"back", seen(PATH_MISSING)}},
         {file("back", 2)},
         {},
         {{"back", FILE_REPLACED}},
         {},
         {},
         {0, 1, 0, 0, 0}},
        {"a link, a device or an unreadable file at a dropped name is kept; only a file or a link can be saved",
         old_receipt({file("link", 1), file("device", 2), file("unreadable", 3), file("dir", 4)}),
         {{"link", seen(PATH_LINK)},
          {"device", seen(PATH_OTHER)},
          {"unreadable", seen(PATH_UNREADABLE)},
          {"dir", seen(PATH_DIRECTORY)}},
         {},
         {"link", "unreadable"},
         {{"link", FILE_KEPT}, {"device", FILE_KEPT}, {"unreadable", FILE_KEPT}, {"dir", FILE_KEPT}},
         {"link.kvsave", "unreadable.kvsave"},
         {},
         {0, 0, 0, 4, 0}},
        {"the administrator's link at a listed name is saved before the new file replaces it",
         old_receipt({file("bin/app", 1)}),
         {{"bin/app", seen(PATH_LINK)}},
         {file("bin/app", 2)},
         {"bin/app"},
         {{"bin/app", FILE_SAVED}},
         {},
         {},
         {0, 1, 0, 0, 1}},
        {"a file that becomes a directory is replaced; a directory that becomes a file goes with its files",
         old_receipt({file("plugins", 1), dir("doc", true), file("doc/a", 2), dir("doc/sub", true),
                      file("doc/sub/b", 3)}),
         {{"plugins", seen_file(1)}, {"doc/a", seen_file(2)}, {"doc/sub/b", seen_file(3)}},
         {dir("plugins", true), file("plugins/x", 4), file("doc", 5)},
         {},
         {{"doc", FILE_ADDED}, {"plugins", FILE_REPLACED}, {"plugins/x", FILE_ADDED}, {"doc/a", FILE_REMOVED},
          {"doc/sub/b", FILE_REMOVED}},
         {},
         {"doc/sub"},
         {2, 1, 2, 0, 0}},
        {"a changed file that becomes a directory is saved first",
         old_receipt({file("plugins", 1)}),
         {{"plugins", seen_file(9)}},
         {dir("plugins", true)},
         {"plugins"},
         {{"plugins", FILE_SAVED}},
         {},
         {},
         {0, 1, 0, 0, 1}},
        {"a dropped file another package's receipt lists stays, changed or not",
         old_receipt({file("lib/common.so", 1), file("lib/edited.so", 2), file("lib/mine.so", 3)}),
         {{"lib/common.so", seen_file(1)}, {"lib/edited.so", seen_file(20)}, {"lib/mine.so", seen_file(3)}},
         {},
         {"lib/edited.so"},
         {{"lib/common.so", FILE_SHARED}, {"lib/edited.so", FILE_SHARED}, {"lib/mine.so", FILE_REMOVED}},
         {"lib/edited.so.kvsave"},
         {},
         {0, 0, 1, 2, 0},
         {"lib/common.so", "lib/edited.so", "elsewhere"}},
        {"a dropped file nobody looked at is kept, never removed unseen",
         old_receipt({file("unseen", 1)}),
         {},
         {},
         {"unseen"},
         {{"unseen", FILE_KEPT}},
         {"unseen.kvsave"},
         {},
         {0, 0, 0, 1, 0}},
        {"directories the old installation made and the new one drops go, children first; others stay",
         old_receipt({dir("a", true), dir("a/b", true), dir("a/b/c", true), dir("ab", true), dir("found", false),
                      dir("kept", true)}),
         {},
         {dir("kept", false)},
         {},
         {},
         {},
         {"ab", "a/b/c", "a/b", "a"},
         {0, 0, 0, 0, 0}},
        {"one upgrade with every kind of file, counted",
         old_receipt({dir("share", true), file("share/same", 1), file("share/edited", 2), file("share/dropped", 3),
                      file("share/dropped-edited", 4), file("share/missing", 5)}),
         {{"share/same", seen_file(1)},
          {"share/edited", seen_file(20)},
          {"share/dropped", seen_file(3)},
          {"share/dropped-edited", seen_file(40)},
          {"share/missing", seen(PATH_MISSING)}},
         {dir("share", false), file("share/same", 11), file("share/edited", 12), file("share/new", 13)},
         {"share/edited", "share/dropped-edited"},
         {{"share/edited", FILE_SAVED},
          {"share/new", FILE_ADDED},
          {"share/same", FILE_REPLACED},
          {"share/dropped", FILE_REMOVED},
          {"share/dropped-edited", FILE_KEPT}},
         {"share/dropped-edited.kvsave"},
         {},
         {1, 2, 1, 1, 1}},
    };
}

TEST(UpgradePlan, EachCaseSavesAndPlansAsTheKeeperDoes) {
    for (const upgrade_case &c : cases()) {
        SCOPED_TRACE(c.what);
        const contents *old = c.old ? &*c.old : nullptr;
        // With null for the members, plan_saves cannot tell a replaced file from a dropped one and
        // asks for a save of both when they were changed. plan_upgrade then sorts this out: notes
        // is saved as notes.kvsave, turns out to be dropped, is kept in place, and notes.kvsave is
        // listed as unneeded.
        const std::vector<planned_save> saves =
            plan_saves(old, nullptr, as_the_keeper_observes(old, nullptr, c.now), nullptr);
        std::vector<std::string> saved_paths;
        for (const planned_save &save : saves) {
            saved_paths.push_back(save.path);
            EXPECT_EQ(save.save_as, save.path + ".kvsave");
            EXPECT_FALSE(save.exists);
        }
        EXPECT_EQ(saved_paths, c.saves);
        // This step gets c.now without the free save names added for the first one, so it learns
        // of the saves from the list passed to it.
        const upgrade_plan plan = plan_upgrade(old, nullptr, c.now, c.installed, saves, c.shared);
        EXPECT_EQ(plan.files, c.files);
        EXPECT_EQ(plan.unneeded_saves, c.unneeded_saves);
        EXPECT_EQ(plan.dirs_to_remove, c.dirs_to_remove);
        // The counts come from the file actions alone; directories and unneeded saves have no part
        // in them.
        const upgrade_counts counts = count_actions(plan.files);
        EXPECT_EQ(counts.added, c.counts.added);
        EXPECT_EQ(counts.replaced, c.counts.replaced);
        EXPECT_EQ(counts.removed, c.counts.removed);
        EXPECT_EQ(counts.kept, c.counts.kept);
        EXPECT_EQ(counts.saved, c.counts.saved);
    }
}

// The new receipt lists what was installed, as it was installed; a directory
// made by the first version and found existing by the second stays recorded
// as made, so uninstall still removes it.
TEST(UpgradePlan, NewReceiptKeepsDirectoriesTheOldInstallationMadeAsMade) {
    // The directory "made" was created by the old version and found by the new one, "found" was
    // there both times and "fresh" is new. The recorded flag must be true when either installation
    // made the directory.
    const contents old = old_receipt({dir("made", true), dir("found", false), file("made/app", 1)});
    const std::vector<receipt_entry> installed = {dir("made", false), dir("found", false), dir("fresh", true),
                                                  file("made/app", 2)};
    const upgrade_plan plan = plan_upgrade(&old, nullptr, {}, installed, {});
    // A wrong count has to stop the test here, because the loop uses the plan's indexes on the
    // four expected entries and would read past their end.
    ASSERT_EQ(plan.entries.size(), 4u);
    struct expected_entry {
        const char *path;
        bool is_dir;
        bool created;
    };
    // Entries come sorted by path, whatever the order of the installed list: "made" was installed
    // first but stands third.
    const expected_entry expected[] = {
        {"found", true, false}, {"fresh", true, true}, {"made", true, true}, {"made/app", false, false}};
    for (size_t i = 0; i < plan.entries.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(plan.entries[i].path, expected[i].path);
        EXPECT_EQ(plan.entries[i].is_dir, expected[i].is_dir);
        EXPECT_EQ(plan.entries[i].created, expected[i].created);
    }
    EXPECT_EQ(plan.entries[3].sha256[0], 2) << "a file is recorded with its new content";
    // "made" is recorded as the package's own but is still installed, so it must not be planned
    // for removal.
    EXPECT_TRUE(plan.dirs_to_remove.empty());
}

// With the new members known beforehand, only changed files they replace
// are saved: a changed file the new version drops is kept where it is.
TEST(UpgradePlan, SavesWithTheMembersKnownAreOnlyThoseReplaced) {
    // Two files were changed, one that is replaced and one that is dropped; the third still has
    // the digest 3 of the receipt and needs no save either way.
    const contents old = old_receipt({file("replaced", 1), file("dropped", 2), file("same", 3)});
    const observations now = as_the_keeper_observes(
        &old, nullptr, {{"replaced", seen_file(10)}, {"dropped", seen_file(20)}, {"same", seen_file(3)}});
    const std::vector<receipt_entry> installed = {file("replaced", 4), file("same", 5)};
    EXPECT_EQ(plan_saves(&old, nullptr, now, &installed),
              (std::vector<planned_save>{{"replaced", "replaced.kvsave", false}}));
    EXPECT_EQ(plan_saves(&old, nullptr, now, nullptr),
              (std::vector<planned_save>{{"replaced", "replaced.kvsave", false}, {"dropped", "dropped.kvsave", false}}));
}

// ---- After a run that did not finish, and with earlier saves ------------

journal unfinished_run(std::vector<receipt_entry> placed, std::vector<std::string> saves = {},
                       std::vector<receipt_entry> dropping = {}) {
    journal j;
    j.name = "demo";
    j.version = "2";
    // placed is what the run had put in place, saves the names of the copies it made, and dropping
    // the old entries it was to remove. A rerun takes the digests in placed and dropping for the
    // package's own content, just like those of the old receipt.
    j.placed = std::move(placed);
    j.saves = std::move(saves);
    j.dropping = std::move(dropping);
    return j;
}

// Rows here give full planned_save values, because the name and the exists flag are what varies: a
// save may be reused or may take a later name. There are no counts, which the first table covers.
struct rerun_case {
    const char *what;
    std::optional<contents> old;
    std::optional<journal> unfinished;
    observations now;
    std::vector<receipt_entry> installed;
    std::vector<planned_save> saves;
    std::vector<planned_file> files;
    std::vector<std::string> unneeded_saves;
    std::vector<std::string> dirs_to_remove;
};

// Saves are matched by content. With app.conf and app.conf.kvsave both at 7 the existing save is
// reused and exists is true; with 8 against 7 the earlier save stays and app.conf.kvsave.1 is
// used. A reused save is listed as unneeded when the journal names it: notes.kvsave goes, while
// mine.kvsave, absent from the journal, stays. A save newly made by this run, such as
// lib/edited.kvsave, can be unneeded without being in the journal.
std::vector<rerun_case> rerun_cases() {
    return {
        {"a file the unfinished run put in place is the package's: replaced, not saved",
         old_receipt({file("app", 1)}),
         unfinished_run({file("app", 2)}),
         {{"app", seen_file(2)}},
         {file("app", 2)},
         {},
         {{"app", FILE_REPLACED}},
         {},
         {}},
        {"content neither the receipt nor the journal knows is the administrator's: saved",
         old_receipt({file("app.conf", 1)}),
         unfinished_run({file("app.conf", 2)}),
         {{"app.conf", seen_file(3)}},
         {file("app.conf", 2)},
         {{"app.conf", "app.conf.kvsave", false}},
         {{"app.conf", FILE_SAVED}},
         {},
         {}},
        {"the edit the unfinished run saved is not saved a second time",
         old_receipt({file("app.conf", 1)}),
         unfinished_run({}, {"app.conf.kvsave"}),
         {{"app.conf", seen_file(7)}, {"app.conf.kvsave", seen_file(7)}},
         {file("app.conf", 2)},
         {{"app.conf", "app.conf.kvsave", true}},
         {{"app.conf", FILE_SAVED}},
         {},
         {}},
        {"an earlier save of other content stays; the next one is FILE.kvsave.1",
         old_receipt({file("app.conf", 1)}),
         std::nullopt,
         {{"app.conf", seen_file(8)}, {"app.conf.kvsave", seen_file(7)}, {"app.conf.kvsave.1", seen(PATH_MISSING)}},
         {file("app.conf", 2)},
         {{"app.conf", "app.conf.kvsave.1", false}},
         {{"app.conf", FILE_SAVED}},
         {},
         {}},
        {"after FILE.kvsave.1 comes FILE.kvsave.2; a save name that is not a file is taken too",
         old_receipt({file("app.conf", 1)}),
         std::nullopt,
         {{"app.conf", seen_file(9)},
          {"app.conf.kvsave", seen_file(7)},
          {"app.conf.kvsave.1", seen(PATH_LINK)},
          {"app.conf.kvsave.2", seen(PATH_MISSING)}},
         {file("app.conf", 2)},
         {{"app.conf", "app.conf.kvsave.2", false}},
         {{"app.conf", FILE_SAVED}},
         {},
         {}},
        {"of two unneeded saves the unfinished run's goes, the administrator's own stays",
         old_receipt({file("notes", 1), file("mine", 2)}),
         unfinished_run({}, {"notes.kvsave"}),
         {{"notes", seen_file(5)},
          {"notes.kvsave", seen_file(5)},
          {"mine", seen_file(6)},
          {"mine.kvsave", seen_file(6)}},
         {},
         {{"notes", "notes.kvsave", true}, {"mine", "mine.kvsave", true}},
         {{"notes", FILE_KEPT}, {"mine", FILE_KEPT}},
         {"notes.kvsave"},
         {}},
        {"the removal phase is finished when the new receipt had already taken its place",
         old_receipt({file("app", 2)}),
         unfinished_run({file("app", 2)}, {}, {file("legacy/old", 1), dir("legacy/sub", true), dir("legacy", true)}),
         {{"app", seen_file(2)}, {"legacy/old", seen_file(1)}},
         {file("app", 2)},
         {},
         {{"app", FILE_REPLACED}, {"legacy/old", FILE_REMOVED}},
         {},
         {"legacy/sub", "legacy"}},
        {"after a failed first installation: its files the new package drops go, edited ones stay",
         std::nullopt,
         unfinished_run({dir("lib", true), file("lib/new", 3), file("lib/edited", 4), dir("gone", true)}),
         {{"lib/new", seen_file(3)}, {"lib/edited", seen_file(9)}},
         {dir("lib", false)},
         {{"lib/edited", "lib/edited.kvsave", false}},
         {{"lib/new", FILE_REMOVED}, {"lib/edited", FILE_KEPT}},
         {"lib/edited.kvsave"},
         {"gone"}},
    };
}

TEST(UpgradePlan, ARerunTellsTheUnfinishedRunsFilesAndSavesFromTheAdministrators) {
    for (const rerun_case &c : rerun_cases()) {
        SCOPED_TRACE(c.what);
        const contents *old = c.old ? &*c.old : nullptr;
        const journal *unfinished = c.unfinished ? &*c.unfinished : nullptr;
        // The journal goes to both steps: here it tells the run's own content from an edit, and in
        // plan_upgrade it adds the files and directories that the run placed or was still to
        // remove.
        const std::vector<planned_save> saves =
            plan_saves(old, unfinished, as_the_keeper_observes(old, unfinished, c.now), nullptr);
        EXPECT_EQ(saves, c.saves);
        // No shared set is passed, so no dropped file is held back for another package.
        const upgrade_plan plan = plan_upgrade(old, unfinished, c.now, c.installed, saves);
        EXPECT_EQ(plan.files, c.files);
        EXPECT_EQ(plan.unneeded_saves, c.unneeded_saves);
        EXPECT_EQ(plan.dirs_to_remove, c.dirs_to_remove);
    }
}

// A directory the unfinished run made is found there by the rerun's writer;
// it stays recorded as made, so an uninstallation removes it.
TEST(UpgradePlan, DirectoriesTheUnfinishedRunMadeAreRecordedAsMade) {
    // The journal has lib as made and does not mention etc. The rerun finds both in place, so
    // created is false for both in its installed list, and with no old receipt the journal is what
    // tells them apart.
    const journal unfinished = unfinished_run({dir("lib", true), file("lib/new", 3)});
    const upgrade_plan plan =
        plan_upgrade(nullptr, &unfinished, {}, {dir("lib", false), dir("etc", false), file("lib/new", 3)}, {});
    ASSERT_EQ(plan.entries.size(), 3u);
    EXPECT_EQ(plan.entries[0].path, "etc");
    EXPECT_FALSE(plan.entries[0].created);
    EXPECT_EQ(plan.entries[1].path, "lib");
    EXPECT_TRUE(plan.entries[1].created);
    // lib/new was placed by the unfinished run, so it counts as replaced rather than added, even
    // though there is no old receipt and nothing was observed at its path.
    EXPECT_EQ(plan.files, (std::vector<planned_file>{{"lib/new", FILE_REPLACED}}));
}

}  // namespace
