// Whom the lifecycle believes. Status checks, upgrades and uninstalls are run
// as root on directories other users may own; what they read in
// DIR/.kvinstall/ decides what is removed and what runs. So it is believed
// only when no one but the running user and root could have written it: DIR
// and every directory above it, the receipt directory and each file used in
// it are owned by the running user or by root and writable by no one else.
// A directory above DIR may be writable by all when it is sticky (as /tmp
// is): there no one can rename or remove another's entries. DIR itself and
// everything in it get no such exception.
//
// Every check is made on an open descriptor, reached one component at a time
// without following links, and the caller uses that very descriptor: what
// was checked is what is used.
#pragma once

#include <string>

namespace kv::receipt {

enum trust_verdict {
    TRUSTED,    // checked; *fd is open on it
    ABSENT,     // nothing there
    UNTRUSTED,  // *problem names the path and why, in one line
};

// Opens the directory dir (a link naming it, or one of its parents, is the
// running user's choice and is followed first) and checks it and everything
// above it.
trust_verdict open_trusted_dir(const char *dir, int *fd, std::string *problem);

// Opens name, in the trusted directory dir_fd, without following a link, and
// checks that it is a directory (or a regular file) that is safely owned.
// shown_path is its path for the reason.
trust_verdict open_trusted_entry(int dir_fd, const char *name, bool directory, const std::string &shown_path,
                                 int *fd, std::string *problem);

}  // namespace kv::receipt
