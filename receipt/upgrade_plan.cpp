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

std::map<std::string, const receipt_entry *> by_path(const std::vector<receipt_entry> &entries) {
    std::map<std::string, const receipt_entry *> paths;
    for (const receipt_entry &entry : entries) paths[entry.path] = &entry;
    return paths;
}

}  // namespace

bool changed_since_installed(const receipt_entry &listed, const observation &now) {
    return now.state != PATH_FILE || std::memcmp(now.sha256, listed.sha256, SHA256_SIZE) != 0;
}

std::vector<std::string> plan_saves(const contents &old, const observations &now,
                                    const std::vector<receipt_entry> *installed) {
    const auto replaced = installed ? by_path(*installed) : std::map<std::string, const receipt_entry *>();
    std::vector<std::string> saves;
    for (const receipt_entry &entry : old.entries) {
        if (entry.is_dir) continue;
        if (installed && !replaced.count(entry.path)) continue;
        const observation seen = observed(now, entry.path);
        // A second name keeps a regular file, or the link the administrator
        // put in its place; one that cannot be read cannot be told
        // unchanged, so it is kept as well.
        if (seen.state != PATH_FILE && seen.state != PATH_UNREADABLE && seen.state != PATH_LINK) continue;
        if (changed_since_installed(entry, seen)) saves.push_back(entry.path);
    }
    return saves;
}

upgrade_plan plan_upgrade(const contents *old, const observations &now, const std::vector<receipt_entry> &installed,
                          const std::set<std::string> &saved, const std::set<std::string> &shared) {
    const auto new_paths = by_path(installed);
    std::set<std::string> old_files, old_created_dirs;
    if (old) {
        for (const receipt_entry &entry : old->entries) {
            if (!entry.is_dir) old_files.insert(entry.path);
            else if (entry.created) old_created_dirs.insert(entry.path);
        }
    }

    upgrade_plan plan;
    for (const auto &[path, entry] : new_paths) {
        receipt_entry next = *entry;
        if (next.is_dir) {
            if (old_created_dirs.count(path)) next.created = true;
        }
        plan.entries.push_back(next);
        // A directory where the old version had a file replaces that file.
        if (saved.count(path)) plan.files.push_back({path, FILE_SAVED});
        else if (!next.is_dir) plan.files.push_back({path, old_files.count(path) ? FILE_REPLACED : FILE_ADDED});
        else if (old_files.count(path)) plan.files.push_back({path, FILE_REPLACED});
    }
    for (const std::string &path : saved)
        if (!new_paths.count(path)) plan.unneeded_saves.push_back(path);
    if (old) {
        for (const receipt_entry &entry : old->entries) {
            if (entry.is_dir || new_paths.count(entry.path)) continue;
            const observation seen = observed(now, entry.path);
            if (seen.state == PATH_MISSING) continue;
            const file_action action = shared.count(entry.path)                ? FILE_SHARED
                                       : changed_since_installed(entry, seen) ? FILE_KEPT
                                                                              : FILE_REMOVED;
            plan.files.push_back({entry.path, action});
        }
    }
    // Reverse order of the paths puts every directory before its parent.
    for (auto path = old_created_dirs.rbegin(); path != old_created_dirs.rend(); ++path)
        if (!new_paths.count(*path)) plan.dirs_to_remove.push_back(*path);
    return plan;
}

upgrade_counts count_actions(const std::vector<planned_file> &files) {
    upgrade_counts counts;
    for (const planned_file &file : files) {
        switch (file.action) {
        case FILE_ADDED: ++counts.added; break;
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
