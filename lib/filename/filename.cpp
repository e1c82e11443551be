// File-name syntax of this host: the delimiter, the search-path separator,
// joining, quote normalisation and delimiter searches. The operations kept
// for hosts with drives, shares or case folding live here too, as no-ops.
#include "lib/filename/filename.hpp"
#include "lib/filename/filename_compat.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/alloc/alloc.hpp"

namespace kv {

const char *wild_filename_delimiter = "/";

namespace {

constexpr char delimiter_byte = '/';
constexpr char backslash_byte = '\\';
constexpr char double_quote = '"';
constexpr char blank = ' ';

int monocase_setting = 0;

}  // namespace

const char *filename_delimiter() { return wild_filename_delimiter; }

const char *filename_path_delimiter() { return ":"; }

int filename_is_delim(int byte) { return byte == delimiter_byte ? 1 : 0; }

int is_absolute(const char *name) { return filename_is_delim(static_cast<unsigned char>(name[0])); }

char *filename_append_filename(const char *directory, const char *name) {
    if (is_absolute(name) || directory[0] == '\0') return chk_strdup(name);
    if (name[0] == '\0') return chk_strdup(directory);

    size_t directory_length = std::strlen(directory);
    size_t size = directory_length + std::strlen(wild_filename_delimiter) + std::strlen(name) + 1;
    char last = directory[directory_length - 1];
    // A directory that already ends in a delimiter (or a backslash, as names
    // written for other hosts do) gets no second one.
    const char *joiner = (filename_is_delim(last) || last == backslash_byte) ? "" : wild_filename_delimiter;

    chk_string joined(static_cast<char *>(chk_alloc(static_cast<uint32_t>(size))));
    if (!joined) return nullptr;
    std::snprintf(joined.get(), size, "%s%s%s", directory, joiner, name);
    return string_normalize_quotes(joined.get());
}

char *string_normalize_quotes(const char *text) {
    std::string_view view(text);
    // A name holding a blank must stay one word: its quotes are gathered into
    // a single pair around the whole name.
    bool enclose = view.find(blank) != std::string_view::npos &&
                   view.find(double_quote) != std::string_view::npos;

    char *result = static_cast<char *>(chk_alloc(static_cast<uint32_t>(view.size() + 3)));
    if (!result) return nullptr;
    char *out = result;
    if (enclose) *out++ = double_quote;
    for (char byte : view)
        if (byte != double_quote) *out++ = byte;
    if (enclose) *out++ = double_quote;
    *out = '\0';
    return result;
}

const char *filename_extension(const char *name) {
    for (const char *at = name + std::strlen(name); at != name;) {
        --at;
        if (*at == '.') return at + 1;
        if (filename_is_delim(static_cast<unsigned char>(*at))) return nullptr;
    }
    return nullptr;
}

const char *filename_first_component(const char *name) { return std::strchr(name, delimiter_byte); }

const char *filename_last_component(const char *name) { return std::strrchr(name, delimiter_byte); }

const char *filename_nth_first_component(const char *name, int n) {
    for (const char *at = name; *at != '\0'; ++at)
        if (filename_is_delim(static_cast<unsigned char>(*at)) && --n <= 0) return at;
    return nullptr;
}

const char *filename_nth_last_component(const char *name, int n) {
    for (const char *at = name + std::strlen(name); at != name;) {
        --at;
        if (filename_is_delim(static_cast<unsigned char>(*at)) && --n <= 0) return at;
    }
    return nullptr;
}

int filename_strcmp(const char *a, const char *b) { return std::strcmp(a, b); }

// This host has no drive letters, network-share prefixes or case folding.

char *forwardslash_to_back(char *name) { return name; }

char *backslash_to_fwd(char *name) { return name; }

char *filename_normalize(char *name) { return name; }

const char *filename_skip_drive(const char *name) { return name; }

const char *filename_skip_unc(const char *name) { return name; }

int filename_get_drive(const char *) { return 0; }

int is_unc_filename(const char *) { return 0; }

void monocase_filename(char *) {}

int filename_monocase_enable(int setting) {
    if (setting < 0) return monocase_setting;
    monocase_setting = setting;
    return setting;
}

char *filename_long_to_short(const char *name) { return chk_strdup(name); }

char *filename_short_to_long(const char *name) { return chk_strdup(name); }

}  // namespace kv
