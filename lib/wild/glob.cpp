// Directory globbing: one path pattern in, the existing names it stands for
// out, each with its status, filtered by type and sorted.
//
// The pattern is taken component by component over a table of entries. A
// plain component extends every entry; a wildcard component replaces each
// entry (a "base") by the matching names inside it; "**" adds every
// directory below each base and keeps the base, for "no level at all".
#include <dirent.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/alloc/alloc.hpp"
#include "lib/filename/filename.hpp"
#include "lib/filename/filename_compat.hpp"
#include "lib/wild/wild.hpp"
#include "lib/wild/wild_compat.hpp"

namespace kv {

int wild_limit_max_count = 5000;
int wild_limit_timeout = 30;

void trace_log(const char *format, ...) { (void)format; }

void wild_init() {
    if (const char *value = std::getenv("KV_WILD_LIMIT_TIMEOUT")) wild_limit_timeout = std::atoi(value);
    if (const char *value = std::getenv("KV_WILD_LIMIT_MAX_COUNT")) wild_limit_max_count = std::atoi(value);
}

void glob_free_list(glob_entry *list) {
    if (!list) return;
    for (glob_entry *e = list; e->name; ++e) chk_free(e->name);
    chk_free(list);
}

namespace {

// Holds "directory/entry" while WILD_ALL_DIRS tests an entry; kept for the
// life of the process so that examining an entry allocates nothing.
char *glob_name_buffer = nullptr;
size_t glob_name_buffer_size = 0;

// A removed entry keeps its (emptied) name until the table is released.
constexpr int kRemoved = -1;
constexpr int kInitialCapacity = 128;
constexpr int kRootNameSize = 16;
constexpr int kBareMatchSlack = 10;

struct entry_table {
    glob_entry *entries = nullptr;
    int count = 0;
    int capacity = 0;
};

bool is_delim(char c) { return c != '\0' && filename_is_delim(static_cast<unsigned char>(c)); }

bool is_removed(const glob_entry &e) { return e.name_size == kRemoved; }

void remove_entry(glob_entry &e) {
    e.name[0] = '\0';
    e.name_size = kRemoved;
}

void release_table(entry_table *table) {
    for (int i = 0; i < table->count; ++i) chk_free(table->entries[i].name);
    chk_free(table->entries);
}

bool resize_table(entry_table *table, int capacity) {
    void *grown = chk_realloc(table->entries, static_cast<uint32_t>(capacity) * sizeof(glob_entry));
    if (!grown) return false;
    table->entries = static_cast<glob_entry *>(grown);
    table->capacity = capacity;
    return true;
}

// Appends an entry that takes over name; keeps two spare slots (one for the
// terminator). On failure the name is released.
bool append_entry(entry_table *table, char *name, int name_size) {
    if (!name) return false;
    if (table->count >= table->capacity - 2 && !resize_table(table, table->capacity * 2)) {
        chk_free(name);
        return false;
    }
    glob_entry &e = table->entries[table->count++];
    std::memset(&e, 0, sizeof e);
    e.name = name;
    e.name_size = name_size;
    return true;
}

char *copy_with_size(const char *text, size_t size) {
    char *copy = static_cast<char *>(chk_alloc(static_cast<uint32_t>(size)));
    if (copy) std::memcpy(copy, text, std::strlen(text) + 1);
    return copy;
}

// Plain component: the first entry, or a further level of every entry.
// False when an allocation failed: a name without this component would name
// something else.
bool add_plain_component(entry_table *table, const char *component) {
    const size_t clen = std::strlen(component);
    if (table->count == 0) return append_entry(table, copy_with_size(component, clen + 1), static_cast<int>(clen + 1));
    for (int i = 0; i < table->count; ++i) {
        glob_entry &e = table->entries[i];
        if (is_removed(e)) continue;
        size_t len = std::strlen(e.name);
        if (clen + len + 2 >= static_cast<size_t>(e.name_size)) {
            const size_t size = (clen + static_cast<size_t>(e.name_size) + 35) & ~static_cast<size_t>(31);
            char *grown = static_cast<char *>(chk_realloc(e.name, static_cast<uint32_t>(size)));
            if (!grown) return false;
            e.name = grown;
            e.name_size = static_cast<int>(size);
        }
        if (len > 0 && !is_delim(e.name[len - 1])) {
            std::strcpy(e.name + len, wild_filename_delimiter);
            len += std::strlen(wild_filename_delimiter);
        }
        std::strcpy(e.name + len, component);
    }
    return true;
}

// "directory/entry" in glob_name_buffer; false when the buffer cannot grow.
bool format_entry_path(const char *directory, const char *entry) {
    const size_t dlen = std::strlen(directory);
    const size_t elen = std::strlen(entry);
    const size_t need = dlen + std::strlen(wild_filename_delimiter) + elen + 1;
    if (need + 2 >= glob_name_buffer_size) {
        const size_t size = need + 33 < 64 ? 64 : need + 33;
        char *grown = static_cast<char *>(chk_realloc(glob_name_buffer, static_cast<uint32_t>(size)));
        if (!grown) return false;
        glob_name_buffer = grown;
        glob_name_buffer_size = size;
    }
    std::strcpy(glob_name_buffer, directory);
    std::strcat(glob_name_buffer, wild_filename_delimiter);
    std::strcat(glob_name_buffer, entry);
    return true;
}

struct wildcard_search {
    const char *component;
    int flags;
    time_t deadline;  // 0: none
    int matches = 0;
};

bool entry_is_match(const wildcard_search &search, const char *directory, const char *e) {
    if (wild_match(e, search.component, search.flags) > 0) return true;
    if (e[0] == '.' && (!(search.flags & WILD_HIDDEN) || std::strcmp(e, ".") == 0)) return false;
    if (!(search.flags & WILD_ALL_DIRS) || std::strcmp(search.component, "*") == 0) return false;
    if (!format_entry_path(directory, e)) return false;
    struct stat status;  // always follows links, whatever WILD_LSTAT says
    return ::stat(glob_name_buffer, &status) == 0 && S_ISDIR(status.st_mode);
}

// True when a limit has cut the component short.
bool limit_reached(wildcard_search *search, const entry_table &table) {
    ++search->matches;
    if (wild_limit_max_count != 0 && search->matches > wild_limit_max_count) {
        trace_log("wild: limit_max_count reached %d\n", wild_limit_max_count);
        return true;
    }
    if (search->deadline != 0 && table.count % 4 == 0 && std::time(nullptr) > search->deadline) {
        trace_log("wild: limit_timeout reached %d\n", wild_limit_timeout);
        return true;
    }
    return false;
}

// Searches one directory (the base's name, or "." when base is negative) and
// appends its matches. Returns true when a limit cut the search short.
bool search_directory(entry_table *table, int base, wildcard_search *search) {
    const char *directory = skip_extra_delims(base >= 0 ? table->entries[base].name : ".");
    // A failed status call alone does not end the search; opening decides.
    struct stat status;
    const bool not_a_directory = wild_stat(directory, &status, search->flags) == 0 && !S_ISDIR(status.st_mode);
    DIR *dir = not_a_directory ? nullptr : ::opendir(directory);
    if (!dir) return false;

    bool cut = false;
    while (struct dirent *entry = ::readdir(dir)) {
        const char *e = entry->d_name;
        if (!entry_is_match(*search, directory, e)) continue;
        // The table may move while it grows; base names stay where they are.
        char *name;
        int name_size;
        if (base >= 0) {
            name = filename_append_filename(table->entries[base].name, e);
            name_size = name ? static_cast<int>(std::strlen(name)) : 0;
        } else {
            const size_t len = std::strlen(e);
            name = copy_with_size(e, len + kBareMatchSlack);
            name_size = static_cast<int>(len + kBareMatchSlack);
        }
        if (!append_entry(table, name, name_size)) continue;
        if (limit_reached(search, *table)) {
            cut = true;
            break;
        }
    }
    ::closedir(dir);
    return cut;
}

// A wildcard component: every base is replaced by its matches.
//
// When a limit cuts the component short, the bases not searched to the end
// (the one being searched and every later one) are removed as well: they are
// directories the pattern was meant to look into, not names it matched, and
// a later plain component would otherwise turn them into names that look
// like matches.
void add_wildcard_component(entry_table *table, const char *component, int flags, time_t deadline) {
    wildcard_search search{component, flags, deadline};
    const int bases = table->count;
    if (bases == 0) {
        search_directory(table, -1, &search);
        return;
    }
    for (int i = 0; i < bases; ++i) {
        if (is_removed(table->entries[i])) continue;
        const bool cut = search_directory(table, i, &search);
        remove_entry(table->entries[i]);
        if (!cut) continue;
        for (int j = i + 1; j < bases; ++j) {
            if (!is_removed(table->entries[j])) remove_entry(table->entries[j]);
        }
        return;
    }
}

// "**" below one base (or below "." when base is negative): the base stays
// and every directory below it is added, as an absolute name.
void collect_below(entry_table *table, int base, int flags, const char *rest) {
    const char *directory = skip_extra_delims(base >= 0 ? table->entries[base].name : ".");
    dstr collector;
    dstr_init(&collector, 32);
    if (!collector.dl_buf) return;
    glob_collect_dirs(&collector, directory, flags, 0, rest);
    const int n = collector.dl_len / static_cast<int>(sizeof(char *));
    char **paths = reinterpret_cast<char **>(collector.dl_buf);
    const bool room = n == 0 || table->count + n < table->capacity - 2 ||
                      resize_table(table, table->capacity + n + 2);
    for (int i = 0; i < n; ++i) {
        char *name = paths[i];
        if (!room) {
            chk_free(name);
            continue;
        }
        if (base >= 0) {
            name = filename_append_filename(table->entries[base].name, paths[i]);
            chk_free(paths[i]);
        }
        append_entry(table, name, name ? static_cast<int>(std::strlen(name)) : 0);
    }
    dstr_free(&collector);
}

// The next component of the pattern at p as a new string, a "$NAME"
// component replaced by the variable's value when it is set.
char *next_component(const char *p, const char *stop) {
    const size_t length = static_cast<size_t>(stop - p);
    char *component = static_cast<char *>(chk_alloc(static_cast<uint32_t>(length + 1)));
    if (!component) return nullptr;
    std::memcpy(component, p, length);
    component[length] = '\0';
    if (component[0] == '$') {
        if (const char *value = std::getenv(component + 1)) {
            chk_free(component);
            component = chk_strdup(value);
        }
    }
    return component;
}

// Builds the table, component by component. False when an allocation that
// the meaning of the names depends on failed.
bool expand_components(entry_table *table, const char *pattern, int flags, time_t deadline, bool *wildcard_seen) {
    const char *p = filename_skip_unc(pattern);
    if (is_delim(*p)) {
        if (!append_entry(table, copy_with_size(wild_filename_delimiter, kRootNameSize), kRootNameSize)) return false;
        ++p;
    }
    // After a wildcard component an empty table means "no names": a later
    // plain component must not start a fresh relative name ("*/x" must not
    // give an "x" of the working directory when no directory matched).
    bool searched = false;
    while (*p) {
        const char *stop = p;
        while (*stop && !is_delim(*stop)) ++stop;
        char *component = next_component(p, stop);
        if (!component) return false;

        bool ok = true;
        if (std::strcmp(component, "**") == 0) {
            *wildcard_seen = true;
            const char *rest = (*stop && stop[1]) ? stop + 1 : nullptr;
            const int bases = table->count;
            if (bases == 0) collect_below(table, -1, flags, rest);
            for (int i = 0; i < bases; ++i) {
                if (!is_removed(table->entries[i])) collect_below(table, i, flags, rest);
            }
        } else if (std::strpbrk(component, "*?[")) {
            *wildcard_seen = true;
            if (table->count > 0 || !searched) add_wildcard_component(table, component, flags, deadline);
            searched = true;
        } else if (table->count > 0 || !searched) {
            ok = add_plain_component(table, component);
        }
        chk_free(component);
        if (!ok) return false;
        p = *stop ? stop + 1 : stop;
    }
    return true;
}

// Takes the status of every entry. In a wildcard result a name without a
// status is dropped; a plain name stays, whether or not it exists.
void take_status(entry_table *table, int flags, bool wildcard_seen) {
    for (int i = 0; i < table->count; ++i) {
        glob_entry &e = table->entries[i];
        std::memset(&e.status, 0, sizeof e.status);
        if (is_removed(e)) continue;
        if (wild_stat(e.name, &e.status, flags) != 0) {
            const int error = errno;
            std::memset(&e.status, 0, sizeof e.status);
            if (wildcard_seen && error != EFBIG) remove_entry(e);
        }
    }
}

// The entries of the types asked for, in a new array of exactly their
// number; the table and every other name are released.
glob_entry *keep_types(entry_table *table, int flags) {
    int kept = 0;
    for (int i = 0; i < table->count; ++i) {
        glob_entry &e = table->entries[i];
        if (is_removed(e)) continue;
        overlap_strcpy(e.name, skip_extra_delims(e.name));
        const bool directory = S_ISDIR(e.status.st_mode);
        if (((flags & WILD_DIRS) && directory) || ((flags & WILD_FILES) && !directory))
            ++kept;
        else
            remove_entry(e);
    }
    auto *result = static_cast<glob_entry *>(chk_alloc(static_cast<uint32_t>(kept + 1) * sizeof(glob_entry)));
    int n = 0;
    for (int i = 0; i < table->count; ++i) {
        glob_entry &e = table->entries[i];
        if (result && !is_removed(e))
            result[n++] = e;
        else
            chk_free(e.name);
    }
    if (result) result[n].name = nullptr;
    chk_free(table->entries);
    return result;
}

}  // namespace

glob_entry *glob_filenames(const char *pattern, int flags) {
    char *work = tilde_expand(pattern);
    if (!work) return nullptr;
    const time_t deadline = wild_limit_timeout != 0 ? std::time(nullptr) + wild_limit_timeout : 0;

    if (work[0] == '|' || work[0] == '!') {
        auto *result = static_cast<glob_entry *>(chk_zalloc(2 * sizeof(glob_entry)));
        if (!result) {
            chk_free(work);
            return nullptr;
        }
        result[0].name = work;
        return result;
    }

    entry_table table;
    bool wildcard_seen = false;
    if (!resize_table(&table, kInitialCapacity) || !expand_components(&table, work, flags, deadline, &wildcard_seen)) {
        release_table(&table);
        chk_free(work);
        return nullptr;
    }
    chk_free(work);
    table.entries[table.count].name = nullptr;
    take_status(&table, flags, wildcard_seen);

    glob_sort_flags = flags;
    if (!(flags & WILD_NOSORT)) qsort(table.entries, table.count, static_cast<int>(sizeof(glob_entry)), glob_compare);
    if (!wildcard_seen) return table.entries;
    return keep_types(&table, flags);
}

}  // namespace kv
