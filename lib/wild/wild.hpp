// Filename expansion: turning names and patterns as users type them into
// existing names.
//
//   simplify.cpp  absolute, collapsed names ("/a/./b/../c" -> "/a/c")
//   match.cpp     matching one directory entry against a pattern list
//   glob.cpp      expanding a path pattern into existing names
//   collect.cpp   the "**" directory walk and the status call
//   sort.cpp      the library's stable sort and the result comparator
//   expand.cpp    front ends: typed names, directory trees, "$" references
//
// Ownership: a returned string or list is new (chk_ allocation) and released
// by the caller with chk_free; for a glob_entry list every name, then the
// array (glob_free_list does both). Names beginning with "|" or "!" are
// commands, not files, and pass through every operation unchanged.
//
// Not reentrant: the globbing limits, the sort's comparator and the globbing
// name buffer are process-wide.
#pragma once

#include <sys/stat.h>

#include "lib/string/dstr.hpp"

namespace kv {

enum : int {
    WILD_FILES = 0x1,          // keep non-directories in a wildcard result
    WILD_DIRS = 0x2,           // keep directories in a wildcard result
    WILD_HIDDEN = 0x10,        // a leading "*" may match names beginning with "."
    WILD_ALL_DIRS = 0x20,      // a wildcard component also takes every directory
    WILD_SORT_NOCASE = 0x40,   // sort with strcasecmp
    WILD_DIRS_FIRST = 0x80,    // directories sort before everything else
    WILD_NOSORT = 0x100,       // leave the result in table order
    WILD_KEEP_BLANKS = 0x200,  // shell-style expansion: blanks do not split words
    WILD_NOCASE = 0x400,       // literal pattern bytes match regardless of case
    WILD_LSTAT = 0x1000,       // status of a symbolic link itself, not its target
};

// One result of globbing. The list ends with an entry whose name is null.
struct glob_entry {
    char *name;
    int name_size;       // bookkeeping while the list is built; do not rely on it
    struct stat status;  // all zero when the status call failed or was not made
};

// Releases every name of a list and the list itself; null is accepted.
void glob_free_list(glob_entry *list);

// ---- Simplification -------------------------------------------------------

// A new absolute, collapsed name; a copy for "", "|..." and "!..."; null only
// when "~" expansion fails.
char *simplify_filename(const char *name);
// Rewrites a name in place: no repeated delimiters, no "." or ".." components
// (".." never climbs above the root).
void wild_collapse(char *name);
// A new copy of name with every "/../" and the component before it removed.
char *remove_dotdot(const char *name);
// Moves src and its NUL to dest; the two may overlap. Returns dest.
char *overlap_strcpy(char *dest, const char *src);

// ---- Matching -------------------------------------------------------------

// 1 when name matches one of the ";"-separated patterns of list, else 0.
// Reads WILD_HIDDEN and WILD_NOCASE of flags.
int wild_match(const char *name, const char *list, int flags);
// Matches the pattern slice [pattern, pattern + length) against the whole of
// s: the length of s on success, -1 otherwise.
int wild_match_len(const char *s, const char *pattern, int length, int flags);

// ---- Globbing -------------------------------------------------------------

extern int wild_limit_max_count;  // matches per wildcard component (0: no limit)
extern int wild_limit_timeout;    // seconds per glob_filenames call (0: no limit)
extern int wild_lstat;            // non-zero: wild_stat never follows links
extern int glob_sort_flags;       // the flags glob_compare reads

// Expands a path pattern (components with "*", "?" or "[...]", matched by
// wild_match, which also takes "{a,b}" there; "$VAR" components; "**" for any depth of directories, a leading "~").
// A new list, possibly holding only the terminator; null only when "~"
// expansion or an allocation the pattern depends on fails (a failure while
// collecting matches gives a shorter list instead).
glob_entry *glob_filenames(const char *pattern, int flags);
// Takes the limits from KV_WILD_LIMIT_TIMEOUT and KV_WILD_LIMIT_MAX_COUNT.
void wild_init();

// lstat when wild_lstat is set or flags has WILD_LSTAT, stat otherwise.
int wild_stat(const char *name, struct stat *status, int flags);
// The last delimiter of a leading run of two or more delimiters, else name.
const char *skip_extra_delims(const char *name);
// Appends (as char * entries of the dstr) the absolute names of every
// directory below directory, in pre-order and read order, never following
// symbolic links. With rest (a plain pattern tail) a directory is collected
// only when directory/rest exists. 1 when walked, 0 when directory is not a
// directory or cannot be opened.
int glob_collect_dirs(dstr *collector, const char *directory, int flags, int depth, const char *rest);
// Orders two glob_entry records by glob_sort_flags.
int glob_compare(const void *a, const void *b);

// ---- Sorting --------------------------------------------------------------

using qsort_compare = int (*)(const void *, const void *);
// The library's sort: stable for more than five elements (merge sort),
// a selection sort for five or fewer.
void qsort(void *array, int count, int size, qsort_compare compare);
// Merge sort of n elements with the comparator stored by qsort.
void qsort_merge(int n, int size, void *array);

// ---- Front ends -----------------------------------------------------------

// 1 when name holds any of "$", "*", "[" and "?".
int is_wildcard(const char *name);
// One typed name (optionally quoted) as one absolute, collapsed name; "$"
// components are substituted. Null only when "~" expansion fails.
char *simplify_and_expand_filename(const char *name);
// Every non-directory below path, recursively, as a new list; null when
// nothing was found.
glob_entry *expand_directory_tree(const char *path, int flags);
glob_entry *expand_tree_level(const char *path, int flags, int depth);
// Appends n entries (n < 0: all up to their terminator) to a growing list,
// taking over their names, and keeps the list terminated.
void wild_list_append(int *count, int *capacity, glob_entry **array, const glob_entry *entries, int n);
// A new copy of s with every "$NAME" replaced by the environment's value;
// null when an allocation fails.
char *wild_dollar_substitute(const char *s);

}  // namespace kv
