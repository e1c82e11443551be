#include "installer/receipt_keeper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "format/package_format.hpp"
#include "format/reader.hpp"
#include "format/signature_block.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "receipt/journal.hpp"
#include "receipt/receipt.hpp"
#include "receipt/receipt_store.hpp"
#include "receipt/tree_beneath.hpp"
#include "receipt/upgrade_plan.hpp"

namespace kv::install {

using namespace kv::receipt;

namespace {

constexpr const char *SAVE_SUFFIX = ".kvsave";
// Both the undo script and the uninstaller are written executable.
constexpr int PROGRAM_MODE = 0755;

// Lets unique_ptr close the undo script's temporary file, which also deletes it, as it comes from
// tmpfile.
struct file_closer {
    void operator()(FILE *file) const { std::fclose(file); }
};

struct keeper {
    std::string name;
    std::string version;
    bool prepared = false;
    int dir_fd = -1;
    std::string dir;                          // the install directory of the old receipt
    bool has_old = false;
    receipt::contents old;
    bool has_unfinished = false;              // an earlier run left its journal
    journal unfinished;
    bool journal_started = false;             // this run's journal is there: DIR is being changed
    std::vector<planned_save> saved;          // files given a save name before unpacking
    std::map<std::string, const receipt_entry *> old_by_path;  // old's entries
    std::set<std::string> shared;             // files other packages' receipts in the directory list
    std::set<std::string> made_way;           // names looked at as a member came, so that it could be put there
    observations removed_early;               // old files removed to make way, as they were seen before
    std::vector<planned_save> foreign_saves;  // what the administrator had at a name this version adds
    known_tree known;                         // what the old receipt and an unfinished run's journal list
    std::set<std::string> journaled_dirs;     // directories told to the journal before the writer made them
    // One entry per path, a later report replacing an earlier one; the map's order is also the
    // order of entries in the receipt.
    std::map<std::string, receipt_entry> installed;  // by path relative to the install directory
    std::unique_ptr<FILE, file_closer> undo_script;
};

keeper keep;

// Archives sent to standard output install nothing to account for, so they count as unnamed.
bool named() { return !keep.name.empty() && !installer.archive_to_stdout; }

// A member name as the writer saw it, relative to the working directory, as
// a path relative to the install directory; empty when it lies elsewhere.
std::string path_in_install_dir(const char *name) {
    // The current install directory may lie below the one the receipt belongs to. With keep.dir
    // "/opt/app" and install_dir "/opt/app/plugins", the member "./lib/x" becomes "plugins/lib/x".
    if (!installer.install_dir || keep.dir.empty()) return {};
    std::string here = installer.install_dir;
    std::string prefix;
    if (here != keep.dir) {
        // The slash is part of the comparison, so "/opt/app2" does not count as inside "/opt/app".
        if (here.compare(0, keep.dir.size() + 1, keep.dir + "/") != 0) return {};
        prefix = here.substr(keep.dir.size() + 1) + "/";
    }
    std::string path = name;
    while (path.compare(0, 2, "./") == 0) path.erase(0, 2);
    while (!path.empty() && path.back() == '/') path.pop_back();
    path = prefix + path;
    // Absolute names, names with ".." and the install directory itself, given as "." or "./", fail
    // this check and go unrecorded.
    return receipt_path_valid(path) ? path : std::string();
}

// Does not return, which the RECEIPT_BAD case in prepare_receipt depends on: it has no break.
[[noreturn]] void refuse_receipt(const std::string &problem) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: the receipt %s/%s cannot be used: %s.\n", shown(keep.dir).c_str(),
                 receipt_dir_path(receipt_file_name(keep.name)).c_str(), problem.c_str());
    std::fputs("       Nothing was installed or removed; move the receipt away to install afresh.\n", stderr);
    installer_abort();
}

[[noreturn]] void refuse_journal(const std::string &problem) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s.\n", problem.c_str());
    std::fputs("       Nothing was installed or removed; move the journal away to install afresh.\n", stderr);
    installer_abort();
}

[[noreturn]] void refuse_untrusted(const std::string &problem) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s; refusing to upgrade over it. Nothing was installed or removed.\n",
                 problem.c_str());
    installer_abort();
}

