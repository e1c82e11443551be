// Filename simplification: absolute names without repeated delimiters and
// without "." or ".." components.
#include <cstring>

#include "lib/alloc/alloc.hpp"
#include "lib/filename/filename.hpp"
#include "lib/filename/filename_compat.hpp"
#include "lib/wild/wild.hpp"

namespace kv {

char *overlap_strcpy(char *dest, const char *src) {
    std::memmove(dest, src, std::strlen(src) + 1);
    return dest;
}

namespace {

bool is_delim(char c) { return c != '\0' && filename_is_delim(static_cast<unsigned char>(c)); }

// Every run of delimiters from start on becomes a single delimiter.
void squeeze_delimiters(char *start) {
    for (char *p = start; *p; ++p) {
        while (is_delim(p[0]) && is_delim(p[1])) overlap_strcpy(p + 1, p + 2);
    }
}

// The nearest delimiter before position p of name, or null.
char *delimiter_before(char *name, char *p) {
    for (char *r = p - 1; r >= name; --r) {
        if (is_delim(*r)) return r;
    }
    return nullptr;
}

}  // namespace

// Every removal rescans from the start, so a chain of ".." components is
// consumed one level at a time and ".." never climbs above the root.
void wild_collapse(char *name) {
    char *p = name;
    while (*p) {
        if (!is_delim(*p)) {
            ++p;
            continue;
        }
        while (is_delim(p[1])) overlap_strcpy(p + 1, p + 2);

        if (p[1] == '.' && is_delim(p[2])) {  // "/./"
            overlap_strcpy(p, p + 2);
            p = name;
            continue;
        }
        if (p[1] == '.' && p[2] == '\0') {  // final "/."
            if (p == name)
                p[1] = '\0';
            else
                *p = '\0';
            return;
        }
        if (p[1] == '.' && p[2] == '.' && is_delim(p[3])) {  // "/../"
            if (p == name) {
                overlap_strcpy(p, p + 3);
                p = name;
                continue;
            }
            if (char *r = delimiter_before(name, p)) {
                overlap_strcpy(r, p + 3);
                p = name;
                continue;
            }
            ++p;  // nothing before it to remove: this ".." stays
            continue;
        }
        if (p[1] == '.' && p[2] == '.' && p[3] == '\0') {  // final "/.."
            if (p == name) {
                p[1] = '\0';
                return;
            }
            if (char *r = delimiter_before(name, p)) {
                if (r == name)
                    r[1] = '\0';
                else
                    *r = '\0';
            }
            return;
        }
        ++p;
    }
}

// The result is never longer than the name, so a buffer of the name's size
// holds it whatever the length.
char *remove_dotdot(const char *name) {
    const size_t size = std::strlen(name) + 1;
    char *out = static_cast<char *>(chk_alloc(static_cast<uint32_t>(size)));
    if (!out) return nullptr;
    size_t len = 0;
    const char *in = name;
    while (*in) {
        if (std::strncmp(in, "/../", 4) == 0) {
            out[len] = '\0';
            if (char *slash = std::strrchr(out, '/')) {
                len = static_cast<size_t>(slash - out);
                in += 3;  // the second "/" is copied next
            } else {
                len = 0;
                in += 4;
            }
            continue;
        }
        out[len++] = *in++;
    }
    out[len] = '\0';
    return out;
}

char *simplify_filename(const char *name) {
    if (name[0] == '\0' || name[0] == '|' || name[0] == '!') return chk_strdup(name);

    char *copy = chk_strdup(name);
    if (!copy) return nullptr;
    const char *cwd = get_cwd();
    forwardslash_to_back(copy);
    char *start = copy + (filename_skip_unc(copy) - copy);

    squeeze_delimiters(start);
    const size_t len = std::strlen(copy);
    if (len >= 2 && is_delim(copy[len - 1])) copy[len - 1] = '\0';

    if (is_delim(copy[0])) {
        // already absolute
    } else if (copy[0] == '~') {
        // Not joined to the working directory: "~user" for an unknown user
        // stays relative.
        char *expanded = tilde_expand(copy);
        chk_free(copy);
        if (!expanded) return nullptr;
        copy = expanded;
    } else {
        char *joined = (std::strcmp(cwd, "/") == 0) ? chk_makestr(filename_delimiter(), copy, static_cast<char *>(nullptr))
                                                    : filename_append_filename(cwd, copy);
        chk_free(copy);
        if (!joined) return nullptr;
        copy = joined;
    }
    wild_collapse(copy);
    return copy;
}

}  // namespace kv
