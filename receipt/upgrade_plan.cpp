/*
 * Compares what the package is known to have put in place with what is there now, and turns the
 * difference into saves, removals and receipt entries. known_files merges the old receipt and the
 * journal into one known_tree; plan_saves and plan_upgrade each build it afresh, so they need the
 * same receipt and journal to agree. The caller carries out the planned saves and passes them back
 * as plan_upgrade's saved argument, and count_actions tallies the file actions at the end.
 * Observations are only looked up here, never made.
 */
#include "receipt/upgrade_plan.hpp"

#include <cstring>

namespace kv::receipt {
namespace {

observation observed(const observations &now, const std::string &path) {
    auto found = now.find(path);
    if (found != now.end()) return found->second;
    observation unseen;
    unseen.state = PATH_UNREADABLE;
    return unseen;
}

// The pointers lead into entries, so that vector must outlive the map and must not be resized
// meanwhile. When a path occurs twice, the later entry wins.
std::map<std::string, const receipt_entry *> by_path(const std::vector<receipt_entry> &entries) {
    std::map<std::string, const receipt_entry *> paths;
    for (const receipt_entry &entry : entries) paths[entry.path] = &entry;
    return paths;
}

void add_known(known_tree *known, const receipt_entry &entry) {
    if (entry.is_dir) {
        if (entry.created) known->made_dirs.insert(entry.path);
        return;
    }
    // A path enters files once, when it is first met, while each further entry for it only adds a
    // version.
    auto [versions, fresh] = known->versions.try_emplace(entry.path);
    if (fresh) known->files.push_back(entry.path);
    versions->second.push_back(entry);
}

// Where a changed file's copy goes: the save an earlier run already made of
// this very content, or the first free save name.
bool choose_save_name(const std::string &path, const observation &content, const observations &now,
                      planned_save *save) {
    // With f.kvsave holding other content and f.kvsave.1 missing, the answer is f.kvsave.1 with
    // exists false. A name without an observation comes back as unreadable, so it is passed over
    // as taken.
    for (unsigned number = 0; number < SAVE_NAMES_MAX; ++number) {
        const std::string name = save_name(path, number);
        const observation there = observed(now, name);
        if (there.state == PATH_MISSING) {
            *save = {path, name, false};
            return true;
        }
        // The hash means something only for a regular file, so a link or an unreadable file never
        // matches an earlier save and needs a free name.
        if (content.state == PATH_FILE && there.state == PATH_FILE &&
            std::memcmp(there.sha256, content.sha256, SHA256_SIZE) == 0) {
            *save = {path, name, true};
            return true;
        }
    }
    return false;
}

}  // namespace

bool changed_since_installed(const receipt_entry &listed, const observation &now) {
    return now.state != PATH_FILE || std::memcmp(now.sha256, listed.sha256, SHA256_SIZE) != 0;
}

known_tree known_files(const contents *old, const journal *unfinished) {
    known_tree known;
    if (old)
        for (const receipt_entry &entry : old->entries) add_known(&known, entry);
    // After an unfinished run a path may hold the old receipt's content or the one the journal
    // lists; with both recorded as versions, neither is mistaken for the administrator's change.
    if (unfinished) {
        for (const receipt_entry &entry : unfinished->placed) add_known(&known, entry);
        for (const receipt_entry &entry : unfinished->dropping) add_known(&known, entry);
        known.journal_saves.insert(unfinished->saves.begin(), unfinished->saves.end());
    }
    return known;
}

bool package_content(const known_tree &known, const std::string &path, const observation &now) {
    const auto versions = known.versions.find(path);
    if (versions == known.versions.end()) return false;
    for (const receipt_entry &version : versions->second)
        if (!changed_since_installed(version, now)) return true;
    return false;
}

std::string save_name(const std::string &path, unsigned number) {
    return path + ".kvsave" + (number == 0 ? std::string() : "." + std::to_string(number));
}

std::vector<planned_save> plan_saves(const contents *old, const journal *unfinished, const observations &now,
                                     const std::vector<receipt_entry> *installed) {
    const known_tree known = known_files(old, unfinished);
    const auto replaced = installed ? by_path(*installed) : std::map<std::string, const receipt_entry *>();
    std::vector<planned_save> saves;
    for (const std::string &path : known.files) {
        // replaced holds directories too, so a changed file whose path becomes a directory is
        // still saved.
        if (installed && !replaced.count(path)) continue;
        const observation seen = observed(now, path);
        // A second name keeps a regular file, or the link the administrator
        // put in its place; one that cannot be read cannot be told
        // unchanged, so it is kept as well.
        if (seen.state != PATH_FILE && seen.state != PATH_UNREADABLE && seen.state != PATH_LINK) continue;
        if (package_content(known, path, seen)) continue;
        planned_save save;
        if (choose_save_name(path, seen, now, &save)) saves.push_back(save);
    }
    return saves;
}

upgrade_plan plan_upgrade(const contents *old, const journal *unfinished, const observations &now,
                          const std::vector<receipt_entry> &installed, const std::vector<planned_save> &saved,
                          const std::set<std::string> &shared) {
    const known_tree known = known_files(old, unfinished);
    const auto new_paths = by_path(installed);
    std::set<std::string> saved_paths;
    for (const planned_save &save : saved) saved_paths.insert(save.path);

    upgrade_plan plan;
    for (const auto &[path, entry] : new_paths) {
        receipt_entry next = *entry;
        if (next.is_dir) {
            // The writer may have found this directory already there, made by the earlier
            // installation. Without this the new receipt would lose that record, and a later
            // upgrade that drops the directory would not list it for removal.
            if (known.made_dirs.count(path)) next.created = true;
        }
        plan.entries.push_back(next);
        // A directory where the old version had a file replaces that file.
        if (saved_paths.count(path)) plan.files.push_back({path, FILE_SAVED});
        else if (!next.is_dir) plan.files.push_back({path, known.versions.count(path) ? FILE_REPLACED : FILE_ADDED});
        else if (known.versions.count(path)) plan.files.push_back({path, FILE_REPLACED});
    }
    // Only a save this run or the unfinished one made goes: one that was
    // there before is the administrator's.
    for (const planned_save &save : saved)
        if (!new_paths.count(save.path) && (!save.exists || known.journal_saves.count(save.save_as)))
            plan.unneeded_saves.push_back(save.save_as);
    for (const std::string &path : known.files) {
        if (new_paths.count(path)) continue;
        const observation seen = observed(now, path);
        if (seen.state == PATH_MISSING) continue;
        // shared is tested first, so a file another package lists stays even when its content is
        // unchanged. FILE_KEPT takes the rest, which includes a link, a directory or an unreadable
        // path where the file was.
        const file_action action = shared.count(path)                 ? FILE_SHARED
                                   : package_content(known, path, seen) ? FILE_REMOVED
                                                                        : FILE_KEPT;
        plan.files.push_back({path, action});
    }
    // Reverse order of the paths puts every directory before its parent.
    for (auto path = known.made_dirs.rbegin(); path != known.made_dirs.rend(); ++path)
        if (!new_paths.count(*path)) plan.dirs_to_remove.push_back(*path);
    return plan;
}

upgrade_counts count_actions(const std::vector<planned_file> &files) {
    upgrade_counts counts;
    for (const planned_file &file : files) {
        switch (file.action) {
        case FILE_ADDED: ++counts.added; break;
        // A saved file was also replaced, so it counts in both: one FILE_SAVED and one
        // FILE_REPLACED give saved 1 and replaced 2.
        case FILE_SAVED: ++counts.saved; [[fallthrough]];
        case FILE_REPLACED: ++counts.replaced; break;
        case FILE_KEPT:
        case FILE_SHARED: ++counts.kept; break;
        case FILE_REMOVED: ++counts.removed; break;
        }
    }
    return counts;
}

}  // namespace kv::receipt
