// Takes over a string made by the library: returns its text (or "<null>",
// which no expected value equals) and releases it with chk_free.
#pragma once

#include <string>

#include "lib/alloc/alloc.hpp"

namespace kvtest {

inline std::string take(char *made) {
    kv::chk_string owned(made);
    return made ? std::string(made) : std::string("<null>");
}

}  // namespace kvtest
