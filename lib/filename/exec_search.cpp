// Finding an executable along a search path, and the modification time of
// the one a bare program name stands for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/alloc/alloc.hpp"
#include "lib/filename/filename.hpp"

namespace kv {

namespace {

// Where next_path_entry goes on when called without a list. One position
// for the whole process: searches cannot nest.
char *path_entry_resume = nullptr;

constexpr mode_t any_execute_bit = 0111;
constexpr mode_t owner_execute_bit = 0100;

bool has_delimiter(const char *name) { return filename_first_component(name) != nullptr; }

// Calls visit(entry) for each entry of a private copy of search_path, an
// empty entry standing for ".", until visit returns true. The entry is
// writable and lives until visit returns. False when the copy cannot be made.
template <typename Visit> bool walk_search_path(const char *search_path, Visit visit) {
    chk_string copy(chk_strdup(search_path));
    if (!copy) return false;
    const int separator = static_cast<unsigned char>(filename_path_delimiter()[0]);
    char current_directory[] = ".";
    for (char *entry = next_path_entry(copy.get(), separator); entry;
         entry = next_path_entry(nullptr, separator)) {
        if (visit(entry[0] != '\0' ? entry : current_directory)) break;
    }
    // A search that stopped early must not leave the resume position
    // pointing into the copy that is about to be released.
    path_entry_resume = nullptr;
    return true;
}

void remove_double_quotes(char *text) {
    char *out = text;
    for (const char *in = text; *in != '\0'; ++in)
        if (*in != '"') *out++ = *in;
    *out = '\0';
}

// The entry joined with the program name, "~" expanded. Null without memory.
char *candidate_in(const char *entry, const char *name) {
    char *candidate = filename_append_filename(entry, name);
    if (!candidate || candidate[0] != '~') return candidate;
    char *expanded = tilde_expand(candidate);
    chk_free(candidate);
    return expanded;
}

char *copy_up_to_last_delimiter(const char *name) {
    size_t length = static_cast<size_t>(filename_last_component(name) - name);
    char *directory = static_cast<char *>(chk_alloc(static_cast<uint32_t>(length + 1)));
    if (!directory) return nullptr;
    std::memcpy(directory, name, length);
    directory[length] = '\0';
    return directory;
}

}  // namespace

char *next_path_entry(char *list, int separator) {
    char *start = list ? list : path_entry_resume;
    if (!start) return nullptr;
    char *end = std::strchr(start, separator);
    if (separator != '\0' && end) {
        *end = '\0';
        path_entry_resume = end + 1;
    } else {
        path_entry_resume = nullptr;
    }
    return start;
}

char *check_exec_candidate(const char *path, struct stat *status) {
    int descriptor = ::open(path, O_RDONLY);
    if (descriptor < 0) return nullptr;
    ::close(descriptor);
    if (::stat(path, status) != 0) return nullptr;

    const char *name = (path[0] == '.' && path[1] == '/') ? path + 2 : path;
    if (S_ISDIR(status->st_mode)) return nullptr;
    // The permission bits are the name's own: a symbolic link counts with
    // its own bits, not those of its target.
    struct stat own;
    if (::lstat(name, &own) != 0) return nullptr;
    if ((own.st_mode & any_execute_bit) == 0) return nullptr;
    return chk_strdup(name);
}

char *find_exec_path(const char *search_path, const char *name) { return find_exec_path2(search_path, name, 0); }

char *find_exec_path2(const char *search_path, const char *name, int /*option: no meaning on this host*/) {
    if (!search_path) return nullptr;
    struct stat status;

    if (has_delimiter(name)) {
        if (is_absolute(name)) return check_exec_candidate(name, &status);
        while (name[0] == '.' && name[1] == '/') name += 2;
        const char *cwd = get_cwd();
        if (!cwd) return nullptr;
        chk_string joined(filename_append_filename(cwd, name));
        if (!joined) return nullptr;
        return check_exec_candidate(joined.get(), &status);
    }

    char *found = nullptr;
    walk_search_path(search_path, [&](char *entry) {
        remove_double_quotes(entry);
        chk_string candidate(candidate_in(entry, name));
        if (!candidate) return true;
        found = check_exec_candidate(candidate.get(), &status);
        return found != nullptr;
    });
    return found;
}

time_t scan_path_for_mtime(const char *search_path, const char *name, char **directory) {
    if (!search_path) return 0;
    time_t modified = 0;
    walk_search_path(search_path, [&](char *entry) {
        chk_string candidate(candidate_in(entry, name));
        if (!candidate) return true;
        struct stat status;
        if (::stat(candidate.get(), &status) != 0 || S_ISDIR(status.st_mode) ||
            (status.st_mode & owner_execute_bit) == 0)
            return false;
        if (directory) {
            chk_free_ptr(directory);
            *directory = entry[0] == '~' ? tilde_expand(entry) : chk_strdup(entry);
        }
        modified = status.st_mtime;
        return true;
    });
    return modified;
}

time_t find_executable_mtime(const char *name, char **directory) {
    if (has_delimiter(name)) {
        // The place is the caller's to have emptied: it is overwritten as is.
        if (directory) *directory = copy_up_to_last_delimiter(name);
        struct stat status;
        return ::stat(name, &status) == 0 ? status.st_mtime : 0;
    }
    time_t modified = scan_path_for_mtime(std::getenv("PATH"), name, directory);
    if (modified == 0) modified = scan_path_for_mtime(std::getenv("KVPATH"), name, directory);
    return modified;
}

}  // namespace kv
