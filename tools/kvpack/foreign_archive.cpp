#include "foreign_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "build_checks.hpp"
#include "inspect/walk.hpp"
#include "report.hpp"

namespace kvpack {
namespace {

void collect_problem(void *context, const kv::inspect::record_facts *, const char *member, const char *text) {
    auto *problems = static_cast<std::vector<std::string> *>(context);
    problems->push_back(member ? "member \"" + std::string(member) + "\": " + text : std::string(text));
}

}  // namespace

bool check_foreign_archive(const std::string &path, const std::string &option, kv::format::body_codec codec) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return fail("cannot read %s (%s): %s", path.c_str(), option.c_str(), std::strerror(errno));
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        int error = errno;
        ::close(fd);
        return fail("cannot read %s (%s): %s", path.c_str(), option.c_str(), std::strerror(error));
    }
    std::vector<std::string> problems;
    kv::inspect::walk_events events{};
    events.context = &problems;
    events.problem = collect_problem;
    kv::inspect::walk_archive_file(fd, static_cast<uint64_t>(status.st_size), events, codec);
    ::close(fd);
    if (problems.empty()) return true;
    std::fprintf(stderr, "kvpack: %s (%s) cannot be installed as it is (%zu problem%s):\n", path.c_str(),
                 option.c_str(), problems.size(), problems.size() == 1 ? "" : "s");
    for (size_t i = 0; i < problems.size() && i < LISTED_PROBLEMS; ++i)
        std::fprintf(stderr, "  %s\n", problems[i].c_str());
    if (problems.size() > LISTED_PROBLEMS)
        std::fprintf(stderr, "  ... and %zu more\n", problems.size() - LISTED_PROBLEMS);
    return false;
}

}  // namespace kvpack
