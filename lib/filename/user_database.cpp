/*
 * Finds a user's home directory by name or number and hands back a copy the caller owns. A build
 * setting picks the source: the passwd file alone, read entry by entry, or the C library's lookup.
 */
#include "lib/filename/user_database.hpp"

#include <pwd.h>

#include <cstdio>
#include <cstring>

#include "lib/alloc/alloc.hpp"

namespace kv {

namespace {

// A non-null name decides alone and uid is then ignored.
bool is_wanted(const struct passwd *entry, const char *name, uid_t uid) {
    return name ? std::strcmp(entry->pw_name, name) == 0 : entry->pw_uid == uid;
}

}  // namespace

bool user_home_directory_in_file(const char *passwd_path, const char *name, uid_t uid, char **home) {
    FILE *file = std::fopen(passwd_path, "re");
    if (!file) return false;
    bool found = false;
    // fgetpwent parses the file itself and never consults the name service.
    while (const struct passwd *entry = ::fgetpwent(file)) {
        // The first match wins. Its directory is copied at once, because the entry lies in storage
        // the C library reuses.
        if (is_wanted(entry, name, uid)) {
            *home = chk_strdup(entry->pw_dir);
            found = true;
            break;
        }
    }
    std::fclose(file);
    return found;
}

bool user_home_directory(const char *name, uid_t uid, char **home) {
#ifdef KV_USER_DATABASE_FILES_ONLY
    return user_home_directory_in_file("/etc/passwd", name, uid, home);
#else
    const struct passwd *entry = name ? ::getpwnam(name) : ::getpwuid(uid);
    if (entry) *home = chk_strdup(entry->pw_dir);
    ::endpwent();
    return entry != nullptr;
#endif
}

}  // namespace kv
