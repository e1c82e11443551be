/*
 * Reports on and removes what a named package installed, going by the receipt in the install
 * directory. Both actions open that directory once, load the receipt and look at each entry
 * beneath the open descriptor; a bad receipt ends them before anything is touched. Status sorts
 * entries into missing and changed, while uninstall runs the undo script, then removes unchanged
 * files, then directories, and the receipt near the end. The package name that selects the receipt
 * comes either from the package's environment records or from the path of the left-behind
 * uninstaller.
 */
#include "installer/receipt_actions.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format/package_format.hpp"
#include "format/reader.hpp"
#include "installer/child_process.hpp"
#include "installer/receipt.hpp"
#include "installer/receipt_store.hpp"
#include "installer/tree_beneath.hpp"
#include "lib/io/fd_io.hpp"
#include "lib/string/json_text.hpp"

namespace kv::install {
namespace {

// Closes the install directory at the end of the scope, so each early return releases it. A
// negative fd, from a directory that could not be opened, is left alone.
struct dir_closer {
    int fd;
    ~dir_closer() {
        if (fd >= 0) ::close(fd);
    }
};

void json_string(const std::string &text) { std::fputs(json_quoted(text).c_str(), stdout); }

// The text starts with a comma, so a member must already have been written to the object. An empty
// list still gives its key, as in , "missing": [].
void json_list(const char *key, const std::vector<std::string> &items) {
    std::printf(", \"%s\": [", key);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) std::fputs(", ", stdout);
        json_string(items[i]);
    }
    std::putchar(']');
}

// Promises that nothing was changed, so it may only be called before the undo script or any
// removal. Standard output is flushed first to keep earlier text ahead of the error.
int fail_receipt(const char *dir, const std::string &name, const std::string &problem) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: the receipt %s/%s cannot be used: %s. Nothing was changed.\n", shown(dir).c_str(),
                 receipt_dir_path(receipt_file_name(name)).c_str(), problem.c_str());
    return STATUS_RECEIPT_ERROR;
}

// Runs the vendor's undo script in dir with INSTALL_ROOT set, as the setup
// script ran; a script that cannot start is reported, and removal goes on.
void run_undo_script(int dir_fd, const char *dir, const std::string &name) {
    const std::string path = receipt_dir_path(undo_script_file_name(name));
    if (look_beneath(dir_fd, path) != PATH_FILE) {
        std::printf("Undo script %s is missing; going on without it\n", path.c_str());
        return;
    }
    // The script's path is relative to the install directory, so the working directory must change
    // before it is started. Going through the descriptor reaches the directory that was opened,
    // even if its name now leads elsewhere. The process stays there afterwards; the removals are
    // unaffected because they work from the descriptor.
    if (::fchdir(dir_fd) != 0 || ::setenv("INSTALL_ROOT", dir, 1) != 0) {
        std::printf("Cannot run the undo script %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    std::printf("Running undo script %s\n", path.c_str());
    // Without the flush, buffered lines could appear after the script's own output.
    std::fflush(stdout);
    int wait_status = 0;
    if (!run_program_and_wait(path.c_str(), nullptr, &wait_status))
        std::printf("The undo script could not be started\n");
    else if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0)
        std::printf("The undo script exited with status %d; going on with the removal\n", WEXITSTATUS(wait_status));
    else if (WIFSIGNALED(wait_status))
        std::printf("The undo script was killed by signal %d; going on with the removal\n", WTERMSIG(wait_status));
}

}  // namespace

// Walks the records from just behind the package header, and succeeds only if the name found may
// stand in a file name. The version is optional and stays empty when no record gives it. A head or
// body that cannot be read ends the walk, but what was found before it still counts.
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
        // The length comes from the package, so it is checked before it sizes a buffer. A longer
        // environment record is skipped, not treated as an error.
        if (head.type == format::RECORD_ENVIRONMENT && head.length <= format::ENVIRONMENT_RECORD_MAX) {
            std::string text(head.length, '\0');
            // No offset is passed here: the read relies on read_record_head having left the
            // descriptor at the start of the body.
            if (kv::read_fully(fd, text.data(), head.length) != head.length) break;
            // Cuts the text at its first null byte, so a terminator stored in the record does not
            // become part of the name or version.
            text.resize(std::strlen(text.c_str()));
            // The key includes the "=", so a variable whose name merely starts the same does not
            // match. If a variable occurs twice, the later record wins.
            if (text.compare(0, name_key.size(), name_key) == 0) *name = text.substr(name_key.size());
            if (text.compare(0, version_key.size(), version_key) == 0) *version = text.substr(version_key.size());
        }
        offset = format::next_record_offset(head);
    }
    return package_name_valid(*name);
}

// Splits the uninstaller's path into package and directory: /opt/app/.kvinstall/uninstall-foo
// gives foo and /opt/app. Both outputs may have been written even when the result is false, so
// callers must go by the result.
bool left_behind_identity(const std::string &path, std::string *name, std::string *dir) {
    const std::string marker = std::string("/") + RECEIPT_DIR + "/uninstall-";
    // The last match is taken, so an install directory that itself lies below such a path is kept
    // whole. A slash after the marker means the file is not directly in the receipt directory. A
    // match at position 0 has no text before it and stands for the root directory.
    const size_t at = path.rfind(marker);
    if (at == std::string::npos || path.find('/', at + marker.size()) != std::string::npos) return false;
    *name = path.substr(at + marker.size());
    *dir = at == 0 ? "/" : path.substr(0, at);
    return package_name_valid(*name);
}

