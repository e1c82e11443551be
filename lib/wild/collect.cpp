// The status call of globbing and the directory walk behind "**".
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/alloc/alloc.hpp"
#include "lib/filename/filename.hpp"
#include "lib/wild/wild.hpp"

namespace kv {

int wild_lstat = 0;

int wild_stat(const char *name, struct stat *status, int flags) {
    if (wild_lstat || (flags & WILD_LSTAT)) return ::lstat(name, status);
    return ::stat(name, status);
}

const char *skip_extra_delims(const char *name) {
    if (!filename_is_delim(static_cast<unsigned char>(name[0])) || !filename_is_delim(static_cast<unsigned char>(name[1])))
        return name;
    while (filename_is_delim(static_cast<unsigned char>(name[1]))) ++name;
    return name;
}

namespace {

// The process's working directory as a new string, whatever its length;
// null when it cannot be read.
char *current_directory() {
    for (uint32_t size = 1024;; size *= 2) {
        char *buffer = static_cast<char *>(chk_alloc(size));
        if (!buffer) return nullptr;
        if (::getcwd(buffer, size)) return buffer;
        chk_free(buffer);
        if (errno != ERANGE || size > (1u << 24)) return nullptr;
    }
}

bool has_wildcard_byte(const char *text) { return std::strpbrk(text, "$*[?") != nullptr; }

// False when the collector could not grow; the caller still owns path then.
bool collect(dstr *collector, char *path) {
    const int32_t before = collector->dl_len;
    dstr_add_mem(collector, &path, static_cast<int32_t>(sizeof path));
    return collector->dl_len != before;
}

// Walks the open directory dir_fd, whose absolute name is prefix. Every entry
// is read: link counts say nothing reliable about subdirectories on every
// file system, so they decide nothing here. Entries are examined relative to
// the open descriptor and subdirectories are opened without following a
// symbolic link, so the walk neither loops nor depends on the working
// directory. The descriptor is closed on return.
void walk_directory(dstr *collector, int dir_fd, const char *prefix, int flags, int depth, const char *rest) {
    DIR *dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    const bool plain_rest = rest && !has_wildcard_byte(rest);
    const char *delimiter = filename_delimiter();
    while (struct dirent *entry = ::readdir(dir)) {
        const char *e = entry->d_name;
        if (std::strcmp(e, ".") == 0 || std::strcmp(e, "..") == 0) continue;
        struct stat status;
        if (::fstatat(dir_fd, e, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) continue;

        char *full = chk_makestr(prefix, delimiter, e, static_cast<char *>(nullptr));
        if (!full) continue;
        bool keep = true;
        if (plain_rest) {
            // Only directories that hold the rest of the pattern are worth
            // listing, but their subdirectories may still hold it.
            char *probe = chk_makestr(full, delimiter, rest, static_cast<char *>(nullptr));
            struct stat probe_status;
            keep = probe && wild_stat(probe, &probe_status, flags) == 0;
            chk_free(probe);
        }
        const int sub_fd = ::openat(dir_fd, e, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (keep) keep = collect(collector, full);
        if (sub_fd >= 0) walk_directory(collector, sub_fd, full, flags, depth + 1, rest);
        if (!keep) chk_free(full);
    }
    ::closedir(dir);
}

}  // namespace

// Collected names are absolute: the directory itself when it is absolute,
// else the working directory joined with it, then each level's entry names.
// The working directory is read but never changed.
int glob_collect_dirs(dstr *collector, const char *directory, int flags, int depth, const char *rest) {
    struct stat status;
    if (wild_stat(directory, &status, flags) == 0 && !S_ISDIR(status.st_mode)) return 0;

    char *prefix = nullptr;
    if (filename_is_delim(static_cast<unsigned char>(directory[0]))) {
        prefix = chk_strdup(directory);
    } else {
        char *cwd = current_directory();
        if (!cwd) return 0;
        prefix = chk_makestr(cwd, filename_delimiter(), directory, static_cast<char *>(nullptr));
        chk_free(cwd);
    }
    if (!prefix) return 0;

    const int dir_fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        chk_free(prefix);
        return 0;
    }
    walk_directory(collector, dir_fd, prefix, flags, depth, rest);
    chk_free(prefix);
    return 1;
}

}  // namespace kv
