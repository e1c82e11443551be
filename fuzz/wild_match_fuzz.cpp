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
#include "lib/string/ctype.hpp"
#include "lib/wild/wild.hpp"

namespace {

constexpr size_t kMaxName = 255;
// Limits under which the exponential reference is affordable.
constexpr size_t kReferenceMaxName = 16;
constexpr int kReferenceMaxStars = 4;

int fold(unsigned char c) { return kv::ct_is(c, kv::CT_UPPER) ? c + 32 : c; }

// The slice [pat, pat + left) against the whole of s, rule by rule.
int reference_len(const char *s, const char *pat, int left, int flags) {
    const char *t = s;
    const char *p = pat;
    while (left > 0) {
        const char c = *p;
        if (c == '*') {
            if (p == pat && *t == '.' && !(flags & kv::WILD_HIDDEN)) return -1;
            if (left == 1) return static_cast<int>(std::strlen(s));
            const size_t rest = std::strlen(t);
            for (size_t start = rest; start-- > 0;) {
                if (reference_len(t + start, p + 1, left - 1, flags & ~kv::WILD_HIDDEN) >= 0)
                    return static_cast<int>(std::strlen(s));
            }
            return -1;
        }
        if (c == '?') {
            if (*t == '\0') return -1;
            ++t, ++p, --left;
            continue;
        }
        if (c == '[') {
            if (*t == '\0' || left == 1) return -1;
            const auto b = static_cast<signed char>(*t);
            const char *q = p + 1;
            int l = left - 1;
            bool negated = false;
            if (*q == '^') negated = true, ++q, --l;
            bool member = false;
            while (l > 0 && *q != ']') {
                const auto low = static_cast<signed char>(q[0]);
                auto high = low;
                if (l >= 3 && q[1] == '-') {
                    high = static_cast<signed char>(q[2]);
                    q += 3, l -= 3;
                } else {
                    q += 1, l -= 1;
                }
                if (low <= b && b <= high) {
                    member = true;
                    break;
                }
            }
            if (member == negated) return -1;
            ++t;
            while (l > 0 && *q != ']') ++q, --l;
            if (l > 0) ++q, --l;  // past the "]"
            p = q;
            left = l;
            continue;
        }
        if (c == '{') {
            if (left == 1 || p[1] == '}') return -1;
            const char *q = p + 1;
            int l = left - 1;
            bool matched = false;
            for (;;) {
                // One alternative: up to "," or "}" at depth 0, or the slice end.
                const char *alt = q;
                int depth = 0;
                while (l > 0 && !(depth == 0 && (*q == ',' || *q == '}'))) {
                    if (*q == '{') ++depth;
                    if (*q == '}') --depth;
                    ++q, --l;
                }
                const int r = reference_len(t, alt, static_cast<int>(q - alt), flags);
                if (r >= 0) {
                    t += r;
                    matched = true;
                    break;
                }
                if (l == 0 || *q == '}') break;
                if (l >= 2 && q[1] == '}') break;  // an empty last alternative is not tried
                ++q, --l;                          // past the ","
            }
            if (!matched) return -1;
            // Skip what is left of the group, nesting counted.
            int depth = 0;
            while (l > 0 && !(depth == 0 && *q == '}')) {
                if (*q == '{') ++depth;
                if (*q == '}') --depth;
                ++q, --l;
            }
            if (l > 0) ++q, --l;
            p = q;
            left = l;
            continue;
        }
        if (*t == '\0') return -1;
        const auto pb = static_cast<unsigned char>(c);
        const auto nb = static_cast<unsigned char>(*t);
        if (pb != nb && !((flags & kv::WILD_NOCASE) && fold(pb) == fold(nb))) return -1;
        ++t, ++p, --left;
    }
    return *t == '\0' ? static_cast<int>(t - s) : -1;
}

int reference_match(const char *name, const char *list, int flags) {
    const char *pattern = list;
    while (*pattern) {
        const char *stop = std::strchr(pattern, ';');
        const int length = static_cast<int>(stop ? stop - pattern : std::strlen(pattern));
        if (reference_len(name, pattern, length, flags) >= 0) return 1;
        pattern += length;
        if (*pattern == ';') ++pattern;
    }
    return 0;
}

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
        if (use_reference) FUZZ_CHECK(result[i] == reference_match(name.c_str(), list.c_str(), flag_sets[i]));
    }
    // Each flag only relaxes a rule, so it can add matches but never remove one.
    FUZZ_CHECK(result[0] <= result[1] && result[0] <= result[2]);
    FUZZ_CHECK(result[1] <= result[3] && result[2] <= result[3]);
    return 0;
}
