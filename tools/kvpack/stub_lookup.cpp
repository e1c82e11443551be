/*
 * Finds the installer program for an architecture by trying a short list of paths relative to the
 * running kvpack. find_default_stub refuses unknown names, takes its own directory from
 * /proc/self/exe and has candidates_for build the list. The first regular file on it decides: its
 * ELF head must name the wanted architecture, or the search fails there. When no candidate exists,
 * the message names the paths tried and goes through the same kind of list for each known
 * architecture.
 */
#include "stub_lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "format/elf_arch.hpp"
#include "lib/io/fd_io.hpp"

namespace kvpack {

namespace {

using kv::format::BUILD_ARCH;

// stat follows links, so a link to a regular file counts, while a missing path or a directory does
// not.
bool is_regular_file(const std::string &path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The directory of kvpack's own executable, with a trailing "/".
bool own_directory(std::string *directory) {
    char self[PATH_MAX];
    // readlink adds no closing zero, so one byte is kept free for the one set below.
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return false;
    self[length] = 0;
    std::string path(self);
    *directory = path.substr(0, path.rfind('/') + 1);
    return true;
}

// Where the installer program for arch may be, in the order looked at.
std::vector<found_stub> candidates_for(const std::string &directory, const std::string &installed_dir,
                                       const std::string &arch) {
    // From "/opt/kv/bin/" and "../libexec/kvinstall" this makes "/opt/kv/libexec/kvinstall". Only
    // the text is tidied; links on the way are not resolved.
    const std::string installed = std::filesystem::path(directory + installed_dir).lexically_normal().string();
    const bool native = arch == BUILD_ARCH;
    // Installed programs come before those beside kvpack, and in each place the architecture's own
    // directory comes before the plain name. The native architecture gets four candidates, another
    // one two, because a plain kvinstall is taken to be native.
    std::vector<found_stub> candidates = {{installed + "/" + arch + "/kvinstall", "installed with kvpack"}};
    if (native) candidates.push_back({installed + "/kvinstall", "installed with kvpack"});
    candidates.push_back({directory + arch + "/kvinstall", "beside kvpack"});
    if (native) candidates.push_back({directory + "kvinstall", "beside kvpack"});
    return candidates;
}

// "x86_64 (PATH), aarch64 (PATH)": the architectures with an installer
// program where kvpack would find one, or "none".
std::string installed_arches(const std::string &directory, const std::string &installed_dir) {
    std::string list;
    // known_arch gives a null pointer past the last name, which ends the loop.
    for (size_t i = 0; const char *arch = kv::format::known_arch(i); ++i) {
        for (const found_stub &candidate : candidates_for(directory, installed_dir, arch)) {
            if (!is_regular_file(candidate.path) || program_arch(candidate.path) != arch) continue;
            if (!list.empty()) list += ", ";
            list += std::string(arch) + " (" + candidate.path + ")";
            // One usable program is enough, so an architecture is listed once, with its first
            // match.
            break;
        }
    }
    return list.empty() ? "none" : list;
}

std::string known_arches() {
    std::string list;
    for (size_t i = 0; const char *arch = kv::format::known_arch(i); ++i) list += (i ? ", " : "") + std::string(arch);
    return list;
}

}  // namespace

std::string resolved_path(const std::string &path) {
    // Given a null buffer, realpath allocates the result, which has to be freed here.
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string result(real);
    std::free(real);
    return result;
}

std::string program_arch(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    unsigned char head[kv::format::ELF_ARCH_HEAD_SIZE];
    // Only the head is read, as it is enough to tell the machine. A file shorter than that yields
    // an empty name, like one that cannot be opened.
    const bool complete = kv::read_fully(fd, head, sizeof head) == sizeof head;
    ::close(fd);
    if (!complete) return "";
    char label[kv::format::ELF_ARCH_LABEL_SIZE];
    kv::format::elf_arch_label(kv::format::elf_arch_of(head, sizeof head), label);
    return label;
}

bool arch_known(const std::string &arch) {
    // Machine number 0 stands for a name that is not in the table.
    if (kv::format::elf_machine_of_name(arch.c_str()) != 0) return true;
    std::fprintf(stderr, "kvpack: unknown architecture '%s'; installer programs are built for %s\n", arch.c_str(),
                 known_arches().c_str());
    return false;
}

// Fills *stub only on success; each failure has printed its reason before false is returned.
bool find_default_stub(const std::string &installed_dir, const std::string &arch, found_stub *stub) {
    if (!arch_known(arch)) return false;
    std::string directory;
    if (!own_directory(&directory)) {
        std::fputs("kvpack: cannot find my own executable (/proc/self/exe), so no default installer\n"
                   "        program either; name one with --stub PATH\n",
                   stderr);
        return false;
    }
    const std::vector<found_stub> candidates = candidates_for(directory, installed_dir, arch);
    for (const found_stub &candidate : candidates) {
        // A missing candidate is normal and the search goes on; only a file that is there but does
        // not fit ends it.
        if (!is_regular_file(candidate.path)) continue;
        const std::string found_arch = program_arch(candidate.path);
        if (found_arch != arch) {
            // A program for another machine in the place of this one's would
            // make packages that cannot start: say so rather than look on.
            std::fprintf(stderr, "kvpack: the installer program %s is for %s, not %s\n", candidate.path.c_str(),
                         found_arch.empty() ? "no known machine (not an ELF file)" : found_arch.c_str(),
                         arch.c_str());
            return false;
        }
        *stub = candidate;
        return true;
    }
    // Reached only when none of the candidates is a regular file.
    std::fprintf(stderr, "kvpack: no installer program found for %s; looked for\n", arch.c_str());
    for (const found_stub &candidate : candidates) std::fprintf(stderr, "        %s\n", candidate.path.c_str());
    std::fprintf(stderr,
                 "        Installed: %s.\n"
                 "        Install kvpack with its installer programs (cmake --install), build\n"
                 "        the kvpack target in a build tree, or name one with --stub PATH\n",
                 installed_arches(directory, installed_dir).c_str());
    return false;
}

}  // namespace kvpack
