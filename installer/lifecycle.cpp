#include "installer/lifecycle.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "format/package_format.hpp"
#include "format/reader.hpp"
#include "extract/extract.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/temp_program.hpp"
#include "lib/alloc/alloc.hpp"
#include "lib/io/fd_io.hpp"
#include "lib/string/json_text.hpp"
#include "lib/string/terminal_text.hpp"
#include "receipt/receipt.hpp"
#include "receipt/receipt_store.hpp"
#include "receipt/tree_beneath.hpp"
#include "receipt/trusted_path.hpp"
#include "receipt/upgrade_plan.hpp"

namespace kv::install {

using namespace kv::receipt;

namespace {

struct dir_closer {
    int fd;
    ~dir_closer() {
        if (fd >= 0) ::close(fd);
    }
};

void json_string(const std::string &text) { std::fputs(json_quoted(text).c_str(), stdout); }

void json_list(const char *key, const std::vector<std::string> &items) {
    std::printf(", \"%s\": [", key);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) std::fputs(", ", stdout);
        json_string(items[i]);
    }
    std::putchar(']');
}

int fail_receipt(const char *dir, const std::string &name, const std::string &problem) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: the receipt %s/%s cannot be used: %s. Nothing was changed.\n", shown(dir).c_str(),
                 receipt_dir_path(receipt_file_name(name)).c_str(), problem.c_str());
    return STATUS_RECEIPT_ERROR;
}

int refuse_untrusted(const std::string &problem) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s; refusing to act on it. Nothing was run or removed.\n", problem.c_str());
    return STATUS_RECEIPT_ERROR;
}

// Opens the install directory for --status and --uninstall: fd -1 when there
// is none. False, after saying why, when it cannot be believed.
bool open_checked_install_dir(const char *dir, int *fd) {
    std::string problem;
    if (open_trusted_dir(dir, fd, &problem) != UNTRUSTED) return true;
    refuse_untrusted(problem);
    return false;
}

// Reads the receipt of an opened install directory; a status to end with
// when it cannot be used (after saying why), else -1.
int load_checked_receipt(int dir_fd, const char *dir, const std::string &name, receipt::contents *r,
                         receipt_load *load) {
    std::string problem;
    *load = dir_fd < 0 ? RECEIPT_ABSENT : load_receipt(dir_fd, dir, name, r, &problem);
    if (*load == RECEIPT_UNTRUSTED) return refuse_untrusted(problem);
    if (*load == RECEIPT_BAD) return fail_receipt(dir, name, problem);
    // Below DIR only the links the receipt records lead anywhere.
    if (*load == RECEIPT_LOADED) follow_links_beneath(dir_fd, r->links);
    return -1;
}

// The files other packages installed in the same directory list: this
// package's uninstall leaves them to theirs.
std::set<std::string> files_of_other_packages(int dir_fd, const char *dir, const std::string &name) {
    std::set<std::string> files;
    for (const receipt::contents &other : other_receipts(dir_fd, dir, name))
        for (const receipt_entry &entry : other.entries)
            if (!entry.is_dir) files.insert(entry.path);
    return files;
}

// Reads the journal a run that did not finish left; a status to end with
// when it cannot be used (after saying why), else -1.
int load_checked_journal(int dir_fd, const char *dir, const std::string &name, journal *j, receipt_load *load) {
    std::string problem;
    *load = dir_fd < 0 ? RECEIPT_ABSENT : load_journal(dir_fd, dir, name, j, &problem);
    if (*load == RECEIPT_UNTRUSTED) return refuse_untrusted(problem);
    if (*load == RECEIPT_BAD) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s. Nothing was changed.\n", problem.c_str());
        return STATUS_RECEIPT_ERROR;
    }
    return -1;
}

size_t files_among(const std::vector<receipt_entry> &entries) {
    return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](const receipt_entry &entry) {
        return !entry.is_dir;
    }));
}

enum undo_outcome { UNDO_DONE, UNDO_FAILED };

