/*
 * Walks a directory tree and lists what an archive of it will hold, in a fixed order. scan_tree
 * checks the root and starts scan_directory, which calls itself for each accepted subdirectory and
 * adds entries to the shared result. An entry that cannot be stored becomes a problem and the walk
 * goes on, so one scan can report many of them. The parents list in scan_state holds the
 * directories between the root and the current one, which is how loops are found.
 */
#include "tree_scan.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "extract/tar_reader.hpp"
#include "inspect/member_mode.hpp"
#include "report.hpp"
#include "ustar_name.hpp"

namespace kvpack {
namespace {

struct scan_state {
    const tree_scan_options *options;
    tree_scan_result *result;
    std::string root_real;                         // the tree's own resolved path
    std::vector<std::pair<dev_t, ino_t>> parents;  // directories on the way down, against loops
};

void problem(scan_state *state, const std::string &path, std::string reason) {
    state->result->problems.push_back({path, std::move(reason)});
}

// An inode of 0 in the first argument matches nothing, so a zeroed skip leaves no file out.
bool same_file(const struct stat &a, const struct stat &b) { return a.st_ino != 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A directory that is already on the way down from the root: packing it
// would never end.
bool leads_back(const scan_state *state, const struct stat &status) {
    // Both numbers are compared because an inode number is unique only within its device.
    for (const auto &[dev, ino] : state->parents)
        if (S_ISDIR(status.st_mode) && status.st_dev == dev && status.st_ino == ino) return true;
    return false;
}

bool mode_fits(scan_state *state, const std::string &path, mode_t mode) {
    std::string refusal = mode_refusal(mode);
    if (refusal.empty()) return true;
    problem(state, path, std::move(refusal));
    return false;
}

bool name_fits(scan_state *state, const std::string &path, const std::string &name) {
    if (ustar_name_fits(name)) return true;
    problem(state, path,
            "its archive name is " + std::to_string(name.size()) +
                " bytes long and cannot be stored: at most 100 bytes, or 256 split at a slash into 155 and 100, "
                "so no part after a slash may pass 100 bytes");
    return false;
}

bool inside_tree(const scan_state *state, const std::string &resolved) {
    const std::string &root = state->root_real;
    if (resolved == root) return true;
    if (root == "/") return true;
    // The character after the root's length must be a slash: with root /a/b, /a/b/c is inside,
    // while /a/bc has the same beginning but is not. The root "/" is handled above because it
    // already ends in its slash.
    return resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 && resolved[root.size()] == '/';
}

// A symbolic link: what it stands for when it may be followed, else a problem.
bool follow_link(scan_state *state, const std::string &path, struct stat *status) {
    if (!state->options->dereference) {
        problem(state, path,
                "is a symbolic link; archives hold only regular files and directories "
                "(--dereference stores copies of what links inside the tree point to)");
        return false;
    }
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
        // Saved at once, since building the message strings may change errno.
        int error = errno;
        if (error == ENOENT) problem(state, path, "is a dangling symbolic link");
        else if (error == ELOOP) problem(state, path, "is a symbolic link loop");
        else problem(state, path, std::string("is a symbolic link that cannot be followed: ") + std::strerror(error));
        return false;
    }
    if (!inside_tree(state, resolved)) {
        problem(state, path, std::string("is a symbolic link to ") + resolved + ", outside the tree");
        return false;
    }
    // Replaces the link's own status with its target's, so the caller goes on with the target's
    // type, mode and size.
    if (::stat(path.c_str(), status) != 0) {
        problem(state, path, std::string("cannot be read: ") + std::strerror(errno));
        return false;
    }
    if (leads_back(state, *status)) {
        problem(state, path, std::string("is a symbolic link loop: it leads back to ") + resolved);
        return false;
    }
    return true;
}

bool sorted_names(scan_state *state, const std::string &path, std::vector<std::string> *names) {
    DIR *dir = ::opendir(path.c_str());
    if (!dir) {
        problem(state, path, std::string("cannot be read: ") + std::strerror(errno));
        return false;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart; it is
    // therefore cleared before each call.
    errno = 0;
    while (dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->push_back(entry->d_name);
        errno = 0;
    }
    // Kept before closedir, which may set errno itself.
    int error = errno;
    ::closedir(dir);
    if (error != 0) {
        problem(state, path, std::string("cannot be read: ") + std::strerror(error));
        return false;
    }
    // readdir gives names in no fixed order; sorting makes the same tree give the same list.
    std::sort(names->begin(), names->end());
    return true;
}

// prefix is the archive name of directory, empty for the root or ending in a slash, so a leaf is
// simply appended to it.
void scan_directory(scan_state *state, const std::string &directory, const std::string &prefix) {
    std::vector<std::string> names;
    if (!sorted_names(state, directory, &names)) return;
    for (const std::string &leaf : names) {
        std::string path = directory + "/" + leaf;
        std::string name = prefix + leaf;
        struct stat status;
        // lstat describes a link itself, which is what lets links be recognised and refused or
        // followed below.
        if (::lstat(path.c_str(), &status) != 0) {
            problem(state, path, std::string("cannot be read: ") + std::strerror(errno));
            continue;
        }
        if (same_file(state->options->skip, status)) continue;  // this build's earlier output
        if (kv::extract::tar_name_reserved(name.c_str())) {
            problem(state, path, std::string("is refused: ") +
                                     kv::extract::tar_refusal_text(kv::extract::TAR_REFUSAL_RESERVED));
            continue;
        }
        const bool through_link = S_ISLNK(status.st_mode);
        if (through_link && !follow_link(state, path, &status)) continue;

        if (S_ISDIR(status.st_mode)) {
            // The slash counts towards the length that name_fits checks, and the stored name
            // becomes the prefix of the contents: `lib` below `src/` gives `src/lib/`.
            std::string stored = name + "/";
            if (!name_fits(state, path, stored) || !mode_fits(state, path, status.st_mode)) continue;
            // Links that lead back were refused in follow_link; this catches a directory that is
            // its own ancestor without a link.
            if (leads_back(state, status)) {
                problem(state, path, "leads back to a directory above it");
                continue;
            }
            // Added before the recursion, so that a directory comes ahead of its contents.
            state->result->entries.push_back({stored, path, true, status.st_mode & 0777, 0});
            state->parents.emplace_back(status.st_dev, status.st_ino);
            scan_directory(state, path, stored);
            // Removed again so that parents holds ancestors only; a directory met twice side by
            // side is no loop.
            state->parents.pop_back();
        } else if (S_ISREG(status.st_mode)) {
            if (!name_fits(state, path, name) || !mode_fits(state, path, status.st_mode)) continue;
            // Asked during the scan so that an unreadable file is listed with the other problems
            // before packing starts.
            if (::access(path.c_str(), R_OK) != 0) {
                problem(state, path, std::string("cannot be read: ") + std::strerror(errno));
                continue;
            }
            // Only a remark, not a problem: the file is still added below, once for each of its
            // names in the tree.
            if (status.st_nlink > 1)
                state->result->hard_linked.push_back(
                    {path, "has " + std::to_string(status.st_nlink) + " hard links; stored as a separate file"});
            // The identity and through_link go along so that the packer can check, when it opens
            // the file, that it is still the one seen here.
            state->result->entries.push_back({name, path, false, status.st_mode & 0777,
                                              static_cast<uint64_t>(status.st_size), identity_of(status),
                                              through_link});
            state->result->files += 1;
            state->result->bytes += static_cast<uint64_t>(status.st_size);
        } else {
            problem(state, path, "is a special file; archives hold only regular files and directories");
        }
    }
}

}  // namespace

std::string mode_refusal(mode_t mode) {
    const std::string problem = kv::inspect::member_mode_problem(static_cast<uint32_t>(mode));
    return problem.empty() ? problem : "is refused: " + problem;
}

// True means only that the walk took place; what could not be stored is in result->problems, which
// the caller must check. The root itself may be a symbolic link, as stat follows it.
bool scan_tree(const std::string &root, const tree_scan_options &options, tree_scan_result *result) {
    struct stat status;
    if (::stat(root.c_str(), &status) != 0)
        return fail("cannot read directory %s: %s", root.c_str(), std::strerror(errno));
    if (!S_ISDIR(status.st_mode)) return fail("%s is not a directory", root.c_str());
    char resolved[PATH_MAX];
    if (!::realpath(root.c_str(), resolved))
        return fail("cannot read directory %s: %s", root.c_str(), std::strerror(errno));
    // parents starts with the root, so a link back to the root is found as a loop too.
    scan_state state{&options, result, resolved, {{status.st_dev, status.st_ino}}};
    scan_directory(&state, root, "");
    return true;
}

}  // namespace kvpack
