// Fuzz target: kv::wild_match, one directory entry name against a pattern
// list.
//
// Input: the pattern list, a NUL byte, then the name (up to the next NUL, at
// most 255 bytes, as a directory entry is). Without a NUL the whole input is
// the list and the name is empty.
//
// Checked for every flag combination the matcher reads: the result is 0 or 1;
// WILD_HIDDEN and WILD_NOCASE only ever add matches; and for small inputs the
// answer agrees with the matching rules written as a plain backtracking search
// (the reference below tries every choice of every star, so it is only run
// where that stays cheap). A matcher that lost its polynomial bound shows up
// as a fuzzer timeout (brace groups nested behind stars once did:
// corpus/wild_match/nested-groups-*).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "tests/support/wild_match_reference.hpp"
#include "lib/string/ctype.hpp"
#include "lib/wild/wild.hpp"

namespace {

constexpr size_t kMaxName = 255;
// Limits under which the exponential reference is affordable.
constexpr size_t kReferenceMaxName = 16;
constexpr int kReferenceMaxStars = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto *bytes = reinterpret_cast<const char *>(data);
    const auto *nul = static_cast<const char *>(std::memchr(bytes, 0, size));
    const std::string list(bytes, nul ? static_cast<size_t>(nul - bytes) : size);
    std::string name;
    if (nul) {
        const size_t after = size - list.size() - 1;
        name.assign(nul + 1, strnlen(nul + 1, after < kMaxName ? after : kMaxName));
    }

    const bool use_reference = name.size() <= kReferenceMaxName &&
                               std::count(list.begin(), list.end(), '*') <= kReferenceMaxStars;
    const int flag_sets[] = {0, kv::WILD_HIDDEN, kv::WILD_NOCASE, kv::WILD_HIDDEN | kv::WILD_NOCASE};
    int result[4];
    for (int i = 0; i < 4; ++i) {
        result[i] = kv::wild_match(name.c_str(), list.c_str(), flag_sets[i]);
        FUZZ_CHECK(result[i] == 0 || result[i] == 1);
        if (use_reference) FUZZ_CHECK(result[i] == kvtest::wild_reference::reference_match(name.c_str(), list.c_str(), flag_sets[i]));
    }
    // Each flag only relaxes a rule, so it can add matches but never remove one.
    FUZZ_CHECK(result[0] <= result[1] && result[0] <= result[2]);
    FUZZ_CHECK(result[1] <= result[3] && result[2] <= result[3]);
    return 0;
}