// Puts the undo script in the temporary program file, from the package's
// record or from the bytes read beside the receipt; "" when it could not.
std::string write_undo_program(const undo_script_source &undo, const std::string &script) {
    const temp_program program = open_temp_program(0755);
    FILE *file = program.fd >= 0 ? ::fdopen(program.fd, "w") : nullptr;
    if (!file) {
        if (program.fd >= 0) ::close(program.fd);
        std::printf("Error: cannot create the undo script file %s\n", program.path.c_str());
        return {};
    }
    bool whole = true;
    if (undo.from_package) {
        whole = ::lseek(undo.package_fd, static_cast<off_t>(undo.body_offset), SEEK_SET) >= 0 &&
                extract::extract_script_record(extract::extraction, undo.package_fd, undo.length, file) ==
                    extract::RECORD_WHOLE;
        if (!whole) std::printf("Error: the undo script could not be unpacked whole\n");
    } else {
        whole = std::fwrite(script.data(), 1, script.size(), file) == script.size();
    }
    if (std::fclose(file) != 0) whole = false;
    if (whole) return program.path;
    std::remove(program.path.c_str());
    return {};
}

// The undo script an uninstallation is to run, settled (and for the copy
// beside the receipt, checked and read) before anything is said or done.
struct undo_plan {
    bool run = false;
    std::string script;  // the copy beside the receipt
};

// False, after saying why, when the copy beside the receipt cannot be
// trusted.
bool plan_undo_script(int dir_fd, const char *dir, const std::string &name, const receipt::contents &r,
                      const undo_script_source &undo, undo_plan *plan) {
    if (undo.from_package) {
        plan->run = undo.has_record;
        if (r.undo_script && !undo.has_record)
            std::printf("The receipt lists an undo script, but this package has none: none is run\n");
        return true;
    }
    if (!r.undo_script) return true;
    std::string problem;
    switch (read_undo_script(dir_fd, dir, name, &plan->script, &problem)) {
    case ABSENT:
        std::printf("Undo script %s is missing; going on without it\n",
                    receipt_dir_path(undo_script_file_name(name)).c_str());
        return true;
    case UNTRUSTED: refuse_untrusted(problem); return false;
    case TRUSTED: plan->run = true; return true;
    }
    return false;
}

// Runs the vendor's undo script in dir with INSTALL_ROOT set, as the setup
// script ran. A script that cannot be run, or that fails, stops the
// uninstallation before anything is removed: what it was to undo may still
// be in use, and a second run can try again.
undo_outcome run_undo_script(int dir_fd, const char *dir, const std::string &name, const undo_script_source &undo,
                             const undo_plan &plan) {
    if (!plan.run) return UNDO_DONE;
    if (::fchdir(dir_fd) != 0 || ::setenv("INSTALL_ROOT", dir, 1) != 0) {
        std::printf("Error: cannot run the undo script: %s\n", std::strerror(errno));
        return UNDO_FAILED;
    }
    if (!installer.temp_dir) installer.temp_dir = kv::chk_strdup(choose_temp_dir());
    const std::string path = write_undo_program(undo, plan.script);
    if (path.empty()) return UNDO_FAILED;
    if (undo.from_package) std::printf("Running the package's undo script\n");
    else std::printf("Running undo script %s\n", receipt_dir_path(undo_script_file_name(name)).c_str());
    int wait_status = 0;
    if (!run_temp_program(path, nullptr, START_AS_SCRIPT, &wait_status)) return UNDO_FAILED;
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return UNDO_DONE;
    if (WIFSIGNALED(wait_status))
        std::printf("Error: the undo script was killed by signal %d\n", WTERMSIG(wait_status));
    else
        std::printf("Error: the undo script exited with status %d\n", WEXITSTATUS(wait_status));
    return UNDO_FAILED;
}

}  // namespace

