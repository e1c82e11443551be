// Text from a package shown on the terminal: names and environment entries
// come from whoever built the package, so their control characters are shown
// as escapes instead of reaching the terminal, which would act on them.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The length of the well-formed UTF-8 character at text[at] (no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0 when there is none.
size_t utf8_char_length(std::string_view text, size_t at);

// The text with every control character written as an escape: bytes 0 to 31
// and 127 as a C escape (\n, \t, \r, \a, \b, \f, \v) or three octal digits
// (\033), and the C1 controls U+0080 to U+009F, whether UTF-8 encoded or as
// bytes 0x80 to 0x9F outside any UTF-8 character, as the octal digits of each
// byte (\302\233, \233), which a terminal working in 8 bits would act on. The
// backslash is doubled, so that the shown text reads back unambiguously.
// Other bytes, including those of multi-byte characters, are kept.
std::string escape_control_characters(std::string_view text);

// Multi-line text such as a script, shown for a person to read: line feeds
// and tabs are kept and so is the backslash, which a terminal shows as it is;
// every other control character is escaped as above. The number of escapes
// written goes to *escaped when it is given.
std::string escape_control_characters_in_lines(std::string_view text, size_t *escaped = nullptr);

}  // namespace kv