bool same_directory(int a, int b) {
    struct stat first {}, second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// An upgrade believes the old receipt only in a directory no one else could
// have written to: keep.dir_fd becomes the checked descriptor.
void open_upgrade_dir() {
    int checked = -1;
    std::string problem;
    switch (open_trusted_dir(keep.dir.c_str(), &checked, &problem)) {
    case UNTRUSTED: refuse_untrusted(problem);
    case ABSENT: refuse_untrusted(shown(keep.dir) + ": it changed while it was being checked");
    case TRUSTED: break;
    }
    if (!same_directory(checked, keep.dir_fd)) {
        ::close(checked);
        refuse_untrusted(shown(keep.dir) + ": it changed while it was being checked");
    }
    ::close(keep.dir_fd);
    keep.dir_fd = checked;
}

const receipt::contents *old_receipt() { return keep.has_old ? &keep.old : nullptr; }
const journal *unfinished_journal() { return keep.has_unfinished ? &keep.unfinished : nullptr; }

// The directories an earlier run of the package wrote in: the parents of
// the known files (where their save names are made too) and the
// directories it made.
std::set<std::string> directories_of_known_files() {
    const known_tree known = known_files(old_receipt(), unfinished_journal());
    std::set<std::string> parents = known.made_dirs;
    parents.insert(std::string());
    for (const std::string &path : known.files) {
        const size_t slash = path.rfind('/');
        parents.insert(slash == std::string::npos ? std::string() : path.substr(0, slash));
    }
    return parents;
}

// What is at each known file and at its save names (up to the first free
// one), before anything is unpacked.
observations observe_known_files() {
    observations now;
    for (const std::string &path : known_files(old_receipt(), unfinished_journal()).files) {
        now[path] = observe_beneath(keep.dir_fd, path);
        for (unsigned number = 0; number < SAVE_NAMES_MAX; ++number) {
            const std::string name = save_name(path, number);
            now[name] = observe_beneath(keep.dir_fd, name);
            if (now[name].state == PATH_MISSING) break;
        }
    }
    return now;
}

// What is at each known file this installation did not put in place, once
// it is done (its scripts may have changed them too).
observations observe_dropped_files() {
    observations now;
    for (const std::string &path : known_files(old_receipt(), unfinished_journal()).files)
        if (!keep.installed.count(path)) now[path] = observe_beneath(keep.dir_fd, path);
    return now;
}

// What is at each known file this installation did not put in place:
// removed early to make way, or as it is now.
observations observe_dropped_or_removed_files() {
    observations now = observe_dropped_files();
    for (const auto &[path, seen] : keep.removed_early)
        if (now.count(path)) now[path] = seen;
    return now;
}

bool saved_before_unpacking(const std::string &path) {
    return std::any_of(keep.saved.begin(), keep.saved.end(),
                       [&](const planned_save &save) { return save.path == path; });
}

const receipt_entry *old_entry(const std::string &path) {
    const auto found = keep.old_by_path.find(path);
    return found == keep.old_by_path.end() ? nullptr : found->second;
}

// Whether the name is a link the writer goes through to a directory.
bool leads_to_directory(const std::string &path) {
    struct stat status {};
    return ::fstatat(keep.dir_fd, path.c_str(), &status, 0) == 0 && S_ISDIR(status.st_mode);
}

// The administrator's file or link at a name this version adds keeps a
// second name (FILE.kvsave, or the first of FILE.kvsave.1, .2, ... that is
// free) before the writer puts the package's in its place.
bool save_foreign(const std::string &path, path_state state) {
    if (state != PATH_FILE && state != PATH_LINK) return false;
    if (keep.shared.count(path)) return false;
    // What an unfinished run of this package put there is its own.
    if (package_content(keep.known, path, observe_beneath(keep.dir_fd, path))) return false;
    for (unsigned number = 0; number < SAVE_NAMES_MAX; ++number) {
        const std::string name = save_name(path, number);
        if (observe_beneath(keep.dir_fd, name).state != PATH_MISSING) continue;
        if (link_beneath(keep.dir_fd, path, name) != 0) return false;
        keep.foreign_saves.push_back({path, name, false});
        return true;
    }
    return false;
}

// A file of the old version is taken away for something else at its name
// only when it is unchanged or its content has a save name.
void remove_old_file_early(const receipt_entry &listed) {
    const observation seen = observe_beneath(keep.dir_fd, listed.path);
    if (changed_since_installed(listed, seen) && !saved_before_unpacking(listed.path)) return;
    if (remove_file_beneath(keep.dir_fd, listed.path) == 0) keep.removed_early[listed.path] = seen;
}

// A name where this version needs a directory (a member's parent, or a
// directory member) that holds something else: a file of the old version,
// or the administrator's file or link, which is saved first.
void make_way_for_directory(const std::string &path) {
    if (!keep.made_way.insert(path).second) return;
    const path_state state = look_beneath(keep.dir_fd, path);
    if (state == PATH_DIRECTORY || state == PATH_MISSING || leads_to_directory(path)) return;
    const receipt_entry *listed = old_entry(path);
    if (listed && !listed->is_dir) remove_old_file_early(*listed);
    else if (!listed && save_foreign(path, state)) remove_file_beneath(keep.dir_fd, path);
}

// A directory the old version made where this one has a file: it goes,
// with the old version's files in it, when they are all unchanged and
// nothing else is in it.
void remove_old_directory_early(const std::string &path) {
    const std::string below = path + "/";
    std::vector<const receipt_entry *> files;
    std::vector<std::string> dirs;
    for (const receipt_entry &entry : keep.old.entries) {
        if (entry.path.compare(0, below.size(), below) != 0) continue;
        if (!entry.is_dir) files.push_back(&entry);
        else if (entry.created) dirs.push_back(entry.path);
    }
    for (const receipt_entry *file : files) {
        const observation seen = observe_beneath(keep.dir_fd, file->path);
        if (seen.state != PATH_MISSING && changed_since_installed(*file, seen)) return;
    }
    for (const receipt_entry *file : files) remove_old_file_early(*file);
    // Reverse order of the paths puts every directory before its parent.
    std::sort(dirs.rbegin(), dirs.rend());
    for (const std::string &dir : dirs) remove_dir_beneath(keep.dir_fd, dir);
    remove_dir_beneath(keep.dir_fd, path);
}

// A name where this version puts a file: the old version's directory, or
// the administrator's file or link at a name the old version did not list.
void make_way_for_file(const std::string &path) {
    if (!keep.made_way.insert(path).second) return;
    const path_state state = look_beneath(keep.dir_fd, path);
    const receipt_entry *listed = old_entry(path);
    if (state == PATH_DIRECTORY && listed && listed->is_dir && listed->created) remove_old_directory_early(path);
    else if (!listed) save_foreign(path, state);
}

// Before the writer makes a member of an upgrade: what is in its way.
void make_way(const std::string &path, bool is_directory) {
    const std::string own = std::string(RECEIPT_DIR) + "/";
    if ((!keep.has_old && !keep.has_unfinished) || path == RECEIPT_DIR || path.compare(0, own.size(), own) == 0) return;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        make_way_for_directory(path.substr(0, slash));
    if (is_directory) make_way_for_directory(path);
    else make_way_for_file(path);
}

// The CRC and signer of the package being installed, as its receipt and
// journal record them.
void read_package_identity(uint32_t *package_crc, std::string *signer) {
    // Called between records too: the next record is read from where the
    // last one ended.
    const off_t position = ::lseek(installer.package_fd, 0, SEEK_CUR);
    format::package_header header{};
    const format::header_status read = format::read_header(installer.package_fd, installer.package_offset, &header);
    if (position >= 0) ::lseek(installer.package_fd, position, SEEK_SET);
    if (read != format::HEADER_OK) return;
    *package_crc = header.stored_crc;
    format::signature_block block{};
    if (format::read_signature_block(header.bytes, &block) == format::SIGNATURE_PRESENT) {
        char hex[format::KEY_HEX_SIZE];
        format::key_to_hex(block.public_key, hex);
        *signer = hex;
    }
}

[[noreturn]] void fail_journal(int error) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: cannot write the journal in %s/%s: %s. Nothing was installed.\n",
                 shown(keep.dir).c_str(), RECEIPT_DIR, std::strerror(error));
    installer_abort();
}

