// The library's character-class table: 256 entries of 16 bits, indexed by the
// unsigned byte. Bytes 128 to 255 have no class. Independent of the C locale.
#pragma once

#include <cstdint>

namespace kv {

enum : uint16_t {
    CT_ALPHA = 0x001,   // A to Z, a to z
    CT_ASCII = 0x002,   // 0 to 127
    CT_DIGIT = 0x004,   // 0 to 9
    CT_UPPER = 0x008,   // A to Z
    CT_LOWER = 0x010,   // a to z
    CT_XDIGIT = 0x020,  // 0-9, A-F, a-f
    CT_BLANK = 0x040,   // tab and space
    CT_GRAPH = 0x080,   // printable but not space
    CT_PRINT = 0x100,   // space to tilde
    CT_SPACE = 0x200,   // tab, LF, VT, FF, CR, space
    CT_PUNCT = 0x400,   // graphic, neither letter nor digit
};

extern const uint16_t ctype_array[256];

inline bool ct_is(unsigned char byte, uint16_t classes) { return (ctype_array[byte] & classes) != 0; }

}  // namespace kv
