// Home directories of users, for "~" and "~user" expansion.
#pragma once

#include <sys/types.h>

namespace kv {

// Looks up the home directory of the user named name, or of the user with
// the number uid when name is null. Returns false when there is no such user;
// otherwise *home is a new string, or null when memory ran out.
//
// Programs linked statically set KV_USER_DATABASE_FILES_ONLY: they read
// /etc/passwd alone, because the C library's other user sources would load
// shared libraries at run time that need not match the library linked in.
// Everywhere else the C library's own lookup is used, with every source the
// system is configured for.
bool user_home_directory(const char *name, uid_t uid, char **home);

// The same lookup in one file of the passwd format, as the static programs do
// it in /etc/passwd.
bool user_home_directory_in_file(const char *passwd_path, const char *name, uid_t uid, char **home);

}  // namespace kv
