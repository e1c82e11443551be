#include "lib/string/terminal_text.hpp"

namespace kv {

namespace {

char c_escape_letter(unsigned char byte) {
    switch (byte) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return '\0';
    }
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            shown += "\\\\";
        } else if (byte < 32 || byte == 127) {
            shown += '\\';
            if (char letter = c_escape_letter(byte)) {
                shown += letter;
            } else {
                shown += static_cast<char>('0' + ((byte >> 6) & 7));
                shown += static_cast<char>('0' + ((byte >> 3) & 7));
                shown += static_cast<char>('0' + (byte & 7));
            }
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace kv