bool read_package_identity(int fd, uint64_t file_size, std::string *name, std::string *version) {
    name->clear();
    version->clear();
    const uint64_t marker = format::find_marker(fd, file_size);
    if (marker == 0) return false;
    uint64_t offset = marker + format::PACKAGE_HEADER_SIZE;
    const std::string name_key = std::string(format::PACKAGE_NAME_VARIABLE) + "=";
    const std::string version_key = std::string(format::PACKAGE_VERSION_VARIABLE) + "=";
    // The identity comes first in a package; the whole walk stays cheap all
    // the same, since only environment bodies are read.
    while (offset < file_size) {
        format::record_head head;
        if (!format::read_record_head(fd, offset, &head)) break;
        if (head.type == format::RECORD_ENVIRONMENT && head.length <= format::ENVIRONMENT_RECORD_MAX) {
            std::string text(head.length, '\0');
            if (kv::read_fully(fd, text.data(), head.length) != head.length) break;
            text.resize(std::strlen(text.c_str()));
            if (text.compare(0, name_key.size(), name_key) == 0) *name = text.substr(name_key.size());
            if (text.compare(0, version_key.size(), version_key) == 0) *version = text.substr(version_key.size());
        }
        offset = format::next_record_offset(head);
    }
    return package_name_valid(*name);
}

bool left_behind_identity(const std::string &path, std::string *name, std::string *dir) {
    const std::string marker = std::string("/") + RECEIPT_DIR + "/uninstall-";
    const size_t at = path.rfind(marker);
    if (at == std::string::npos || path.find('/', at + marker.size()) != std::string::npos) return false;
    *name = path.substr(at + marker.size());
    *dir = at == 0 ? "/" : path.substr(0, at);
    return package_name_valid(*name);
}

// What the lifecycle acts on in DIR: the checked directory, the receipt and
// the journal of a run that did not finish, each as far as it is there.
struct installation_record {
    dir_closer root{-1};
    receipt::contents r;
    receipt_load load = RECEIPT_ABSENT;
    journal unfinished;
    receipt_load journal_load = RECEIPT_ABSENT;
};

// Opens DIR and reads its receipt and journal, every one checked; a status to
// end with when any of them cannot be used (after saying why), else -1.
int read_installation(const char *dir, const std::string &name, installation_record *record) {
    if (!open_checked_install_dir(dir, &record->root.fd)) return STATUS_RECEIPT_ERROR;
    if (int refused = load_checked_receipt(record->root.fd, dir, name, &record->r, &record->load); refused >= 0)
        return refused;
    return load_checked_journal(record->root.fd, dir, name, &record->unfinished, &record->journal_load);
}

int report_status(const char *dir, const std::string &name, const std::string *package_version, bool json) {
    installation_record record;
    if (int refused = read_installation(dir, name, &record); refused >= 0) return refused;
    const dir_closer &root = record.root;
    const receipt::contents &r = record.r;
    const receipt_load load = record.load;
    const journal &unfinished = record.unfinished;
    const bool incomplete = record.journal_load == RECEIPT_LOADED;
    std::vector<std::string> missing, changed;
    if (load == RECEIPT_LOADED) {
        for (const receipt_entry &entry : r.entries) {
            const path_state state = look_beneath(root.fd, entry.path);
            if (entry.is_dir) {
                if (state != PATH_DIRECTORY) (state == PATH_MISSING ? missing : changed).push_back(entry.path);
            } else if (state == PATH_MISSING) {
                missing.push_back(entry.path);
            } else if (!file_unchanged(root.fd, entry)) {
                changed.push_back(entry.path);
            }
        }
    }
    const bool installed = load == RECEIPT_LOADED;
    const bool same = installed && (!package_version || r.version == *package_version);
    const bool intact = missing.empty() && changed.empty();
    // An unfinished run says nothing about the files until it is finished
    // or undone, whichever version asks.
    const int status = incomplete ? STATUS_INCOMPLETE : !same ? STATUS_NOT_THIS : intact ? STATUS_INTACT : STATUS_CHANGED;
    const char *verdict = incomplete   ? "incomplete"
                          : !installed ? "not-installed"
                          : !same      ? "other-version"
                          : intact     ? "intact"
                                       : "changed";
    if (json) {
        std::fputs("{\"name\": ", stdout);
        json_string(name);
        std::fputs(", \"dir\": ", stdout);
        json_string(dir);
        std::fputs(", \"installed\": ", stdout);
        std::fputs(installed ? "true" : "false", stdout);
        std::fputs(", \"installed_version\": ", stdout);
        if (installed) json_string(r.version);
        else std::fputs("null", stdout);
        std::fputs(", \"package_version\": ", stdout);
        if (package_version) json_string(*package_version);
        else std::fputs("null", stdout);
        std::printf(", \"state\": \"%s\", \"exit_status\": %d", verdict, status);
        json_list("missing", missing);
        json_list("changed", changed);
        std::fputs(", \"unfinished\": ", stdout);
        if (incomplete) {
            std::fputs("{\"version\": ", stdout);
            json_string(unfinished.version);
            std::printf(", \"files_put_in_place\": %zu, \"files_being_removed\": %zu}", files_among(unfinished.placed),
                        files_among(unfinished.dropping));
        } else {
            std::fputs("null", stdout);
        }
        std::fputs("}\n", stdout);
        return status;
    }
    if (!installed) {
        std::printf("%s is not installed in %s\n", shown(name).c_str(), shown(dir).c_str());
    } else {
        std::printf("%s %s is installed in %s\n", shown(name).c_str(), shown(r.version).c_str(), shown(dir).c_str());
        if (package_version)
            std::printf("This package is version %s: %s\n", shown(*package_version).c_str(),
                        same ? "the one installed" : "another version");
        for (const std::string &path : missing) std::printf("Missing: %s\n", shown(path).c_str());
        for (const std::string &path : changed) std::printf("Changed: %s\n", shown(path).c_str());
    }
    if (incomplete)
        std::printf("A run of %s %s into %s did not finish: %zu files put in place, %zu being removed\n"
                    "Run the package again to finish it, or uninstall to remove what it put in place\n",
                    shown(name).c_str(), shown(unfinished.version).c_str(), shown(dir).c_str(),
                    files_among(unfinished.placed), files_among(unfinished.dropping));
    std::printf("Status: %s\n", verdict);
    return status;
}

