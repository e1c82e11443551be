// What an installation of a named package does to what an earlier one left,
// decided from plain facts and nothing else: the old receipt (or none), the
// journal of a run that did not finish (or none), what is at each path now,
// and the entries the new installation puts in place.
// Nothing here touches a file or prints; the installer gathers the facts,
// carries the plan out and says what it did.
//
// The decision comes in two steps, because an installation learns its
// members only as it unpacks them:
//   - before unpacking, plan_saves: which old files the administrator
//     changed, so that each keeps a second name FILE.kvsave (or, when that
//     is taken, FILE.kvsave.1, .2, ...) before anything can replace it;
//   - once the members are known, plan_upgrade: what each path became
//     (added, replaced, saved and replaced, kept, removed), the directories
//     to remove, the new receipt's entries and the counts.
// A plan made before anything is unpacked calls both with the members listed
// beforehand.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "receipt/journal.hpp"
#include "receipt/receipt.hpp"
#include "receipt/tree_beneath.hpp"

namespace kv::receipt {

// What is at each path, by path relative to the install directory. A path
// that is not there was not looked at: it counts as unreadable, so nothing
// unseen is removed.
using observations = std::map<std::string, observation>;

// Whether what is at a path is no longer the file the receipt lists.
bool changed_since_installed(const receipt_entry &listed, const observation &now);

// What the package is known to have put in DIR: the old receipt's entries
// and those of an unfinished run's journal (the files it put in place, the
// ones it was removing, the directories it made). A file holding any of the
// contents known for its path is the package's own.
struct known_tree {
    std::vector<std::string> files;  // the old receipt's order, then the journal's
    std::map<std::string, std::vector<receipt_entry>> versions;  // by path: each content known for it
    std::set<std::string> made_dirs;      // directories the package made
    std::set<std::string> journal_saves;  // FILE.kvsave names the unfinished run made
};
known_tree known_files(const contents *old, const journal *unfinished);

// Whether what is at a known file's path is one of the package's own
// versions of it.
bool package_content(const known_tree &known, const std::string &path, const observation &now);

// The names that keep the administrator's copy of FILE: FILE.kvsave, then
// FILE.kvsave.1, .2, ... An existing one is never replaced; the keeper
// observes them in turn up to the first that is missing.
std::string save_name(const std::string &path, unsigned number);
constexpr unsigned SAVE_NAMES_MAX = 1000;

struct planned_save {
    std::string path;
    std::string save_as;  // the name that keeps the administrator's copy
    bool exists = false;  // a copy with this very content is there already: nothing to make
    bool operator==(const planned_save &) const = default;
};

// The known files to keep under a save name before unpacking: those the
// administrator changed (or that cannot be read to tell), or replaced by a
// link of their own, where a hard link can keep them. installed null: the new members are not known yet, so any
// of them may be replaced; else only those the new installation puts in
// place. `now` is what is at the known files and their save names before
// unpacking.
std::vector<planned_save> plan_saves(const contents *old, const journal *unfinished, const observations &now,
                                     const std::vector<receipt_entry> *installed);

enum file_action {
    FILE_ADDED,     // installed at a path the old receipt did not list
    FILE_REPLACED,  // installed over a file the old receipt listed
    FILE_SAVED,     // the same, after the administrator's copy got a FILE.kvsave name
    FILE_KEPT,      // listed, dropped by the new version, but changed: left alone
    FILE_REMOVED,   // listed, dropped by the new version, unchanged: to remove
    FILE_SHARED,    // listed, dropped, but another package's receipt lists it too: left alone
};

struct planned_file {
    std::string path;
    file_action action;
    bool operator==(const planned_file &) const = default;
};

struct upgrade_counts {
    unsigned added = 0;
    unsigned replaced = 0;  // FILE_SAVED included
    unsigned removed = 0;
    unsigned kept = 0;  // FILE_SHARED included
    unsigned saved = 0;
};

struct upgrade_plan {
    // The files installed (in path order), then the dropped known ones (in
    // known_tree order); a dropped file already gone is not listed.
    std::vector<planned_file> files;
    // Save names made before unpacking (by this run or the unfinished one)
    // that turned out not to be needed: the new installation did not put
    // anything at their file. Another copy of what is still there.
    std::vector<std::string> unneeded_saves;
    // Directories the old installation made that the new one no longer
    // has: removed when empty, children before their parents.
    std::vector<std::string> dirs_to_remove;
    // The new receipt's entries, in path order: a directory the old
    // installation made stays recorded as made.
    std::vector<receipt_entry> entries;
};

// old null: a first installation; unfinished null: the last run finished.
// now: what is at the known files the new installation does not put in
// place. installed: the new installation's entries (a directory's `created`
// as the writer found it). saved: the saves carried out before unpacking.
// shared: the files other packages' receipts in the same directory list.
upgrade_plan plan_upgrade(const contents *old, const journal *unfinished, const observations &now,
                          const std::vector<receipt_entry> &installed, const std::vector<planned_save> &saved,
                          const std::set<std::string> &shared = {});

// The counts the summary line gives, from the actions as they were carried
// out (a removal that failed is a file kept).
upgrade_counts count_actions(const std::vector<planned_file> &files);

}  // namespace kv::receipt
