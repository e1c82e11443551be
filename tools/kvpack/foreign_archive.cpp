/*
 * Decides whether a ready-made archive may be stored as it is, by walking it and gathering every
 * reported problem before printing. The verdict rests only on whether that list stayed empty.
 */
#include "foreign_archive.hpp"

#include <cstdio>
#include <vector>

#include "build_checks.hpp"
#include "inspect/walk.hpp"
#include "report.hpp"

namespace kvpack {
namespace {

// Called back by the walk for each problem; context must be the vector set in
// check_foreign_archive. A null member means that the problem is not tied to one member, so the
// text stands alone.
void collect_problem(void *context, const kv::inspect::record_facts *, const char *member, const char *text) {
    auto *problems = static_cast<std::vector<std::string> *>(context);
    problems->push_back(member ? "member \"" + std::string(member) + "\": " + text : std::string(text));
}

}  // namespace

bool check_foreign_archive(const input_file &file, const std::string &option) {
    const char *path = file.path.c_str();
    std::vector<std::string> problems;
    kv::inspect::walk_events events{};
    events.context = &problems;
    events.problem = collect_problem;
    kv::inspect::walk_archive_file(file.fd, file.size, events);
    if (problems.empty()) return true;
    std::fprintf(stderr, "kvpack: %s (%s) cannot be installed as it is (%zu problem%s):\n", path,
                 option.c_str(), problems.size(), problems.size() == 1 ? "" : "s");
    // With 53 problems, 50 are listed and the line after the loop counts the other 3.
    for (size_t i = 0; i < problems.size() && i < LISTED_PROBLEMS; ++i)
        std::fprintf(stderr, "  %s\n", problems[i].c_str());
    if (problems.size() > LISTED_PROBLEMS)
        std::fprintf(stderr, "  ... and %zu more\n", problems.size() - LISTED_PROBLEMS);
    return false;
}

}  // namespace kvpack
