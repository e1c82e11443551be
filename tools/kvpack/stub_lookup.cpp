#include "stub_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kvpack {

namespace {

bool is_regular_file(const std::string &path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The directory of kvpack's own executable, with a trailing "/".
bool own_directory(std::string *directory) {
    char self[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return false;
    self[length] = 0;
    std::string path(self);
    *directory = path.substr(0, path.rfind('/') + 1);
    return true;
}

}  // namespace

std::string resolved_path(const std::string &path) {
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string result(real);
    std::free(real);
    return result;
}

bool find_default_stub(const std::string &installed_relative, found_stub *stub) {
    std::string directory;
    if (!own_directory(&directory)) {
        std::fputs("kvpack: cannot find my own executable (/proc/self/exe), so no default installer\n"
                   "        program either; name one with --stub PATH\n",
                   stderr);
        return false;
    }
    const found_stub candidates[] = {
        {std::filesystem::path(directory + installed_relative).lexically_normal().string(), "installed with kvpack"},
        {directory + "kvinstall", "beside kvpack"},
    };
    for (const found_stub &candidate : candidates) {
        if (is_regular_file(candidate.path)) {
            *stub = candidate;
            return true;
        }
    }
    std::fprintf(stderr,
                 "kvpack: no installer program found; looked for\n"
                 "        %s\n"
                 "        %s\n"
                 "        Install kvpack with its installer program (cmake --install), build\n"
                 "        the kvpack target in a build tree, or name one with --stub PATH\n",
                 candidates[0].path.c_str(), candidates[1].path.c_str());
    return false;
}

}  // namespace kvpack