// This run's journal, before its first change to the tree: what the
// unfinished run before it knew is carried over, so that a kill of this run
// loses none of it.
void start_run_journal() {
    journal j;
    j.name = keep.name;
    j.version = keep.version;
    std::string signer;
    read_package_identity(&j.package_crc, &signer);
    if (keep.has_old) j.old_receipt = receipt_id(keep.old);
    if (keep.has_unfinished) {
        j.placed = keep.unfinished.placed;
        j.saves = keep.unfinished.saves;
        j.dropping = keep.unfinished.dropping;
    }
    if (int error = start_journal(keep.dir_fd, j)) fail_journal(error);
    keep.journal_started = true;
}

int journal_lines(const std::string &lines) {
    return lines.empty() ? 0 : append_journal(keep.dir_fd, keep.name, lines);
}

std::string text_of_error(int error) { return std::strerror(error); }

// The removal phase: every known content of each file to remove (the rerun
// may find the old receipt replaced and must still tell them), and the
// directories to remove.
std::string removal_phase_lines(const upgrade_plan &plan) {
    const known_tree known = known_files(old_receipt(), unfinished_journal());
    std::string lines;
    for (const planned_file &file : plan.files) {
        if (file.action != FILE_REMOVED) continue;
        for (const receipt_entry &version : known.versions.at(file.path)) lines += journal_dropping_line(version);
    }
    for (const std::string &path : plan.dirs_to_remove) {
        receipt_entry dir;
        dir.is_dir = dir.created = true;
        dir.path = path;
        lines += journal_dropping_line(dir);
    }
    return lines;
}

