// Directory part, last component and extension of a path name.
#include "lib/filename/basename.hpp"

#include <cstring>

#include "lib/alloc/alloc.hpp"
#include "lib/filename/filename.hpp"

namespace kv {

namespace {

char *copy_prefix(const char *name, size_t length) {
    char *prefix = static_cast<char *>(chk_alloc(static_cast<uint32_t>(length + 1)));
    if (!prefix) return nullptr;
    std::memcpy(prefix, name, length);
    prefix[length] = '\0';
    return prefix;
}

bool is_delim(char byte) { return filename_is_delim(static_cast<unsigned char>(byte)) != 0; }

}  // namespace

char *dirname(const char *name) {
    const char *last = filename_last_component(name);
    if (!last) return chk_strdup(".");
    // The root keeps its delimiter: the directory of "/x" is "/".
    size_t length = last == name ? 1 : static_cast<size_t>(last - name);
    return copy_prefix(name, length);
}

char *filename_dirname(const char *name) { return dirname(name); }

const char *basename(const char *name) {
    size_t length = std::strlen(name);
    for (size_t at = length; at > 1; --at)
        if (is_delim(name[at - 1])) return name + at;
    // Only the first byte can still be a delimiter. The root alone stays
    // "/"; below the root the component is the rest: "/x" gives "x".
    if (length > 1 && is_delim(name[0])) return name + 1;
    return name;
}

const char *filename_basename(const char *name) { return basename(name); }

const char *file_extension(const char *name) { return std::strrchr(basename(name), '.'); }

char *filename_dirname2(const char *name, int count) {
    // Removing no components leaves the name as it is.
    if (count <= 0) return chk_strdup(name);
    // The first byte is never counted: a leading delimiter is the root.
    for (size_t at = std::strlen(name); at > 1; --at) {
        if (is_delim(name[at - 1]) && --count == 0) return copy_prefix(name, at - 1);
    }
    return chk_strdup(".");
}

}  // namespace kv
