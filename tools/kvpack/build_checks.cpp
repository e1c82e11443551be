/*
 * Judges environment entries by their text alone and prints the names that tree scans could not
 * pack. One function returns its verdict as the tail of a sentence, the other a total, so the
 * caller decides whether to stop.
 */
#include "build_checks.hpp"

#include <cstdio>

namespace kvpack {
namespace {

// Plain ASCII ranges, so the verdict does not change with the locale.
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

// Only the first '=' splits the entry, and nothing after it is looked at: "A=b=c" and "A=" both
// pass, while "1A=x" fails on its first character. The empty NAME is refused first, so entry[0]
// below belongs to the NAME.
std::string environment_entry_problem(const std::string &entry) {
    size_t equals = entry.find('=');
    if (equals == std::string::npos) return "has no '=' (NAME=VALUE)";
    if (equals == 0) return "has no NAME before '=' (NAME=VALUE)";
    if (!name_start(entry[0])) return "has a NAME that does not begin with a letter or '_'";
    for (size_t i = 1; i < equals; ++i)
        if (!name_char(entry[i])) return "has a NAME with other characters than letters, digits and '_'";
    return "";
}

size_t report_tree_problems(const std::vector<const tree_scan_result *> &scans) {
    size_t total = 0;
    // Counted before anything is printed, because the heading carries the total.
    for (const tree_scan_result *scan : scans) total += scan->problems.size();
    if (total == 0) return 0;
    std::fprintf(stderr, "kvpack: cannot pack %zu name%s:\n", total, total == 1 ? "" : "s");
    size_t listed = 0;
    for (const tree_scan_result *scan : scans)
        for (const tree_problem &problem : scan->problems) {
            if (listed++ == LISTED_PROBLEMS) break;
            std::fprintf(stderr, "  %s %s\n", problem.path.c_str(), problem.reason.c_str());
        }
    if (total > LISTED_PROBLEMS) std::fprintf(stderr, "  ... and %zu more\n", total - LISTED_PROBLEMS);
    return total;
}

}  // namespace kvpack