// Reads the first count bytes of the file; a short read is a failure.
bool copy_range(int from_fd, uint64_t count, std::string *bytes) {
    bytes->resize(count);
    return count == 0 || kv::pread_fully(from_fd, bytes->data(), count, 0) == count;
}

}  // namespace

void note_identity_entry(const char *text) {
    const std::string entry = text;
    const std::string name_key = std::string(format::PACKAGE_NAME_VARIABLE) + "=";
    const std::string version_key = std::string(format::PACKAGE_VERSION_VARIABLE) + "=";
    if (entry.compare(0, name_key.size(), name_key) == 0) {
        // A name that cannot be a receipt's file name would fail the
        // installation at its very end, with every file in place: refused
        // before anything is installed.
        const std::string name = entry.substr(name_key.size());
        if (!package_name_valid(name) && !installer.archive_to_stdout) {
            std::fflush(stdout);
            std::fprintf(stderr,
                         "Error: the package name %s is not valid: a name is 1 to %zu letters, digits, '.', '_', "
                         "'-' and '+'. Nothing was installed.\n",
                         shown(name).c_str(), format::PACKAGE_NAME_MAX);
            installer_abort();
        }
        keep.name = package_name_valid(name) ? name : std::string();
    } else if (entry.compare(0, version_key.size(), version_key) == 0) {
        keep.version = entry.substr(version_key.size());
    }
}

void prepare_receipt() {
    if (keep.prepared || !named() || !installer.install_dir) return;
    keep.prepared = true;
    keep.dir = installer.install_dir;
    keep.dir_fd = open_install_dir(keep.dir.c_str());
    if (keep.dir_fd < 0) return;  // reported when the receipt is written
    // A first installation believes nothing in DIR; one that finds a
    // receipt or the journal of a run that did not finish believes them
    // only once they are checked.
    if (receipt_present(keep.dir_fd, keep.name) || journal_present(keep.dir_fd, keep.name)) {
        open_upgrade_dir();
        std::string problem;
        switch (load_receipt(keep.dir_fd, keep.dir, keep.name, &keep.old, &problem)) {
        case RECEIPT_ABSENT: break;
        case RECEIPT_UNTRUSTED: refuse_untrusted(problem);
        case RECEIPT_BAD: refuse_receipt(problem);
        case RECEIPT_LOADED: keep.has_old = true; break;
        }
        switch (load_journal(keep.dir_fd, keep.dir, keep.name, &keep.unfinished, &problem)) {
        case RECEIPT_ABSENT: break;
        case RECEIPT_UNTRUSTED: refuse_untrusted(problem);
        case RECEIPT_BAD: refuse_journal(problem);
        case RECEIPT_LOADED: keep.has_unfinished = true; break;
        }
        // A killed run may have left the temporaries it was writing through.
        remove_stale_receipt_temporaries(keep.dir_fd, keep.name);
        for (const std::string &parent : directories_of_known_files()) {
            remove_stale_link_temporaries(keep.dir_fd, parent);
            remove_stale_writer_temporaries(keep.dir_fd, parent, extract::archive_temp_owner);
        }
    }
    keep.known = known_files(old_receipt(), unfinished_journal());
    if (keep.has_old) {
        for (const receipt_entry &entry : keep.old.entries) keep.old_by_path[entry.path] = &entry;
        // Below DIR only the links this receipt records lead anywhere.
        follow_links_beneath(keep.dir_fd, keep.old.links);
        for (const receipt::contents &other : other_receipts(keep.dir_fd, keep.dir, keep.name))
            for (const receipt_entry &entry : other.entries)
                if (!entry.is_dir) keep.shared.insert(entry.path);
    }
    start_run_journal();
    // A hard link keeps the administrator's content: the writer renames its
    // new file over the name and never writes through it.
    const std::vector<planned_save> saves = plan_saves(old_receipt(), unfinished_journal(), observe_known_files(), nullptr);
    std::string lines;
    for (const planned_save &save : saves)
        if (!save.exists) lines += journal_save_line(save.save_as);
    if (int error = journal_lines(lines)) fail_journal(error);
    for (const planned_save &save : saves)
        if (save.exists || link_beneath(keep.dir_fd, save.path, save.save_as) == 0) keep.saved.push_back(save);
}

