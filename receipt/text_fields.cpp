// The fields of the receipt directory's text files.
#include "receipt/text_fields.hpp"

#include <sodium/crypto_hash_sha256.h>

#include <cstdio>

#include "receipt/receipt.hpp"

namespace kv::receipt {

// The bytes are taken as unsigned so that those from 0x80 up fail the range test and print as two
// digits. A blank becomes \x20 and a backslash \x5c, four characters each, which with the NUL fill
// code.
std::string escaped(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c > ' ' && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        }
    }
    return out;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool unescaped(std::string_view field, std::string *out) {
    out->clear();
    for (size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        // An escape needs four characters from the backslash on; this also keeps the reads at i +
        // 1 to i + 3 inside the field.
        if (field.size() - i < 4 || field[i + 1] != 'x') return false;
        const int high = hex_digit(field[i + 2]), low = hex_digit(field[i + 3]);
        if (high < 0 || low < 0) return false;
        out->push_back(static_cast<char>(high * 16 + low));
        i += 3;
    }
    return true;
}

// A bad digit is found only on reaching it, so after false the first bytes may already be
// overwritten.
bool hex_bytes(std::string_view field, unsigned char *bytes, size_t count) {
    if (field.size() != 2 * count) return false;
    for (size_t i = 0; i < count; ++i) {
        const int high = hex_digit(field[2 * i]), low = hex_digit(field[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

// Empty fields are kept: two blanks in a row or one at the end add a field, which the parser's
// count then refuses. An empty line gives one empty field, so f[0] exists. The views point into
// the caller's text and must not outlive it.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (start <= line.size()) {
        size_t space = line.find(' ', start);
        if (space == std::string_view::npos) space = line.size();
        fields.push_back(line.substr(start, space - start));
        start = space + 1;
    }
    return fields;
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[SHA256_SIZE];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    return hex_of(digest, sizeof digest);
}

}  // namespace kv::receipt
