/*
 * Turns control bytes into visible escapes, so that text can be shown without the terminal acting
 * on it. One pass in escape serves both public functions, which differ in whether line feeds, tabs
 * and backslashes keep their form and in whether the number of escapes is reported.
 * utf8_char_length tells a byte inside a character from a stray one, and the handling of the C1
 * range rests on that distinction.
 */
#include "lib/string/terminal_text.hpp"

namespace kv {

namespace {

// The result '\0' means that the byte has no letter form, and escape then writes octal digits
// instead.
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

bool continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }


// The three digits are written even when leading ones are zero, so a digit that follows in the
// text cannot be read as part of the escape: 0x1b gives \033.
void octal_escape(std::string *shown, unsigned char byte) {
    *shown += '\\';
    *shown += static_cast<char>('0' + ((byte >> 6) & 7));
    *shown += static_cast<char>('0' + ((byte >> 3) & 7));
    *shown += static_cast<char>('0' + (byte & 7));
}

// The one rule for what reaches a terminal; keep_layout leaves line feeds,
// tabs and backslashes as they are.
std::string escape(std::string_view text, bool keep_layout, size_t *escaped) {
    std::string shown;
    shown.reserve(text.size());
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            // A doubled backslash does not add to count, which covers control characters only.
            shown += keep_layout ? "\\" : "\\\\";
            ++i;
        } else if (keep_layout && (byte == '\n' || byte == '\t')) {
            shown += static_cast<char>(byte);
            ++i;
        } else if (byte < 32 || byte == 127) {
            if (char letter = c_escape_letter(byte)) {
                shown += '\\';
                shown += letter;
            } else {
                octal_escape(&shown, byte);
            }
            ++count;
            ++i;
        } else if (byte < 0x80) {
            shown += static_cast<char>(byte);
            ++i;
        } else if (size_t length = utf8_char_length(text, i)) {
            // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
            if (byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
                // A pair counts as one escape: U+0085, bytes C2 85, becomes \302\205.
                octal_escape(&shown, byte);
                octal_escape(&shown, static_cast<unsigned char>(text[i + 1]));
                ++count;
            } else {
                shown.append(text.substr(i, length));
            }
            i += length;
        } else {
            // A byte outside any UTF-8 character: 0x80 to 0x9F are C1 controls
            // to a terminal working in 8 bits.
            if (byte <= 0x9f) {
                octal_escape(&shown, byte);
                ++count;
            } else {
                shown += static_cast<char>(byte);
            }
            ++i;
        }
    }
    if (escaped) *escaped = count;
    return shown;
}

}  // namespace

// The caller must pass at < text.size(), because the lead byte is read before any length check.
size_t utf8_char_length(std::string_view text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const size_t left = text.size() - at;
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // The length test comes first, so that byte(1) is not read past the end of a truncated
    // character.
    if (left < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (!continuation(byte(i))) return 0;
    return length;
}

std::string escape_control_characters(std::string_view text) { return escape(text, false, nullptr); }

std::string escape_control_characters_in_lines(std::string_view text, size_t *escaped) {
    return escape(text, true, escaped);
}

}  // namespace kv
