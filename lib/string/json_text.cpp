/*
 * Renders arbitrary bytes as one quoted JSON string in a single pass, with utf8_char_length
 * deciding whether a byte of 0x80 or above begins a character to copy whole or is escaped on its
 * own.
 */
#include "lib/string/json_text.hpp"

#include <cstdio>

#include "lib/string/terminal_text.hpp"

namespace kv {

namespace {

void append_code_point(std::string &out, unsigned char c) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", c);
    out += escape;
}

}  // namespace

std::string json_quoted(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            append_code_point(out, c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (size_t length = utf8_char_length(bytes, i)) {
            out.append(bytes.substr(i, length));
            // The loop's own ++i makes the last step: a three-byte character at i = 5 moves i to 7
            // here and scanning resumes at 8.
            i += length - 1;
        } else {
            append_code_point(out, c);
        }
    }
    out += '"';
    return out;
}

}  // namespace kv