int note_files_to_rename(void *, const extract::archive_report *files, size_t count) {
    if (!keep.journal_started) return 0;
    std::string lines;
    for (size_t i = 0; i < count; ++i) {
        receipt_entry entry;
        entry.path = path_in_install_dir(files[i].name);
        if (entry.path.empty() || !files[i].sha256) continue;
        entry.mode = files[i].mode & 07777;
        entry.size = files[i].size;
        std::memcpy(entry.sha256, files[i].sha256, SHA256_SIZE);
        lines += journal_placed_line(entry);
    }
    return journal_lines(lines);
}

bool receipt_wanted() { return keep.prepared && keep.dir_fd >= 0; }

void note_installed(const extract::archive_report &report) {
    if (!receipt_wanted() || !report.name) return;
    const std::string path = path_in_install_dir(report.name);
    if (path.empty()) return;
    if (report.kind == extract::ARCHIVE_REPORT_EXTRACTING) {
        make_way(path, report.is_directory);
        // A directory the writer is about to make is told to the journal
        // first: killed right after the writer made it, a rerun still finds
        // it the package's.
        if (report.is_directory && keep.journal_started && !keep.journaled_dirs.count(path) &&
            look_beneath(keep.dir_fd, path) == PATH_MISSING) {
            receipt_entry dir;
            dir.path = path;
            dir.is_dir = dir.created = true;
            dir.mode = report.mode & 07777;
            if (journal_lines(journal_placed_line(dir)) == 0) keep.journaled_dirs.insert(path);
        }
        return;
    }
    receipt_entry entry;
    entry.path = path;
    entry.mode = report.mode & 07777;
    if (report.kind == extract::ARCHIVE_REPORT_FILE_INSTALLED) {
        entry.size = report.size;
        std::memcpy(entry.sha256, report.sha256, SHA256_SIZE);
    } else if (report.kind == extract::ARCHIVE_REPORT_DIRECTORY_MADE) {
        entry.is_dir = true;
        entry.created = !report.existed;
        // Made by an earlier member of this installation: still ours.
        auto earlier = keep.installed.find(path);
        if (earlier != keep.installed.end() && earlier->second.is_dir && earlier->second.created)
            entry.created = true;
        // One made as a parent before a member named it is told now: a
        // rerun finds it there and still counts it as made by the package.
        else if (entry.created && keep.journal_started && !keep.journaled_dirs.count(path))
            journal_lines(journal_placed_line(entry));
    } else {
        return;
    }
    keep.installed[path] = entry;
}

void handle_uninstall_script_record(uint32_t length) {
    // Outside a named installation the record is passed over.
    if (!named()) return;
    FILE *file = std::tmpfile();
    if (!file) {
        std::printf("Error: cannot keep the undo script: %s\n", std::strerror(errno));
        installer.install_failed = 1;
        return;
    }
    // Closes the script of an earlier record, if there was one: the last one counts.
    keep.undo_script.reset(file);
    if (extract::extract_script_record(extract::extraction, installer.package_fd, length, file) !=
        extract::RECORD_WHOLE) {
        std::printf("Error: the undo script could not be unpacked whole\n");
        // A partial script is dropped, and the failure flag keeps finish_receipt from writing a
        // receipt.
        keep.undo_script.reset();
        installer.install_failed = 1;
    }
}

