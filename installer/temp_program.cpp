#include "installer/temp_program.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/child_process.hpp"
#include "installer/installer.hpp"
#include "lib/signal/cleanup_registry.hpp"

namespace kv::install {
namespace {

constexpr const char *TEMP_PROGRAM_NAME = "kvinstall-temp.exe";
// Rounds of "remove a stale file, create ours" before the private directory
// is used; more than one only when other installers race for the name.
constexpr int FIXED_PATH_ATTEMPTS = 8;

// What the current program holds: the read-only descriptor that carries the
// lock on its file at the fixed path (read-only, so that running the file is
// not refused as busy), and the private directory made for it, if any.
// Both are in the cleanup registry while held, so that an interrupt removes
// them.
struct held_program {
    int lock_fd = -1;
    std::string private_dir;
    int file_slot = kv::CLEANUP_NO_SLOT;
    int directory_slot = kv::CLEANUP_NO_SLOT;
};
held_program held;

// Gives up what an earlier program held. Its file, if it is still there, was
// left behind after a failure and is now stale.
void release_held_program() {
    if (held.lock_fd >= 0) ::close(held.lock_fd);
    held.lock_fd = -1;
    held.private_dir.clear();
    kv::cleanup_unregister(held.file_slot);
    kv::cleanup_unregister(held.directory_slot);
    held.file_slot = kv::CLEANUP_NO_SLOT;
    held.directory_slot = kv::CLEANUP_NO_SLOT;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` still names the file open on `fd`.
bool path_names(const std::string &path, int fd) {
    struct stat at_path, opened;
    return ::lstat(path.c_str(), &at_path) == 0 && ::fstat(fd, &opened) == 0 && same_file(at_path, opened);
}

// Locks the file just created at `path` (open for writing on write_fd). The
// lock is taken through a second, read-only descriptor and then checked: the
// file locked must be the one we created and must still be at the path. It
// is not when another installer took our file for stale in the moment
// between its creation and the lock, and removed it.
bool lock_created_file(const std::string &path, int write_fd) {
    int lock_fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (lock_fd < 0) return false;
    struct stat created, locked;
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(write_fd, &created) != 0 ||
        ::fstat(lock_fd, &locked) != 0 || !same_file(created, locked) || !path_names(path, lock_fd)) {
        ::close(lock_fd);
        return false;
    }
    held.lock_fd = lock_fd;
    return true;
}

enum existing_entry { ENTRY_REMOVED, ENTRY_HELD };

// Removes an entry that is not a regular file (a planted link, a FIFO);
// one we may not remove (a directory, another user's entry in a sticky
// directory) is as good as held.
existing_entry remove_foreign_entry(const std::string &path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? ENTRY_REMOVED : ENTRY_HELD;
}

// Something is at the fixed path. A regular file that a live installer has
// locked stays; one that nobody holds is stale and goes, but only while we
// hold its lock ourselves and after checking that the file we locked is the
// one at the path, so that we never remove a file another installer has
// just made and locked.
existing_entry clear_fixed_path(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ENTRY_REMOVED;
        struct stat entry;
        // An unreadable regular file may be another user's live program.
        if (::lstat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) return ENTRY_HELD;
        return remove_foreign_entry(path);
    }
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return remove_foreign_entry(path);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return ENTRY_HELD;
    }
    // Replaced since we opened it: look again.
    existing_entry result = ENTRY_REMOVED;
    if (path_names(path, fd) && ::unlink(path.c_str()) != 0 && errno != ENOENT) result = ENTRY_HELD;
    ::close(fd);
    return result;
}

bool on_noexec_file_system(const std::string &path) {
#ifdef ST_NOEXEC
    struct statvfs file_system {};
    return statvfs(path.c_str(), &file_system) == 0 && (file_system.f_flag & ST_NOEXEC);
#else
    (void)path;
    return false;
#endif
}

// The new file is registered for removal on an interrupt in the same breath
// as it is made.
int create_exclusively(const std::string &path, int mode) {
    kv::cleanup_hold hold;
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    const int error = errno;
    if (fd >= 0) held.file_slot = kv::cleanup_register(path.c_str(), kv::CLEANUP_FILE);
    errno = error;
    return fd;
}

}  // namespace

temp_program open_temp_program(int mode) {
    release_held_program();
    const std::string temp_dir = installer.temp_dir ? installer.temp_dir : ".";
    const std::string fixed = temp_dir + "/" + TEMP_PROGRAM_NAME;
    for (int attempt = 0; attempt < FIXED_PATH_ATTEMPTS; ++attempt) {
        int fd = create_exclusively(fixed, mode);
        if (fd >= 0) {
            if (lock_created_file(fixed, fd)) return {fixed, fd};
            ::close(fd);  // lost to another installer's clean-up: not ours any more
            kv::cleanup_unregister(held.file_slot);
            held.file_slot = kv::CLEANUP_NO_SLOT;
            break;
        }
        if (errno != EEXIST) return {fixed, -1};  // the directory refuses; the caller says so
        if (clear_fixed_path(fixed) == ENTRY_HELD) break;
    }
    // The fixed path belongs to someone else: a directory of our own inside
    // TEMP takes the program instead.
    std::string private_dir = temp_dir + "/kvinstall-XXXXXX";
    {
        kv::cleanup_hold hold;
        if (!::mkdtemp(private_dir.data())) {
            errno = EEXIST;
            return {fixed, -1};
        }
        held.directory_slot = kv::cleanup_register(private_dir.c_str(), kv::CLEANUP_DIRECTORY);
    }
    held.private_dir = private_dir;
    const std::string path = private_dir + "/" + TEMP_PROGRAM_NAME;
    return {path, create_exclusively(path, mode)};
}

namespace {

bool runs_in_place(const std::string &path) { return !on_noexec_file_system(path) && access(path.c_str(), X_OK) == 0; }

// Even the way round the directory was refused (memory files forbidden to
// run, an interpreter that cannot run either).
void report_cannot_run(const std::string &path, int reason) {
    std::printf("Error: cannot run %s\n"
                "       Its directory does not allow programs to run there;\n"
                "       set TEMP to another directory and try again.\n",
                path.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "Cannot start: %s\n", std::strerror(reason));
}

}  // namespace

bool run_temp_program(const std::string &path, const char *argument, start_kind kind, int *wait_status) {
    // The child writes to the same terminal: our lines must come first.
    std::fflush(stdout);
    std::fflush(stderr);
    bool started;
    if (runs_in_place(path)) {
        started = run_program_and_wait(path.c_str(), argument, wait_status);
    } else {
        const int reason = run_program_without_executing_it(path.c_str(), argument, kind, wait_status);
        if (reason != 0) report_cannot_run(path, reason);
        started = reason == 0;
    }
    // Removed while still locked, so no other installer can take the name
    // before the file is gone.
    std::remove(path.c_str());
    if (!held.private_dir.empty()) ::rmdir(held.private_dir.c_str());
    release_held_program();
    return started;
}

}  // namespace kv::install
