// Text from a package shown on the terminal: names and environment entries
// come from whoever built the package, so their control characters are shown
// as escapes instead of reaching the terminal, which would act on them.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The text with every control character (bytes 0 to 31 and 127) written as a
// C escape (\n, \t, \r, \a, \b, \f, \v) or as three octal digits (\033), and
// the backslash doubled, so that the shown text reads back unambiguously.
// Other bytes, including those of multi-byte characters, are kept.
std::string escape_control_characters(std::string_view text);

}  // namespace kv
