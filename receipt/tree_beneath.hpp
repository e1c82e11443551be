// File operations on paths below an install directory that never leave it:
// every component is opened relative to the directory's descriptor without
// following symbolic links, so a link planted in the tree (to /etc, say) is
// a link, never a way out. The one exception is a directory link the
// receipt records (the administrator's layout the installation wrote
// through): that link, while it still has the recorded target, leads where
// it led then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "receipt/receipt.hpp"

namespace kv::receipt {

enum path_state {
    PATH_MISSING,     // nothing there (or a parent is not a plain directory)
    PATH_FILE,        // a regular file
    PATH_DIRECTORY,   // a directory
    PATH_LINK,        // a symbolic link (never followed)
    PATH_OTHER,       // a device, a socket, ...
    PATH_UNREADABLE,  // there, but it could not be looked at
};

// What is at a path, as an upgrade's plan takes it: a regular file with the
// SHA-256 of its content, or whatever else is there.
struct observation {
    path_state state = PATH_MISSING;
    unsigned char sha256[SHA256_SIZE] = {};  // PATH_FILE only
};

// From now on the operations below dir_fd follow these links and no
// others, each only while readlink gives its recorded target; an empty list
// (or closing the descriptor's use) ends it. One list per descriptor.
void follow_links_beneath(int dir_fd, const std::vector<followed_link> &links);

// The directory links below dir_fd that lead to the parents of `paths`, with
// their targets: what a writer that follows links went through to put them
// in place. Looked at with lstat, one component at a time.
std::vector<followed_link> links_leading_to(int dir_fd, const std::vector<std::string> &paths);

// What is at path below dir_fd; for a regular file its SHA-256 when asked.
path_state look_beneath(int dir_fd, const std::string &path, unsigned char sha256[SHA256_SIZE] = nullptr);

// What is at path below dir_fd; a regular file that cannot be read whole is
// PATH_UNREADABLE.
observation observe_beneath(int dir_fd, const std::string &path);

// Whether path is a regular file below dir_fd whose content has this hash.
bool file_unchanged(int dir_fd, const receipt_entry &entry);

// Removes a file or an (empty) directory; 0 or the error number.
int remove_file_beneath(int dir_fd, const std::string &path);
int remove_dir_beneath(int dir_fd, const std::string &path);

// Makes `to` a second name of the regular file `from` (same directory
// entries), replacing whatever `to` was; 0 or the error number.
int link_beneath(int dir_fd, const std::string &from, const std::string &to);

// Removes the second names a killed run's link_beneath left in the directory
// at path below dir_fd ("" for dir_fd itself); a name that is a file's last
// one, or that a live installer made, stays.
void remove_stale_link_temporaries(int dir_fd, const std::string &path);

// Removes the temporary files a killed run's archive writer left in the
// directory at path below dir_fd: the regular files whose names owner_of
// gives the pid of a process that is gone.
void remove_stale_writer_temporaries(int dir_fd, const std::string &path, pid_t (*owner_of)(std::string_view name));

// Writes bytes to path below dir_fd through a temporary file and a rename, so
// that the path holds the old content or the new one, whole. 0 or errno.
int replace_file_beneath(int dir_fd, const std::string &path, const void *bytes, size_t count, int mode);

// Reads a whole regular file below dir_fd (no links); false if it cannot.
bool read_file_beneath(int dir_fd, const std::string &path, std::string *content);

}  // namespace kv::receipt
