// Brace expansion: 'src/{main,util}.c' stands for 'src/main.c' and
// 'src/util.c', with nesting and several groups in one word. "{}" and a "{"
// without its "}" are ordinary text. brace_expand_string applies it to a
// whole line, keeping double-quoted words literal, for the shell-style
// expansion that globs every word that is not literal.
//
// Ownership: every list, array and string returned here is new and comes from
// chk_; the receiver releases each text and then the array or list
// (brace_list_free, brace_words_free). No process-wide state.
//
// Bounds: an expansion may produce at most BRACE_MAX_WORDS words in any list
// it builds (for brace_expand_string: in the whole line), may build at most
// BRACE_MAX_BYTES bytes of strings in all (length + 1 per string, lists made
// on the way included, which bounds both memory and time), and may hold at
// most BRACE_MAX_GROUPS groups one after another in one word. An expansion
// that would pass a bound is refused as a whole with the operation's failure
// result, exactly like one that runs out of memory; nothing is left allocated.
#pragma once

#include <cstdint>

namespace kv {

inline constexpr int BRACE_MAX_WORDS = 100000;
inline constexpr uint64_t BRACE_MAX_BYTES = 16u << 20;
inline constexpr int BRACE_MAX_GROUPS = 1024;

// A growable list of strings; items[0 .. count-1] are owned by the list and
// capacity slots are allocated. An empty list has no items array, count 0
// and capacity 0.
struct brace_list {
    char **items;
    int count;
    int capacity;
};

// One word of a line: literal words came from double-quoted text and must
// not be globbed. An array of them ends with a record whose text is null and
// whose literal flag is 0.
struct shell_word {
    char *text;  // owned by the record
    int literal;
};

// Releases every item, the items array and the list itself; null is accepted.
void brace_list_free(brace_list *list);

// Releases every text of a shell_word array and the array; null is accepted.
void brace_words_free(shell_word *words);

// Splits line with string_qword_split (split_flags: the QSPLIT_ values) and
// brace-expands every plain word that holds a "{". A double-quoted word loses
// its quotes, is not expanded and becomes literal; empty expansions are
// dropped. Returns a new array of words, the number of which goes to *count.
// Returns null with *count = 0 when memory runs out or a bound is passed.
shell_word *brace_expand_string(const char *line, int *count, int split_flags);

// Every expansion of s, in order, as a new list (at least one string: s
// itself when it holds no complete group). Null when memory runs out or a
// bound is passed.
brace_list *brace_expand(const char *s);

// Expands every item of list in place, items made by an expansion included.
// When memory runs out or a bound is passed, every item is released and the
// list is left empty (count 0, no items array); a list that held items is
// never emptied by a successful expansion.
void do_brace_expand(brace_list *list);

// The expansions of the first complete group of s: for each alternative, for
// each expansion of the text after the group, prefix + alternative + suffix.
// A new list; an empty list (count 0) when s has no complete group. Null when
// memory runs out or a bound is passed.
brace_list *do_brace_expand2(const char *s);

// A new list of exactly n strings: the pieces of inside between the commas
// that are not nested in braces, in order; slots without a piece hold empty
// strings, pieces after the n-th are dropped. n must be at least 1. Null when
// memory runs out or n passes BRACE_MAX_WORDS.
brace_list *do_brace_enum(const char *inside, int n);

// Moves the items of source into destination: they replace the item at index
// (which is released) when index is below destination->count, and are
// appended otherwise (a negative index appends too). The source list is
// always consumed. When the destination's array cannot be grown, both lists'
// items are released and the destination is left empty, so a destination
// that ends empty after a non-empty source marks the failure.
void brace_insert(brace_list *destination, brace_list *source, int index);

// brace_insert at the end of destination.
void brace_append(brace_list *destination, brace_list *source);

}  // namespace kv
