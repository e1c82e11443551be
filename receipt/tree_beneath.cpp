#include "receipt/tree_beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium/crypto_hash_sha256.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "lib/io/fd_io.hpp"
#include "lib/signal/cleanup_registry.hpp"

namespace kv::receipt {
namespace {

// The second name link_beneath gives a file for a moment: this prefix, the
// pid and an attempt number.
constexpr std::string_view LINK_TEMP_PREFIX = ".kvinstall-link-";

std::string link_temp_name(int attempt) {
    return std::string(LINK_TEMP_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(attempt);
}

// The pid in a name link_temp_name made, or 0 when it is no such name.
pid_t link_temp_owner(std::string_view name) {
    if (name.substr(0, LINK_TEMP_PREFIX.size()) != LINK_TEMP_PREFIX) return 0;
    name.remove_prefix(LINK_TEMP_PREFIX.size());
    pid_t pid = 0;
    unsigned attempt = 0;
    auto [dash, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || pid <= 0 || dash == name.data() + name.size() || *dash != '-') return 0;
    const char *end = name.data() + name.size();
    auto [last, attempt_error] = std::from_chars(dash + 1, end, attempt);
    return attempt_error == std::errc() && last == end ? pid : 0;
}

// The recorded links of each install directory descriptor, path to target.
std::map<int, std::map<std::string, std::string>> followed_links;

// Whether the entry `name` of the directory parent_fd, at `path` below
// dir_fd, is a link the receipt records with the target it has now.
bool recorded_link(int dir_fd, int parent_fd, const std::string &path, const char *name) {
    const auto links = followed_links.find(dir_fd);
    if (links == followed_links.end()) return false;
    const auto link = links->second.find(path);
    if (link == links->second.end()) return false;
    char target[4096];
    const ssize_t length = ::readlinkat(parent_fd, name, target, sizeof target);
    return length > 0 && static_cast<size_t>(length) < sizeof target &&
           link->second == std::string_view(target, static_cast<size_t>(length));
}

// Opens the directory that holds path's last component, walking down from
// dir_fd one component at a time; -1 when a component is missing or is not
// a plain directory (or a recorded link to one). leaf gets the last
// component.
int open_parent(int dir_fd, const std::string &path, std::string *leaf) {
    int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    size_t start = 0;
    while (fd >= 0) {
        const size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            *leaf = path.substr(start);
            return fd;
        }
        const std::string part = path.substr(start, slash - start);
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        if (next < 0 && recorded_link(dir_fd, fd, path.substr(0, slash), part.c_str()))
            next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        else if (next < 0)
            errno = error;
        ::close(fd);
        fd = next;
        start = slash + 1;
    }
    return -1;
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

bool hash_fd(int fd, unsigned char sha256[SHA256_SIZE]) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    unsigned char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        crypto_hash_sha256_update(&state, buffer, static_cast<unsigned long long>(got));
    }
    crypto_hash_sha256_final(&state, sha256);
    return true;
}

}  // namespace

void follow_links_beneath(int dir_fd, const std::vector<followed_link> &links) {
    if (links.empty()) {
        followed_links.erase(dir_fd);
        return;
    }
    auto &paths = followed_links[dir_fd];
    paths.clear();
    for (const followed_link &link : links) paths[link.path] = link.target;
}

