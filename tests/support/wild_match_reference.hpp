// The wildcard matching rules written as a plain backtracking search: every
// choice of every star is tried. Exponential, so only for short names and few
// stars; the tests and the fuzz target use it as an oracle for kv::wild_match,
// which reaches the same answers without the search.
#pragma once

#include <cstring>

#include "lib/string/ctype.hpp"
#include "lib/wild/wild.hpp"

namespace kvtest::wild_reference {

inline int fold(unsigned char c) { return kv::ct_is(c, kv::CT_UPPER) ? c + 32 : c; }

// The slice [pat, pat + left) against the whole of s, rule by rule.
inline int reference_len(const char *s, const char *pat, int left, int flags) {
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

inline int reference_match(const char *name, const char *list, int flags) {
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

}  // namespace kvtest::wild_reference