undo_script_source package_undo_script(int fd, uint64_t file_size) {
    undo_script_source undo;
    undo.from_package = true;
    undo.package_fd = fd;
    const uint64_t marker = format::find_marker(fd, file_size);
    if (marker == 0) return undo;
    format::record_head head;
    for (uint64_t offset = marker + format::PACKAGE_HEADER_SIZE;
         offset < file_size && format::read_record_head(fd, offset, &head); offset = format::next_record_offset(head)) {
        if (head.type != format::RECORD_UNINSTALL_SCRIPT) continue;
        // The last one counts, as in an installation, which keeps the last.
        undo.has_record = true;
        undo.body_offset = format::record_body_offset(head);
        undo.length = head.length;
    }
    return undo;
}

int uninstall_package(const char *dir, const std::string &name, const undo_script_source &undo) {
    installation_record record;
    if (int refused = read_installation(dir, name, &record); refused >= 0) return refused;
    const dir_closer &root = record.root;
    const receipt::contents &r = record.r;
    const journal &unfinished = record.unfinished;
    const bool installed = record.load == RECEIPT_LOADED, incomplete = record.journal_load == RECEIPT_LOADED;
    if (!installed && !incomplete) {
        std::printf("%s is not installed in %s: nothing to remove\n", shown(name).c_str(), shown(dir).c_str());
        return STATUS_NOT_THIS;
    }
    undo_plan plan;
    // A first installation that did not finish left no receipt: what its
    // setup did is not known to be done, so nothing is run to undo it.
    if (installed && !plan_undo_script(root.fd, dir, name, r, undo, &plan)) return STATUS_RECEIPT_ERROR;
    if (!installed && undo.has_record)
        std::printf("The installation did not finish: the package's undo script is not run\n");
    std::printf("Uninstalling %s %s from %s\n", shown(name).c_str(),
                shown(installed ? r.version : unfinished.version).c_str(), shown(dir).c_str());
    if (run_undo_script(root.fd, dir, name, undo, plan) != UNDO_DONE) {
        std::printf("Uninstall of %s stopped: nothing was removed, and the receipt stays for a second run\n",
                    shown(name).c_str());
        return 1;
    }
    unsigned removed = 0, kept = 0, failed = 0;
    const std::set<std::string> shared = files_of_other_packages(root.fd, dir, name);
    // The receipt's files and those the unfinished run put in place or was
    // removing: each holding one of the package's contents for it goes.
    const known_tree known = known_files(installed ? &r : nullptr, incomplete ? &unfinished : nullptr);
    for (const std::string &path : known.files) {
        const observation now = observe_beneath(root.fd, path);
        if (now.state == PATH_MISSING) continue;
        if (shared.count(path)) {
            std::printf("Kept %s: shared, another package in %s lists it\n", shown(path).c_str(), shown(dir).c_str());
            ++kept;
            continue;
        }
        if (!package_content(known, path, now)) {
            std::printf("Kept %s: changed since it was installed\n", shown(path).c_str());
            ++kept;
            continue;
        }
        if (int error = remove_file_beneath(root.fd, path)) {
            std::printf("Cannot remove %s: %s\n", shown(path).c_str(), std::strerror(error));
            ++failed;
            continue;
        }
        ++removed;
    }
    // Only directories this package made, and only when nothing is left in
    // them; the deepest first.
    for (auto path = known.made_dirs.rbegin(); path != known.made_dirs.rend(); ++path)
        remove_dir_beneath(root.fd, *path);
    if (failed) {
        std::printf("Uninstall of %s incomplete: %u removed, %u kept, %u could not be removed; the receipt stays\n",
                    shown(name).c_str(), removed, kept, failed);
        return 1;
    }
    // The receipt last: until it is gone, a second run can finish the job.
    remove_file_beneath(root.fd, receipt_dir_path(undo_script_file_name(name)));
    remove_file_beneath(root.fd, receipt_dir_path(uninstaller_file_name(name)));
    remove_journal(root.fd, name);
    remove_file_beneath(root.fd, receipt_dir_path(receipt_file_name(name)));
    remove_dir_beneath(root.fd, RECEIPT_DIR);
    std::printf("Uninstalled %s: %u removed, %u kept\n", shown(name).c_str(), removed, kept);
    return 0;
}

