// Bytes as a JSON string, for every JSON document kvinstall and kvpack write.
// Names, versions and texts come from packages and file systems, so they are
// bytes, not always text: well-formed UTF-8 is written as it is, so text
// reads back byte for byte; a byte that is no part of a UTF-8 character is
// written as \u00XX, the code point of its value, which keeps the document
// valid JSON. Control bytes and DEL are escaped (\n and \t as such, the rest
// as \u00XX), and so are the quote and the backslash.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The bytes as a JSON string, quotes included.
std::string json_quoted(std::string_view bytes);

}  // namespace kv
