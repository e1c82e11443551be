// String utilities: the quote-aware word splitter behind brace expansion and
// shell-style expansion, a plain word splitter, a quote stripper, two
// dictionary-order comparisons and in-place lower-casing.
//
// Ownership: every string and array returned here is new, comes from chk_ and
// is released by the caller with chk_free. Nothing is printed apart from the
// allocator's own failure lines; a result of null means memory ran out, and
// nothing is left allocated in that case.
#pragma once

namespace kv {

// Split flags of string_qword_split (bit values; 0 splits at white space).
// QSPLIT_KEEP_BLANKS: blanks stay inside a word; a word ends only at a blank
//   directly followed by a double quote, at ";" (with QSPLIT_SEMICOLON) or at
//   the end of the line.
// QSPLIT_SEMICOLON: ";" separates words like white space.
inline constexpr int QSPLIT_KEEP_BLANKS = 1;
inline constexpr int QSPLIT_SEMICOLON = 2;
// Names that may hold blanks, separated by ";": the two bits together.
inline constexpr int QSPLIT_NAME_LIST = QSPLIT_KEEP_BLANKS | QSPLIT_SEMICOLON;

// Kinds of a split word.
inline constexpr int QWORD_PLAIN = 0;
inline constexpr int QWORD_QUOTED = 4;  // the word began with a double quote

// One word of string_qword_split. An array of them ends with a record whose
// text is null and whose kind is 0.
struct qword {
    char *text;  // owned by the record
    int kind;    // QWORD_PLAIN or QWORD_QUOTED
};

// Splits line into words without changing it. A word that begins with a
// double quote runs to the first blank outside quotes and keeps its text in
// the form of string_normalize_quotes (quotes dropped; enclosed in one pair of
// quotes when it holds a blank). White space after the last word yields a
// final empty word; an empty line yields none.
// Returns a new array (release each text, then the array; see
// string_qword_free) and stores the number of words in *count. Returns null
// with *count = 0 when memory runs out.
qword *string_qword_split(const char *line, int *count, int flags);

// Releases every text of a string_qword_split result and the array; null is
// accepted.
void string_qword_free(qword *words);

// Splits a private copy of line at white space outside single or double
// quotes; a backslash protects the byte after it. Quotes and backslashes stay
// in the words. Returns a null-terminated vector of pointers into that copy,
// whose first entry is the copy itself: release vector[0], then the vector.
// Null when memory runs out.
char **string_wordize(const char *line);

// New copy of s without one leading and one trailing double quote, each
// removed only where it is present. Null when memory runs out.
char *string_unquote(const char *s);

// Dictionary order: words that begin with a letter, then with a digit, then
// the rest (the empty string included); within a class strcasecmp.
int strdictcmp(const char *a, const char *b);

// Case-insensitive comparison of at most n bytes, letters before every other
// byte, digits compared among themselves, the rest by signed byte value.
// n of 0 or less compares equal.
int strndictcmp(const char *a, const char *b, int n);

// Lower-cases the bytes "A" to "Z" of s in place; other bytes are kept.
void lower_case(char *s);

}  // namespace kv