bool find_left_behind_identity(std::string *name, std::string *dir) {
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) return false;
    self.resize(static_cast<size_t>(length));
    return left_behind_identity(self, name, dir);
}

namespace {

// --status or --uninstall for package `name`; package_version is null for the
// left-behind uninstaller, which has no package. undo says which undo script
// an uninstallation runs.
int run_receipt_action(const command_line &line, const std::string &name, const std::string *package_version,
                       const undo_script_source &undo) {
    if (line.action == ACTION_STATUS) return report_status(line.action_value, name, package_version, line.json_output);
    return uninstall_package(line.action_value, name, undo);
}

}  // namespace

int run_lifecycle_action(const command_line &line, const char *invocation_name) {
    ::umask(022);
    std::signal(SIGPIPE, SIG_IGN);
    open_own_package(invocation_name);
    std::string name, version;
    if (!read_package_identity(installer.package_fd, installer.package_size, &name, &version)) {
        if (name.empty())
            std::fprintf(stderr, "%s: this package has no name, so its installations keep no receipt\n",
                         installer.package_path);
        else
            std::fprintf(stderr, "%s: this package's name %s is not valid, so it cannot have been installed\n",
                         installer.package_path, kv::escape_control_characters(name).c_str());
        return STATUS_RECEIPT_ERROR;
    }
    return run_receipt_action(line, name, &version, package_undo_script(installer.package_fd, installer.package_size));
}

int run_left_behind(const command_line &line, const char *invocation_name, const std::string &name,
                    const std::string &dir) {
    switch (line.action) {
    case ACTION_UNINSTALL:
    // Without a package: its undo script is the one beside the receipt.
    case ACTION_STATUS: return run_receipt_action(line, name, nullptr, undo_script_source{});
    case ACTION_VERSION: write_version(stdout); return 0;
    default:
        std::fprintf(stderr,
                     "%s: this program removes %s from %s: run it with --uninstall, or with --status to\n"
                     "check the installed files\n",
                     invocation_name, kv::escape_control_characters(name).c_str(),
                     kv::escape_control_characters(dir).c_str());
        return 1;
    }
}

}  // namespace kv::install
