// Wildcard matching of one directory entry name against a pattern list.
//
// A "*" followed by more pattern is a choice point: the rest may start at any
// later byte that still leaves at least one byte of the name. A naive search
// tries every choice of every star and costs exponential time in the number
// of stars. The matcher below keeps only the most recent star as a choice
// point, which gives the same answers: between two stars every element
// ("?", a set, a literal) consumes exactly one byte, so letting an earlier
// star consume more only moves the later star further right, where it has a
// subset of the choices it already tried. A brace group consumes the whole
// rest of the name, so a star after it is reached only at the end, where its
// outcome does not depend on the earlier choices either.
//
// Brace groups behind stars would still multiply: every retry of a star
// re-runs the group, and the alternatives' own stars do the same for groups
// nested inside them, a factor of the name length per nesting level. The
// outcome of a group depends only on where it starts in the name, where it
// opens in the pattern and whether WILD_HIDDEN still applies, so each outcome
// is remembered for the duration of one match. That keeps the cost polynomial
// (at most name length x pattern length group evaluations, each linear in the
// name and its slice). The memo lives on the stack for names and patterns of
// ordinary size and on the heap beyond that; patterns without "{" need none.
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/string/ctype.hpp"
#include "lib/wild/wild.hpp"
#include "lib/wild/wild_compat.hpp"

namespace kv {

int wild_case_conversion = 0;

void wild_set_case_conversion(int on) { wild_case_conversion += on ? 1 : -1; }

namespace {

using byte = unsigned char;

int fold_case(byte c) { return ct_is(c, CT_UPPER) ? c + 32 : c; }

bool literal_matches(byte pattern_byte, byte name_byte, int flags) {
    if (pattern_byte == name_byte) return true;
    return (flags & WILD_NOCASE) && fold_case(pattern_byte) == fold_case(name_byte);
}

// The set that opens at pat[open] against the name byte b (not NUL; the
// caller has checked that "[" is not the slice's last byte). Returns the
// pattern position after the set when it accepts b, -1 when it does not.
// Members compare as signed bytes, so 128..255 sort below 0..127.
int match_set(const byte *pat, int open, int end, byte b) {
    int i = open + 1;
    bool negated = false;
    if (pat[i] == '^') {
        negated = true;
        ++i;
    }
    const auto value = static_cast<signed char>(b);
    bool member = false;
    while (i < end && pat[i] != ']') {
        const auto low = static_cast<signed char>(pat[i]);
        auto high = low;
        if (i + 2 < end && pat[i + 1] == '-') {
            high = static_cast<signed char>(pat[i + 2]);
            i += 3;
        } else {
            i += 1;
        }
        if (low <= value && value <= high) {
            member = true;
            break;
        }
    }
    if (member == negated) return -1;
    while (i < end && pat[i] != ']') ++i;
    return i < end ? i + 1 : end;
}

// End of the alternative that starts at i: the position of its "," or of the
// group's "}" at nesting depth 0, or the slice end.
int alternative_end(const byte *pat, int i, int end) {
    int depth = 0;
    for (; i < end; ++i) {
        if (pat[i] == '{') {
            ++depth;
        } else if (pat[i] == '}') {
            if (depth == 0) break;
            --depth;
        } else if (pat[i] == ',' && depth == 0) {
            break;
        }
    }
    return i;
}

// Position after the group's closing "}", given the end of the alternative
// that matched (its "," or "}"); the slice end when the group is unclosed.
int group_end(const byte *pat, int i, int end) {
    while (i < end && pat[i] != '}') i = alternative_end(pat, i + 1, end);
    return i < end ? i + 1 : end;
}

// Outcomes of brace groups within one top-level match, keyed by the group's
// start in the name, its "{" in the pattern and the WILD_HIDDEN bit.
class GroupMemo {
  public:
    // Beyond this many slots (far past any directory entry name) matching
    // goes on without a memo rather than allocate without bound.
    static constexpr size_t MAX_SLOTS = size_t{64} << 20;
    static bool fits(size_t name_length, int pattern_length) {
        return name_length < MAX_SLOTS && static_cast<size_t>(pattern_length) < MAX_SLOTS &&
               (name_length + 1) * static_cast<size_t>(pattern_length) * 2 <= MAX_SLOTS;
    }

    GroupMemo(const byte *name, size_t name_length, const byte *pattern, int pattern_length)
        : name_(name), pattern_(pattern), pattern_length_(static_cast<size_t>(pattern_length)) {
        const size_t needed = (name_length + 1) * pattern_length_ * 2;
        if (needed <= sizeof stack_) {
            slots_ = stack_;
            std::memset(stack_, UNKNOWN, needed);
        } else {
            heap_.assign(needed, UNKNOWN);
            slots_ = heap_.data();
        }
    }
    GroupMemo(const GroupMemo &) = delete;
    GroupMemo &operator=(const GroupMemo &) = delete;

    // -1 unknown, 0 no match, 1 match.
    int lookup(const byte *s, const byte *open, int flags) const { return decode(slots_[index(s, open, flags)]); }
    void store(const byte *s, const byte *open, int flags, bool matched) {
        slots_[index(s, open, flags)] = matched ? MATCHED : FAILED;
    }