void finish_receipt() {
    if (!keep.prepared) return;
    std::vector<receipt_entry> installed;
    for (const auto &[path, entry] : keep.installed) installed.push_back(entry);
    upgrade_plan plan = plan_upgrade(old_receipt(), unfinished_journal(), observe_dropped_or_removed_files(), installed,
                                     keep.saved, keep.shared);
    // Saved names of files this package replaced are the administrator's
    // copies; the others were not needed.
    std::map<std::string, std::string> save_names;
    for (const planned_save &save : keep.saved) save_names[save.path] = save.save_as;
    for (const planned_file &file : plan.files)
        if (file.action == FILE_SAVED)
            std::printf("Saved %s as %s: changed since it was installed\n", shown(file.path).c_str(),
                        shown(save_names[file.path]).c_str());
    for (const planned_save &save : keep.foreign_saves)
        std::printf("Saved %s as %s: %s did not install it\n", shown(save.path).c_str(), shown(save.save_as).c_str(),
                    shown(keep.name).c_str());
    for (const std::string &name : plan.unneeded_saves) remove_file_beneath(keep.dir_fd, name);
    // A failed run leaves its journal: the record of what it put in place,
    // for --status, --uninstall and the rerun.
    if (installer.install_failed || keep.dir_fd < 0) {
        if (keep.dir_fd < 0) {
            std::printf("Error: cannot write the receipt in %s\n", shown(keep.dir).c_str());
            installer.install_failed = 1;
        }
        return;
    }
    receipt::contents next;
    next.name = keep.name;
    next.version = keep.version;
    next.installed = static_cast<int64_t>(std::time(nullptr));
    read_package_identity(&next.package_crc, &next.signer);
    next.entries = plan.entries;
    // The directory links the writer went through, as it found them: only
    // those lead anywhere for the lifecycle.
    std::vector<std::string> paths;
    for (const receipt_entry &entry : next.entries) paths.push_back(entry.is_dir ? entry.path + "/" : entry.path);
    next.links = links_leading_to(keep.dir_fd, paths);

    int error = 0;
    // The undo script and the uninstaller first: a receipt is only written
    // once everything it promises is there.
    if (::mkdirat(keep.dir_fd, RECEIPT_DIR, 0755) != 0 && errno != EEXIST) error = errno;
    const std::string undo_path = receipt_dir_path(undo_script_file_name(keep.name));
    if (!error && keep.undo_script) {
        std::string script;
        std::fflush(keep.undo_script.get());
        struct stat status {};
        const int fd = ::fileno(keep.undo_script.get());
        if (::fstat(fd, &status) != 0 || !copy_range(fd, static_cast<uint64_t>(status.st_size), &script))
            error = EIO;
        if (!error) error = replace_file_beneath(keep.dir_fd, undo_path, script.data(), script.size(), PROGRAM_MODE);
        next.undo_script = !error;
    } else if (!error) {
        remove_file_beneath(keep.dir_fd, undo_path);
    }
    if (!error) {
        // The installer program alone, without the package: it reads the receipt.
        std::string program;
        if (!copy_range(installer.package_fd, installer.package_offset, &program)) error = EIO;
        if (!error)
            error = replace_file_beneath(keep.dir_fd, receipt_dir_path(uninstaller_file_name(keep.name)),
                                         program.data(), program.size(), PROGRAM_MODE);
    }
    // The removal phase goes into the journal before the new receipt takes
    // its place, and the old version's files go only after: whenever the
    // run stops, one receipt or the journal still lists each of them.
    if (!error) error = journal_lines(removal_phase_lines(plan));
    if (!error) error = store_receipt(keep.dir_fd, next);
    if (error) {
        std::printf("Error: cannot write the receipt in %s: %s\n", shown(keep.dir).c_str(),
                    text_of_error(error).c_str());
        installer.install_failed = 1;
        return;
    }
    for (planned_file &file : plan.files) {
        if (file.action == FILE_REMOVED && !keep.removed_early.count(file.path) &&
            remove_file_beneath(keep.dir_fd, file.path) != 0)
            file.action = FILE_KEPT;
        if (file.action == FILE_KEPT)
            std::printf("Kept %s: changed since it was installed\n", shown(file.path).c_str());
        if (file.action == FILE_SHARED)
            std::printf("Kept %s: shared, another package in %s lists it\n", shown(file.path).c_str(),
                        shown(keep.dir).c_str());
    }
    for (const std::string &path : plan.dirs_to_remove) remove_dir_beneath(keep.dir_fd, path);
    remove_journal(keep.dir_fd, keep.name);
    if (keep.has_old)
        std::printf("Upgraded %s from %s to %s: ", shown(keep.name).c_str(), shown(keep.old.version).c_str(),
                    shown(keep.version).c_str());
    else
        std::printf("Installed %s %s: ", shown(keep.name).c_str(), shown(keep.version).c_str());
    const upgrade_counts counts = count_actions(plan.files);
    std::printf("%u added, %u replaced, %u removed, %u kept, %u saved as %s\n", counts.added, counts.replaced,
                counts.removed, counts.kept, counts.saved + static_cast<unsigned>(keep.foreign_saves.size()),
                SAVE_SUFFIX);
}

}  // namespace kv::install
