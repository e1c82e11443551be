// Word wrap of the welcome text at 75 columns.
#pragma once

#include <cstddef>
#include <string>

namespace kv::install {

constexpr int WELCOME_WRAP_COLUMNS = 75;

// Appends one chunk of welcome text to out, adding a line feed in front of a
// word that would pass the wrap column. Every input byte is written unchanged
// and in order. *column counts the characters on the current screen line and
// carries across the chunks of one text. A word is only measured when its
// first byte follows white space inside the same chunk; a word longer than the
// whole line gets a line of its own and is written whole.
void word_wrap_chunk(const char *chunk, size_t length, int *column, std::string &out);

}  // namespace kv::install