std::vector<followed_link> links_leading_to(int dir_fd, const std::vector<std::string> &paths) {
    std::set<std::string> parents;
    for (const std::string &path : paths)
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            parents.insert(path.substr(0, slash));
    std::vector<followed_link> links;
    for (const std::string &parent : parents) {
        // The parent's own parents are followed, as the writer followed
        // them; its last component is looked at as it is.
        struct stat status {};
        if (::fstatat(dir_fd, parent.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(status.st_mode))
            continue;
        char target[4096];
        const ssize_t length = ::readlinkat(dir_fd, parent.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof target) continue;
        links.push_back({parent, std::string(target, static_cast<size_t>(length))});
    }
    return links;
}

path_state look_beneath(int dir_fd, const std::string &path, unsigned char sha256[SHA256_SIZE]) {
    std::string leaf;
    fd_closer parent{open_parent(dir_fd, path, &leaf)};
    if (parent.fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? PATH_MISSING : PATH_UNREADABLE;
    struct stat status {};
    // A recorded link is the directory it leads to.
    const int follow = recorded_link(dir_fd, parent.fd, path, leaf.c_str()) ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(parent.fd, leaf.c_str(), &status, follow) != 0)
        return errno == ENOENT ? PATH_MISSING : PATH_UNREADABLE;
    if (S_ISDIR(status.st_mode)) return PATH_DIRECTORY;
    if (S_ISLNK(status.st_mode) || follow == 0) return PATH_LINK;
    if (!S_ISREG(status.st_mode)) return PATH_OTHER;
    if (!sha256) return PATH_FILE;
    fd_closer file{::openat(parent.fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0 || !hash_fd(file.fd, sha256)) return PATH_UNREADABLE;
    return PATH_FILE;
}

observation observe_beneath(int dir_fd, const std::string &path) {
    observation seen;
    seen.state = look_beneath(dir_fd, path, seen.sha256);
    return seen;
}

bool file_unchanged(int dir_fd, const receipt_entry &entry) {
    unsigned char digest[SHA256_SIZE];
    return look_beneath(dir_fd, entry.path, digest) == PATH_FILE &&
           std::memcmp(digest, entry.sha256, SHA256_SIZE) == 0;
}

int remove_file_beneath(int dir_fd, const std::string &path) {
    std::string leaf;
    fd_closer parent{open_parent(dir_fd, path, &leaf)};
    if (parent.fd < 0) return errno;
    return ::unlinkat(parent.fd, leaf.c_str(), 0) == 0 ? 0 : errno;
}

int remove_dir_beneath(int dir_fd, const std::string &path) {
    std::string leaf;
    fd_closer parent{open_parent(dir_fd, path, &leaf)};
    if (parent.fd < 0) return errno;
    return ::unlinkat(parent.fd, leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int link_beneath(int dir_fd, const std::string &from, const std::string &to) {
    std::string from_leaf, to_leaf;
    fd_closer from_parent{open_parent(dir_fd, from, &from_leaf)};
    if (from_parent.fd < 0) return errno;
    fd_closer to_parent{open_parent(dir_fd, to, &to_leaf)};
    if (to_parent.fd < 0) return errno;
    // A fresh name first, then a rename over `to`: an older FILE.kvsave is
    // replaced, never written through. An interrupt in between removes the
    // fresh name; a kill leaves it to remove_stale_link_temporaries.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = link_temp_name(attempt);
        int slot = CLEANUP_NO_SLOT;
        {
            kv::cleanup_hold hold;
            if (::linkat(from_parent.fd, from_leaf.c_str(), to_parent.fd, temp.c_str(), 0) != 0) {
                if (errno == EEXIST) continue;
                return errno;
            }
            slot = kv::cleanup_register_at(to_parent.fd, temp.c_str(), kv::CLEANUP_FILE);
        }
        int error = 0;
        if (::renameat(to_parent.fd, temp.c_str(), to_parent.fd, to_leaf.c_str()) != 0) {
            error = errno;
            ::unlinkat(to_parent.fd, temp.c_str(), 0);
        }
        kv::cleanup_unregister(slot);
        return error;
    }
    return EEXIST;
}

int replace_file_beneath(int dir_fd, const std::string &path, const void *bytes, size_t count, int mode) {
    std::string leaf;
    fd_closer parent{open_parent(dir_fd, path, &leaf)};
    if (parent.fd < 0) return errno;
    const std::string temp = "." + leaf + ".tmp-" + std::to_string(::getpid());
    fd_closer out{-1};
    int slot = CLEANUP_NO_SLOT;
    {
        // Registered as it is made: an interrupt leaves no temporary.
        kv::cleanup_hold hold;
        out.fd = ::openat(parent.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (out.fd < 0) return errno;
        slot = kv::cleanup_register_at(parent.fd, temp.c_str(), kv::CLEANUP_FILE);
    }
    int error = 0;
    if (kv::write_fully(out.fd, bytes, count) != count) error = errno ? errno : EIO;
    if (!error && ::fchmod(out.fd, static_cast<mode_t>(mode)) != 0) error = errno;
    // On the disk before it takes the name: a crash leaves the old file or
    // the whole new one.
    if (!error && ::fsync(out.fd) != 0) error = errno;
    if (!error && ::renameat(parent.fd, temp.c_str(), parent.fd, leaf.c_str()) != 0) error = errno;
    if (error) ::unlinkat(parent.fd, temp.c_str(), 0);
    kv::cleanup_unregister(slot);
    return error;
}

namespace {

// Removes the names in the directory at path whose owner_of is a process
// that is gone; second_names_only: only a name that is not a file's last.
void remove_stale_temporaries(int dir_fd, const std::string &path, pid_t (*owner_of)(std::string_view name),
                              bool second_names_only) {
    std::string leaf;
    fd_closer parent{open_parent(dir_fd, path.empty() ? "." : path + "/.", &leaf)};
    if (parent.fd < 0) return;
    const int listed_fd = ::openat(parent.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed_fd < 0) return;
    DIR *listing = ::fdopendir(listed_fd);
    if (!listing) {
        ::close(listed_fd);
        return;
    }
    while (const dirent *entry = ::readdir(listing)) {
        const pid_t owner = owner_of(entry->d_name);
        // Another installer's, still running: its name is about to be renamed.
        if (owner == 0 || owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        struct stat status {};
        if (::fstatat(parent.fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
            (!second_names_only || status.st_nlink > 1))
            ::unlinkat(parent.fd, entry->d_name, 0);
    }
    ::closedir(listing);
}

}  // namespace

void remove_stale_link_temporaries(int dir_fd, const std::string &path) {
    // Only a second name of a file that keeps another: were it the last
    // name, its content would go with it.
    remove_stale_temporaries(dir_fd, path, link_temp_owner, true);
}

void remove_stale_writer_temporaries(int dir_fd, const std::string &path, pid_t (*owner_of)(std::string_view name)) {
    remove_stale_temporaries(dir_fd, path, owner_of, false);
}

bool read_file_beneath(int dir_fd, const std::string &path, std::string *content) {
    std::string leaf;
    fd_closer parent{open_parent(dir_fd, path, &leaf)};
    if (parent.fd < 0) return false;
    fd_closer in{::openat(parent.fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    struct stat status {};
    if (in.fd < 0 || ::fstat(in.fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    content->clear();
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        content->append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace kv::receipt
