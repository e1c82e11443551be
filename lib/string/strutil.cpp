#include "lib/string/strutil.hpp"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include "lib/alloc/alloc.hpp"
#include "lib/filename/filename.hpp"
#include "lib/string/dstr.hpp"

namespace kv {

namespace {

bool is_white(char byte) { return std::isspace(static_cast<unsigned char>(byte)) != 0; }
bool is_letter(char byte) { return std::isalpha(static_cast<unsigned char>(byte)) != 0; }
bool is_digit(char byte) { return std::isdigit(static_cast<unsigned char>(byte)) != 0; }

// A line yields at most length + 1 words; its word array must stay within
// the 32-bit sizes of dstr and chk_alloc. No real line comes near this.
constexpr size_t max_line_length = INT32_MAX / sizeof(qword) - 64;

// Appends one record to the word buffer and hands the text over to it. On
// failure (no text, or the buffer could not grow) the text is released.
bool add_qword(dstr *words, char *text, int kind) {
    if (!text) return false;
    qword record{text, kind};
    const int32_t before = words->dl_len;
    dstr_add_mem(words, &record, sizeof record);
    if (words->dl_len == before) {
        chk_free(text);
        return false;
    }
    return true;
}

void release_qwords(dstr *words) {
    if (words->dl_buf) {
        const auto *records = reinterpret_cast<const qword *>(words->dl_buf);
        for (size_t i = 0; i < words->dl_len / sizeof(qword); ++i) chk_free(records[i].text);
    }
    dstr_free(words);
}

// A quoted word starts at the double quote at `start` and runs to the first
// blank met outside quotes, each double quote switching in or out. The blank
// is cut off; the return value is where scanning resumes.
char *cut_quoted_word(char *start) {
    bool inside = true;
    char *p = start + 1;
    for (; *p; ++p) {
        if (*p == '"')
            inside = !inside;
        else if (*p == ' ' && !inside)
            break;
    }
    if (!*p) return p;
    *p = '\0';
    return p + 1;
}

// A plain word starts at `start`; the byte that ends it is cut off and the
// return value is where scanning resumes.
char *cut_plain_word(char *start, int flags) {
    const bool keep_blanks = (flags & QSPLIT_KEEP_BLANKS) != 0;
    const bool semicolon = (flags & QSPLIT_SEMICOLON) != 0;
    char *p = start;
    for (; *p; ++p) {
        if (semicolon && *p == ';') break;
        if (keep_blanks ? (*p == ' ' && p[1] == '"') : is_white(*p)) break;
    }
    if (!*p) return p;
    *p = '\0';
    return p + 1;
}

}  // namespace

qword *string_qword_split(const char *line, int *count, int flags) {
    *count = 0;
    if (std::strlen(line) > max_line_length) return nullptr;
    chk_string copy(chk_strdup(line));
    if (!copy) return nullptr;

    dstr words;
    dstr_init(&words, 16);
    if (!words.dl_buf) return nullptr;

    const bool semicolon = (flags & QSPLIT_SEMICOLON) != 0;
    int found = 0;
    char *p = copy.get();
    while (*p) {
        if (*p != '"') {
            while (is_white(*p) || (semicolon && *p == ';')) ++p;
            if (*p != '"') {
                // A plain word, possibly empty at the end of the line.
                char *start = p;
                p = cut_plain_word(start, flags);
                if (!add_qword(&words, chk_strdup(start), QWORD_PLAIN)) {
                    release_qwords(&words);
                    return nullptr;
                }
                ++found;
                continue;
            }
        }
        char *start = p;
        p = cut_quoted_word(start);
        if (!add_qword(&words, string_normalize_quotes(start), QWORD_QUOTED)) {
            release_qwords(&words);
            return nullptr;
        }
        ++found;
    }

    const qword end{nullptr, 0};
    const int32_t before = words.dl_len;
    dstr_add_mem(&words, &end, sizeof end);
    if (words.dl_len == before) {
        release_qwords(&words);
        return nullptr;
    }
    *count = found;
    return reinterpret_cast<qword *>(words.dl_buf);
}

void string_qword_free(qword *words) {
    if (!words) return;
    for (qword *w = words; w->text; ++w) chk_free(w->text);
    chk_free(words);
}

char **string_wordize(const char *line) {
    const size_t length = std::strlen(line);
    if (length > INT32_MAX / sizeof(char *) - 64) return nullptr;
    chk_string copy(chk_strdup(line));
    if (!copy) return nullptr;

    uint32_t capacity = 10;
    auto **vector = static_cast<char **>(chk_alloc(capacity * sizeof(char *)));
    if (!vector) return nullptr;
    vector[0] = copy.get();
    uint32_t next = 1;

    char quote = 0;
    char *p = copy.get();
    while (*p) {
        if (*p == '\\') {
            if (!p[1]) break;
            p += 2;
        } else if (quote) {
            if (*p == quote) quote = 0;
            ++p;
        } else if (*p == '"' || *p == '\'') {
            quote = *p++;
        } else if (!is_white(*p)) {
            ++p;
        } else {
            *p++ = '\0';
            while (is_white(*p)) ++p;
            if (next + 1 >= capacity) {
                auto **grown = static_cast<char **>(chk_realloc(vector, 2 * capacity * sizeof(char *)));
                if (!grown) {
                    chk_free(vector);
                    return nullptr;
                }
                vector = grown;
                capacity *= 2;
            }
            vector[next++] = p;
        }
    }
    vector[next] = nullptr;
    copy.release();  // now owned through vector[0]
    return vector;
}

char *string_unquote(const char *s) {
    if (*s == '"') ++s;
    char *copy = chk_strdup(s);
    if (!copy) return nullptr;
    const size_t length = std::strlen(copy);
    if (length && copy[length - 1] == '"') copy[length - 1] = '\0';
    return copy;
}

int strdictcmp(const char *a, const char *b) {
    const bool a_letter = is_letter(*a), b_letter = is_letter(*b);
    if (a_letter && b_letter) return strcasecmp(a, b);
    if (a_letter) return -1;
    if (b_letter) return 1;
    const bool a_digit = is_digit(*a), b_digit = is_digit(*b);
    if (a_digit && b_digit) return strcasecmp(a, b);
    if (a_digit) return -1;
    if (b_digit) return 1;
    return strcasecmp(a, b);
}

int strndictcmp(const char *a, const char *b, int n) {
    // Bytes are taken as signed values, so bytes of 128 and above come out
    // negative and are never letters or digits.
    auto upper = [](char byte) {
        int value = static_cast<signed char>(byte);
        return (value >= 'a' && value <= 'z') ? value - 32 : value;
    };
    auto letter = [](int value) { return value >= 0 && std::isalpha(value); };
    auto digit = [](int value) { return value >= 0 && std::isdigit(value); };

    for (; n > 0; --n, ++a, ++b) {
        const int ca = upper(*a), cb = upper(*b);
        if (ca == cb) {
            if (!ca) return 0;
            continue;
        }
        if (!ca) return -1;
        if (!cb) return 1;
        if ((letter(ca) && letter(cb)) || (digit(ca) && digit(cb))) return ca - cb;
        if (letter(ca)) return -1;
        if (letter(cb)) return 1;
        return ca - cb;
    }
    return 0;
}

void lower_case(char *s) {
    for (; *s; ++s)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s + 32);
}

}  // namespace kv
