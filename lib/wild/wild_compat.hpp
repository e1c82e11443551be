// Parts of the filename-expansion interface kept for code written against
// it; they change nothing here.
#pragma once

namespace kv {

// A counter of case-conversion requests (on: +1, off: -1); matching never
// reads it (case is chosen by WILD_NOCASE).
extern int wild_case_conversion;
void wild_set_case_conversion(int on);

// The library's trace hook; writes nothing.
void trace_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kv
