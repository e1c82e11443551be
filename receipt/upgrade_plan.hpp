// What an installation of a named package does to what an earlier one left,
// decided from plain facts and nothing else: the old receipt (or none), what
// is at each path now, and the entries the new installation puts in place.
// Nothing here touches a file or prints; the installer gathers the facts,
// carries the plan out and says what it did.
//
// The decision comes in two steps, because an installation learns its
// members only as it unpacks them:
//   - before unpacking, plan_saves: which old files the administrator
//     changed, so that each keeps a second name FILE.kvsave before anything
//     can replace it;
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

#include "receipt/receipt.hpp"
#include "receipt/tree_beneath.hpp"

namespace kv::receipt {

// What is at each path, by path relative to the install directory. A path
// that is not there was not looked at: it counts as unreadable, so nothing
// unseen is removed.
using observations = std::map<std::string, observation>;

// Whether what is at a path is no longer the file the receipt lists.
bool changed_since_installed(const receipt_entry &listed, const observation &now);

// The old receipt's files to keep as FILE.kvsave before unpacking: those the
// administrator changed (or that cannot be read to tell), or replaced by a
// link of their own, where a hard link can keep them. installed null: the new members are not known yet, so any
// of them may be replaced; else only those the new installation puts in
// place. `now` is what is at the old receipt's files before unpacking.
std::vector<std::string> plan_saves(const contents &old, const observations &now,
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
    // The files installed (in path order), then the dropped ones of the old
    // receipt (in its order); a dropped file already gone is not listed.
    std::vector<planned_file> files;
    // FILE.kvsave names made before unpacking that turned out not to be
    // needed: the new installation did not put anything at their file.
    std::vector<std::string> unneeded_saves;
    // Directories the old installation made that the new one no longer
    // has: removed when empty, children before their parents.
    std::vector<std::string> dirs_to_remove;
    // The new receipt's entries, in path order: a directory the old
    // installation made stays recorded as made.
    std::vector<receipt_entry> entries;
};

// old null: a first installation. now: what is at the old receipt's files
// the new installation does not put in place. installed: the new
// installation's entries (a directory's `created` as the writer found it).
// saved: the paths given a FILE.kvsave name before unpacking. shared: the
// files other packages' receipts in the same directory list.
upgrade_plan plan_upgrade(const contents *old, const observations &now, const std::vector<receipt_entry> &installed,
                          const std::set<std::string> &saved, const std::set<std::string> &shared = {});

// The counts the summary line gives, from the actions as they were carried
// out (a removal that failed is a file kept).
upgrade_counts count_actions(const std::vector<planned_file> &files);

}  // namespace kv::receipt
