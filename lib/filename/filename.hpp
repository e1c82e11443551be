// Path names and executable location: the one place that knows the host's
// file-name syntax ("/" delimiter, ":" search-path separator), the
// working-directory and home-directory caches, and executable search.
//
// Ownership: "new string" results come from chk_ and are released by the
// caller with chk_free; "position" results point into the argument.
#pragma once

#include <sys/stat.h>

#include <ctime>

namespace kv {

// The joiner string, "/".
extern const char *wild_filename_delimiter;

const char *filename_delimiter();
const char *filename_path_delimiter();
int filename_is_delim(int byte);
int is_absolute(const char *name);
char *filename_append_filename(const char *directory, const char *name);
char *string_normalize_quotes(const char *text);

const char *filename_extension(const char *name);
const char *filename_first_component(const char *name);
const char *filename_last_component(const char *name);
const char *filename_nth_first_component(const char *name, int n);
const char *filename_nth_last_component(const char *name, int n);
inline char *filename_last_component(char *name) {
    return const_cast<char *>(filename_last_component(static_cast<const char *>(name)));
}
inline char *filename_first_component(char *name) {
    return const_cast<char *>(filename_first_component(static_cast<const char *>(name)));
}
int filename_strcmp(const char *a, const char *b);

// The working directory, owned by this module (never release it); cached
// until get_cwd_changed_directory. Read at any length; "/DIRECTORY-REMOVED"
// when it cannot be read (it was removed); null when memory runs out.
const char *get_cwd();
void get_cwd_changed_directory();

char *tilde_expand(const char *name);
char *find_exec_path(const char *search_path, const char *name);
char *find_exec_path2(const char *search_path, const char *name, int option);
// Modification time of the executable found along PATH, then KVPATH; 0 when
// none. *directory (when given) receives a new string naming where it lies.
time_t find_executable_mtime(const char *name, char **directory);

// Internal steps of the searches, exposed for tests.
char *next_path_entry(char *list, int separator);
char *check_exec_candidate(const char *path, struct stat *status);
time_t scan_path_for_mtime(const char *search_path, const char *name, char **directory);

}  // namespace kv
