// The working-directory and home-directory caches, and "~" expansion.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/alloc/alloc.hpp"
#include "lib/filename/filename.hpp"
#include "lib/filename/filename_compat.hpp"
#include "lib/filename/filename_testing.hpp"
#include "lib/filename/user_database.hpp"

namespace kv {

namespace {

// Owned here; get_cwd hands out this very string.
char *cwd_cache = nullptr;
// Set once a home directory has been found; kept for the life of the process.
char *home_dir_cache = nullptr;

constexpr const char *removed_directory_name = "/DIRECTORY-REMOVED";
constexpr uint32_t first_cwd_buffer_size = 1024;
constexpr uint32_t largest_cwd_buffer_size = 1u << 30;

// The working directory as a new string, at whatever length it has;
// removed_directory_name when it cannot be read; null when memory runs out.
char *read_working_directory() {
    for (uint32_t size = first_cwd_buffer_size;; size *= 2) {
        char *buffer = static_cast<char *>(chk_alloc(size));
        if (!buffer) return nullptr;
        if (::getcwd(buffer, size)) return buffer;
        int reason = errno;
        chk_free(buffer);
        // Only a short buffer is worth another try: a long name is still a
        // real directory, and relative names must resolve against it.
        if (reason != ERANGE || size >= largest_cwd_buffer_size) return chk_strdup(removed_directory_name);
    }
}

bool is_empty(const char *text) { return !text || text[0] == '\0'; }

// home + "/" + rest as a new string.
char *join_home(const char *home, const char *rest) { return chk_makestr(home, "/", rest, nullptr); }

char *expand_own_home(const char *name, const char *rest) {
    if (is_empty(home_dir_cache)) {
        chk_free_ptr(&home_dir_cache);
        const char *home = std::getenv("HOME");
        if (home) {
            home_dir_cache = chk_strdup(home);
            if (!home_dir_cache) return nullptr;
        }
    }
    if (is_empty(home_dir_cache)) {
        chk_free_ptr(&home_dir_cache);
        if (!user_home_directory(nullptr, ::getuid(), &home_dir_cache)) return chk_strdup(name);
        if (!home_dir_cache) return nullptr;
    }
    return join_home(home_dir_cache, rest);
}

char *expand_user_home(const char *name) {
    const char *user_start = name + 1;
    const char *slash = std::strchr(user_start, '/');
    size_t user_length = slash ? static_cast<size_t>(slash - user_start) : std::strlen(user_start);
    const char *rest = slash ? slash + 1 : "";

    char *user = static_cast<char *>(chk_alloc(static_cast<uint32_t>(user_length + 1)));
    if (!user) return nullptr;
    std::memcpy(user, user_start, user_length);
    user[user_length] = '\0';

    char *home = nullptr;
    char *result = nullptr;
    if (!user_home_directory(user, 0, &home)) result = chk_strdup(name);
    else if (home) result = join_home(home, rest);
    chk_free(home);
    chk_free(user);
    return result;
}

}  // namespace

const char *get_cwd() {
    if (!is_empty(cwd_cache)) return cwd_cache;
    char *fresh = read_working_directory();
    if (!fresh) return nullptr;
    chk_free_ptr(&cwd_cache);
    cwd_cache = filename_normalize(fresh);
    return cwd_cache;
}

void get_cwd_changed_directory() { chk_free_ptr(&cwd_cache); }

char *tilde_expand(const char *name) {
    if (name[0] != '~') return chk_strdup(name);
    if (name[1] == '\0') return expand_own_home(name, "");
    if (name[1] == '/') return expand_own_home(name, name + 2);
    return expand_user_home(name);
}

void filename_test_forget_home_dir() { chk_free_ptr(&home_dir_cache); }

}  // namespace kv
