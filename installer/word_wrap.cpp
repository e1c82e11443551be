#include "installer/word_wrap.hpp"

#include "lib/string/ctype.hpp"

namespace kv::install {
namespace {

bool is_white(char byte) { return kv::ct_is(static_cast<unsigned char>(byte), kv::CT_SPACE); }

size_t word_length(const char *chunk, size_t length, size_t start) {
    size_t end = start;
    while (end < length && !is_white(chunk[end])) ++end;
    return end - start;
}

}  // namespace

void word_wrap_chunk(const char *chunk, size_t length, int *column, std::string &out) {
    out.reserve(out.size() + length + length / WELCOME_WRAP_COLUMNS + 1);
    for (size_t i = 0; i < length; ++i) {
        const char byte = chunk[i];
        if (byte == '\n') {
            out.push_back(byte);
            *column = 0;
            continue;
        }
        const bool starts_word = !is_white(byte) && i > 0 && is_white(chunk[i - 1]);
        if (starts_word) {
            const size_t word = word_length(chunk, length, i);
            // A break at column 0 would only add an empty line: an over-long
            // word already stands on a line of its own there.
            if (*column > 0 && static_cast<size_t>(*column) + word > WELCOME_WRAP_COLUMNS) {
                out.push_back('\n');
                *column = 0;
            }
        }
        out.push_back(byte);
        ++*column;
    }
}

}  // namespace kv::install
