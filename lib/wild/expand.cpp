// Front ends of filename expansion: one typed name to one usable name, a
// directory to the files below it, "$" references to their values.
#include <cstdlib>
#include <cstring>

#include "lib/alloc/alloc.hpp"
#include "lib/filename/basename.hpp"
#include "lib/filename/filename.hpp"
#include "lib/string/ctype.hpp"
#include "lib/wild/wild.hpp"

namespace kv {

int is_wildcard(const char *name) { return std::strpbrk(name, "$*[?") != nullptr ? 1 : 0; }

// Without a type flag, globbing keeps nothing of a pattern with a wildcard
// component, so only "$" components change the name here: a name with "*",
// "?" or "[" comes back as typed (unquoted), made absolute and collapsed.
char *simplify_and_expand_filename(const char *name) {
    if (name[0] == '\0' || name[0] == '|' || name[0] == '!') return chk_strdup(name);

    char *work;
    if (name[0] == '"' || name[0] == '\'') {
        work = chk_strdup(name + 1);
        if (!work) return nullptr;
        const size_t len = std::strlen(work);
        if (len > 0 && work[len - 1] == name[0]) work[len - 1] = '\0';
    } else {
        work = chk_strdup(name);
        if (!work) return nullptr;
    }

    if (is_wildcard(work)) {
        glob_entry *list = glob_filenames(work, 0);
        if (!list) return work;
        if (list[0].name) {
            chk_free(work);
            work = list[0].name;
            for (glob_entry *e = list + 1; e->name; ++e) chk_free(e->name);
        }
        chk_free(list);
    }
    char *result = simplify_filename(work);
    chk_free(work);
    return result;
}

void wild_list_append(int *count, int *capacity, glob_entry **array, const glob_entry *entries, int n) {
    if (!entries) return;
    if (n < 0) {
        n = 0;
        while (entries[n].name) ++n;
    }
    if (n == 0) return;

    int new_capacity = *capacity;
    if (*count == 0)
        new_capacity = 2 * n;
    else if (*count + n >= *capacity)
        new_capacity = *capacity + 2 * n + 4;
    if (new_capacity != *capacity || !*array) {
        const uint32_t bytes = static_cast<uint32_t>(new_capacity) * sizeof(glob_entry);
        void *grown = *array ? chk_realloc(*array, bytes) : chk_alloc(bytes);
        if (!grown) {
            // The names were handed over; drop them rather than leak them.
            for (int i = 0; i < n; ++i) chk_free(entries[i].name);
            return;
        }
        *array = static_cast<glob_entry *>(grown);
        *capacity = new_capacity;
    }
    std::memcpy(*array + *count, entries, static_cast<size_t>(n) * sizeof(glob_entry));
    *count += n;
    (*array)[*count].name = nullptr;
}

namespace {

constexpr int kMaxTreeDepth = 1000;

bool is_dot_or_dotdot(const char *name) {
    const char *last = filename_basename(name);
    return std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0;
}

}  // namespace

// At depth 0 a path whose last component holds a wildcard is itself the
// pattern, directory part included: "/d/*.c" lists below /d, not below the
// working directory. Every other level lists "path/*".
glob_entry *expand_tree_level(const char *path, int flags, int depth) {
    if (depth > kMaxTreeDepth) return nullptr;
    char *pattern = (depth == 0 && is_wildcard(filename_basename(path)))
                        ? chk_strdup(path)
                        : chk_makestr(path, filename_delimiter(), "*", static_cast<char *>(nullptr));
    if (!pattern) return nullptr;
    glob_entry *level = glob_filenames(pattern, flags);
    chk_free(pattern);
    if (!level) return nullptr;

    int count = 0;
    int capacity = 0;
    glob_entry *result = nullptr;
    for (glob_entry *e = level; e->name; ++e) {
        if (!S_ISDIR(e->status.st_mode)) {
            wild_list_append(&count, &capacity, &result, e, 1);
            continue;
        }
        if (!is_dot_or_dotdot(e->name)) {
            glob_entry *below = expand_tree_level(e->name, flags, depth + 1);
            wild_list_append(&count, &capacity, &result, below, -1);
            chk_free(below);
        }
        chk_free(e->name);
    }
    chk_free(level);
    return count > 0 ? result : nullptr;
}

glob_entry *expand_directory_tree(const char *path, int flags) { return expand_tree_level(path, flags, 0); }

namespace {

constexpr int kMaxVariableName = 254;

bool starts_name(unsigned char c) { return c == '_' || ct_is(c, CT_ALPHA); }
bool continues_name(unsigned char c) { return c == '_' || ct_is(c, CT_ALPHA | CT_DIGIT); }

}  // namespace

// "$NAME" (a letter or "_", then letters, digits and "_") is replaced by the
// variable's value, or by nothing when it is unset; "\$NAME" gives "$NAME".
// There is no "${NAME}" form.
char *wild_dollar_substitute(const char *s) {
    const char *first = std::strchr(s, '$');
    if (!first) return chk_strdup(s);

    const size_t length = std::strlen(s);
    dstr out;
    dstr_init(&out, static_cast<int32_t>(length + 1));
    if (!out.dl_buf) return nullptr;
    // A refused growth drops an append; the count of bytes that should be
    // there tells a truncated result from a complete one.
    int32_t expected = static_cast<int32_t>(first - s);
    dstr_add_string(&out, s, expected);

    for (const char *p = first; *p;) {
        const auto next = static_cast<unsigned char>(p[1]);
        if (*p != '$' || !starts_name(next)) {
            dstr_add_char(&out, static_cast<unsigned char>(*p++));
            ++expected;
            continue;
        }
        if (p > s && p[-1] == '\\') {
            // The backslash only protected the "$": take it back.
            if (out.dl_len == expected) --out.dl_len;
            --expected;
            dstr_add_char(&out, '$');
            ++expected;
            ++p;
            continue;
        }
        char name[kMaxVariableName + 1];
        int name_length = 0;
        ++p;
        while (continues_name(static_cast<unsigned char>(*p))) {
            if (name_length < kMaxVariableName) name[name_length++] = *p;
            ++p;
        }
        name[name_length] = '\0';
        if (const char *value = std::getenv(name)) {
            const auto value_length = static_cast<int32_t>(std::strlen(value));
            dstr_add_string(&out, value, value_length);
            expected += value_length;
        }
    }
    dstr_terminate(&out);
    if (out.dl_len != expected + 1) {
        dstr_free(&out);
        return nullptr;
    }
    return out.dl_buf;
}

}  // namespace kv