// Text and JSON are written from the same verdict and return the same status. A directory that
// cannot be opened counts as not installed, not as an error.
int report_status(const char *dir, const std::string &name, const std::string *package_version, bool json) {
    dir_closer root{open_install_dir(dir)};
    receipt r;
    std::string problem;
    const receipt_load load = root.fd < 0 ? RECEIPT_ABSENT : load_receipt(root.fd, name, &r, &problem);
    if (load == RECEIPT_BAD) return fail_receipt(dir, name, problem);
    std::vector<std::string> missing, changed;
    if (load == RECEIPT_LOADED) {
        for (const receipt_entry &entry : r.entries) {
            const path_state state = look_beneath(root.fd, entry.path);
            if (entry.is_dir) {
                // A path that exists but is no longer a directory counts as changed, not missing.
                if (state != PATH_DIRECTORY) (state == PATH_MISSING ? missing : changed).push_back(entry.path);
            } else if (state == PATH_MISSING) {
                missing.push_back(entry.path);
            } else if (!file_unchanged(root.fd, entry)) {
                changed.push_back(entry.path);
            }
        }
    }
    const bool installed = load == RECEIPT_LOADED;
    // A null package_version matches whatever version the receipt records.
    const bool same = installed && (!package_version || r.version == *package_version);
    const bool intact = missing.empty() && changed.empty();
    // The version outranks the state of the files: with 1.0 installed and a 2.0 package, the
    // result is STATUS_NOT_THIS even when files are missing. The lists are still printed in that
    // case.
    const int status = !same ? STATUS_NOT_THIS : intact ? STATUS_INTACT : STATUS_CHANGED;
    const char *verdict = !installed ? "not-installed"
                          : !same    ? "other-version"
                          : intact   ? "intact"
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
    std::printf("Status: %s\n", verdict);
    return status;
}

// Removes only what the receipt lists and what still matches it. The order matters: the undo
// script runs while the files are in place, directories follow the files that fill them, and the
// receipt outlasts both. Files kept because they changed do not make the run fail; files that
// could not be removed do.
int uninstall_package(const char *dir, const std::string &name) {
    dir_closer root{open_install_dir(dir)};
    receipt r;
    std::string problem;
    const receipt_load load = root.fd < 0 ? RECEIPT_ABSENT : load_receipt(root.fd, name, &r, &problem);
    if (load == RECEIPT_BAD) return fail_receipt(dir, name, problem);
    if (load == RECEIPT_ABSENT) {
        std::printf("%s is not installed in %s: nothing to remove\n", shown(name).c_str(), shown(dir).c_str());
        return STATUS_NOT_THIS;
    }
    std::printf("Uninstalling %s %s from %s\n", shown(name).c_str(), shown(r.version).c_str(), shown(dir).c_str());
    if (r.undo_script) run_undo_script(root.fd, dir, name);
    unsigned removed = 0, kept = 0, failed = 0;
    std::vector<std::string> dirs;
    for (const receipt_entry &entry : r.entries) {
        if (entry.is_dir) {
            // Directories that were there before the installation are not collected, so they stay
            // even if they end up empty.
            if (entry.created) dirs.push_back(entry.path);
            continue;
        }
        const path_state state = look_beneath(root.fd, entry.path);
        // A file already gone is neither counted nor an error, which lets a run repeated after a
        // partial failure pass over what the first one removed.
        if (state == PATH_MISSING) continue;
        if (state != PATH_FILE || !file_unchanged(root.fd, entry)) {
            std::printf("Kept %s: changed since it was installed\n", shown(entry.path).c_str());
            ++kept;
            continue;
        }
        if (int error = remove_file_beneath(root.fd, entry.path)) {
            std::printf("Cannot remove %s: %s\n", shown(entry.path).c_str(), std::strerror(error));
            ++failed;
            continue;
        }
        ++removed;
    }
    // Only directories this package made, and only when nothing is left in
    // them; the deepest first.
    std::sort(dirs.rbegin(), dirs.rend());
    // Descending order puts "a/b" before "a", because a path sorts after its own prefix, so
    // children go before their parents. The result is ignored: a directory that still holds kept
    // or foreign files simply remains.
    for (const std::string &path : dirs) remove_dir_beneath(root.fd, path);
    if (failed) {
        std::printf("Uninstall of %s incomplete: %u removed, %u kept, %u could not be removed; the receipt stays\n",
                    shown(name).c_str(), removed, kept, failed);
        return 1;
    }
    // The receipt last: until it is gone, a second run can finish the job.
    remove_file_beneath(root.fd, receipt_dir_path(undo_script_file_name(name)));
    // This may be the very program that is running. Linux allows that: the name disappears, while
    // the file's contents last until the process ends.
    remove_file_beneath(root.fd, receipt_dir_path(uninstaller_file_name(name)));
    remove_file_beneath(root.fd, receipt_dir_path(receipt_file_name(name)));
    // Receipts of other packages in the same directory keep it from being removed.
    remove_dir_beneath(root.fd, RECEIPT_DIR);
    std::printf("Uninstalled %s: %u removed, %u kept\n", shown(name).c_str(), removed, kept);
    // Kept files still give 0, and with the receipt gone they no longer belong to any record of
    // this package.
    return 0;
}

}  // namespace kv::install