  private:
    enum : uint8_t { UNKNOWN = 0, FAILED = 1, MATCHED = 2 };
    static int decode(uint8_t slot) { return slot == UNKNOWN ? -1 : slot == MATCHED; }
    size_t index(const byte *s, const byte *open, int flags) const {
        const size_t t = static_cast<size_t>(s - name_);
        const size_t p = static_cast<size_t>(open - pattern_);
        return (t * pattern_length_ + p) * 2 + ((flags & WILD_HIDDEN) ? 1 : 0);
    }

    const byte *name_;
    const byte *pattern_;
    size_t pattern_length_;
    uint8_t *slots_ = nullptr;
    uint8_t stack_[8192];
    std::vector<uint8_t> heap_;
};

bool match_slice(const byte *s, const byte *pat, int end, int flags, GroupMemo *memo);

// The group that opens at pat[open] against all of s. Returns the pattern
// position after the group when one alternative matches the whole of s,
// -1 otherwise.
int match_group(const byte *s, const byte *pat, int open, int end, int flags, GroupMemo *memo) {
    if (open + 1 >= end || pat[open + 1] == '}') return -1;
    const int known = memo ? memo->lookup(s, pat + open, flags) : -1;
    if (known == 0) return -1;
    int start = open + 1;
    for (;;) {
        const int stop = alternative_end(pat, start, end);
        if (known == 1 || match_slice(s, pat + start, stop - start, flags, memo)) {
            if (memo) memo->store(s, pat + open, flags, true);
            return group_end(pat, stop, end);
        }
        if (stop >= end || pat[stop] == '}') break;
        // An empty last alternative ("{a,}") is never tried.
        if (stop + 1 < end && pat[stop + 1] == '}') break;
        start = stop + 1;
    }
    if (memo) memo->store(s, pat + open, flags, false);
    return -1;
}

// True when the slice pat[0, end) matches all of s.
bool match_slice(const byte *s, const byte *pat, int end, int flags, GroupMemo *memo) {
    int p = 0;
    size_t t = 0;
    int star = -1;       // pattern position of the star being varied, -1 before any
    size_t rest_at = 0;  // where the pattern after that star currently starts in s

    for (;;) {
        bool ok = true;
        if (p == end) {
            if (s[t] == 0) return true;
            ok = false;
        } else {
            const byte c = pat[p];
            if (c == '*') {
                // A star that opens a slice (the pattern, an alternative, or the
                // rest after another star) does not match a leading "."; only
                // the pattern's own first star may, and only with WILD_HIDDEN.
                const bool opens_slice = p == 0 || p == star + 1;
                const bool hidden_ok = star < 0 && (flags & WILD_HIDDEN);
                if (opens_slice && s[t] == '.' && !hidden_ok) {
                    ok = false;
                } else if (p == end - 1) {
                    return true;
                } else if (s[t] == 0) {
                    ok = false;  // more pattern follows: the star needs a byte left
                } else {
                    star = p;
                    rest_at = t;
                    ++p;
                    continue;
                }
            } else if (c == '?') {
                if (s[t] == 0) {
                    ok = false;
                } else {
                    ++t;
                    ++p;
                }
            } else if (c == '[') {
                const int next = (s[t] == 0 || p == end - 1) ? -1 : match_set(pat, p, end, s[t]);
                if (next < 0) {
                    ok = false;
                } else {
                    ++t;
                    p = next;
                }
            } else if (c == '{') {
                // The rest after a star is matched without WILD_HIDDEN.
                const int group_flags = star < 0 ? flags : flags & ~WILD_HIDDEN;
                const int next = match_group(s + t, pat, p, end, group_flags, memo);
                if (next < 0) {
                    ok = false;
                } else {
                    t += std::strlen(reinterpret_cast<const char *>(s + t));
                    p = next;
                }
            } else {
                if (s[t] == 0 || !literal_matches(c, s[t], flags)) {
                    ok = false;
                } else {
                    ++t;
                    ++p;
                }
            }
        }
        if (ok) continue;

        // Let the last star take one more byte; the rest must still start on
        // a byte of the name.
        if (star < 0) return false;
        ++rest_at;
        if (s[rest_at] == 0) return false;
        t = rest_at;
        p = star + 1;
    }
}

}  // namespace

int wild_match_len(const char *s, const char *pattern, int length, int flags) {
    const auto *name = reinterpret_cast<const byte *>(s);
    const auto *pat = reinterpret_cast<const byte *>(pattern);
    const int slice_length = length < 0 ? 0 : length;
    const size_t name_length = std::strlen(s);
    if (!std::memchr(pat, '{', static_cast<size_t>(slice_length)) || !GroupMemo::fits(name_length, slice_length)) {
        // No groups, nothing to remember (or a name far too long to keep a memo for).
        if (!match_slice(name, pat, slice_length, flags, nullptr)) return -1;
    } else {
        GroupMemo memo(name, name_length, pat, slice_length);
        if (!match_slice(name, pat, slice_length, flags, &memo)) return -1;
    }
    return static_cast<int>(name_length);
}

int wild_match(const char *name, const char *list, int flags) {
    const char *pattern = list;
    while (*pattern) {
        const char *stop = std::strchr(pattern, ';');
        const int length = static_cast<int>(stop ? stop - pattern : std::strlen(pattern));
        if (wild_match_len(name, pattern, length, flags) >= 0) return 1;
        pattern += length;
        if (*pattern == ';') ++pattern;
    }
    return 0;
}

}  // namespace kv
