/*
 * Walks from the root down to a directory, or opens one entry inside a directory that is already
 * open, and hands back a descriptor only once its owner and mode bits pass. Both entry points set
 * *fd to -1 first and share check_open, which closes the descriptor it rejects, so after ABSENT or
 * UNTRUSTED the caller has nothing to close. open_trusted_dir comes first: the descriptor it gives
 * is the dir_fd that open_trusted_entry takes.
 */
#include "receipt/trusted_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "receipt/receipt_store.hpp"

namespace kv::receipt {
namespace {

// Why status makes the object it describes unsafe to believe; empty when it
// is safe. Only a directory above the one acted on may be sticky and
// writable by all.
std::string ownership_problem(const struct stat &status, bool ancestor) {
    if (status.st_uid != 0 && status.st_uid != ::geteuid())
        return "it belongs to uid " + std::to_string(status.st_uid) + ", neither the running user nor root";
    // Tested after the owner and before the write bits, so a root-owned ancestor with mode 1777
    // passes while one with 0777 or 0775 is refused. For the last directory or an entry the sticky
    // bit changes nothing.
    if (ancestor && S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX)) return {};
    if (status.st_mode & S_IWOTH) return "every user may write to it";
    if (status.st_mode & S_IWGRP) return "its group (gid " + std::to_string(status.st_gid) + ") may write to it";
    return {};
}

trust_verdict refuse(const std::string &path, const std::string &why, std::string *problem) {
    *problem = shown(path) + ": " + why;
    return UNTRUSTED;
}

// Checks the object open on fd; closes it when it cannot be believed.
trust_verdict check_open(int fd, bool ancestor, const std::string &path, std::string *problem) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // close may overwrite errno, so the value is kept for the message.
        const int error = errno;
        ::close(fd);
        return refuse(path, std::strerror(error), problem);
    }
    const std::string why = ownership_problem(status, ancestor);
    if (why.empty()) return TRUSTED;
    ::close(fd);
    return refuse(path, why, problem);
}

}  // namespace

trust_verdict open_trusted_dir(const char *dir, int *fd, std::string *problem) {
    *fd = -1;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(dir, nullptr), &std::free);
    if (!resolved) {
        if (errno == ENOENT) return ABSENT;
        return refuse(dir, std::strerror(errno), problem);
    }
    const std::string path = resolved.get();
    int current = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) return refuse("/", std::strerror(errno), problem);
    // The root counts as an ancestor unless it is itself the directory asked for; then the loop
    // below has nothing to walk.
    if (check_open(current, path != "/", "/", problem) != TRUSTED) return UNTRUSTED;
    size_t start = 1;
    // For /opt/kv the first round opens opt with slash 4, less than the size 7, so it is checked
    // as an ancestor. The second opens kv with slash 7, which makes it the final directory and
    // ends the loop.
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(start, slash - start);
        const std::string so_far = path.substr(0, slash);
        const int next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(current);
        if (next < 0) {
            if (error == ENOENT) return ABSENT;
            // A link or a file where the resolved path had a directory: the
            // path changed while it was being checked.
            return refuse(so_far, error == ELOOP || error == ENOTDIR ? "it changed while it was being checked"
                                                                     : std::strerror(error),
                          problem);
        }
        current = next;
        if (check_open(current, slash < path.size(), so_far, problem) != TRUSTED) return UNTRUSTED;
        start = slash + 1;
    }
    *fd = current;
    return TRUSTED;
}

trust_verdict open_trusted_entry(int dir_fd, const char *name, bool directory, const std::string &shown_path,
                                 int *fd, std::string *problem) {
    *fd = -1;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, before fstat can show
    // that it is no regular file.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : O_NONBLOCK);
    const int opened = ::openat(dir_fd, name, flags);
    if (opened < 0) {
        const int error = errno;
        if (error == ENOENT) return ABSENT;
        // Both errors mean a link for one open and a file for the other.
        struct stat status {};
        if ((error == ELOOP || error == ENOTDIR) && ::fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0)
            return refuse(shown_path, S_ISLNK(status.st_mode) ? "it is a symbolic link" : "it is not a directory",
                          problem);
        return refuse(shown_path, std::strerror(error), problem);
    }
    struct stat status {};
    // A failed fstat is not reported here: check_open repeats the call and turns its failure into
    // the refusal.
    if (::fstat(opened, &status) == 0 && !directory && !S_ISREG(status.st_mode)) {
        ::close(opened);
        return refuse(shown_path, "it is not a regular file", problem);
    }
    if (check_open(opened, false, shown_path, problem) != TRUSTED) return UNTRUSTED;
    *fd = opened;
    return TRUSTED;
}

}  // namespace kv::receipt
