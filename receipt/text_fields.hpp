// The fields of the receipt directory's text files (the receipt, the
// journal): one item per line, fields separated by one space, every field
// that can hold arbitrary bytes written with each byte outside '!'..'~' and
// each backslash as \xHH.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace kv::receipt {

std::string escaped(std::string_view text);
bool unescaped(std::string_view field, std::string *out);

// count bytes from 2 * count lower-case hexadecimal digits.
bool hex_bytes(std::string_view field, unsigned char *bytes, size_t count);

template <typename T> bool number(std::string_view field, T *value, int base = 10) {
    if (field.empty()) return false;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), *value, base);
    return error == std::errc() && end == field.data() + field.size();
}

std::vector<std::string_view> fields_of(std::string_view line);

// The SHA-256 of text, in lower-case hexadecimal.
std::string sha256_hex(std::string_view text);

}  // namespace kv::receipt
