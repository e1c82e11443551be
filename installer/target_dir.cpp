// Unattended installs: "--target DIR" takes the place of the install
// directory dialogue.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/messages.hpp"
#include "lib/alloc/alloc.hpp"
#include "lib/filename/filename.hpp"
#include "lib/filename/mkdir.hpp"

namespace kv::install {
namespace {

constexpr int TARGET_DIR_MODE = 0755;

// A relative name is joined to the current directory, so "opt/kv" in /srv becomes /srv/opt/kv.
// This has to happen before enter_target_dir changes directory, as the stored name would mean
// another place afterwards.
std::string absolute(const char *dir) {
    if (dir[0] == '/') return dir;
    std::string cwd(256, '\0');
    // ERANGE means the path and its NUL do not fit, so the buffer doubles, from 256 to 512 and on;
    // another error ends the install.
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE) fail_install_dir(SWITCH_INSTALL_DIR_FAILED, dir, errno);
        cwd.resize(cwd.size() * 2);
    }
    // Without the cut, dir would be appended after the zero padding and be lost to c_str().
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd == "/" ? cwd + dir : cwd + "/" + dir;
}

}  // namespace

// The error comes in by value because the prints here may change errno before strerror needs it.
[[noreturn]] void fail_install_dir(const char *message, const char *dir, int error) {
    std::printf("%s\n", message);
    std::printf("       %s\n", dir);
    std::fflush(stdout);
    std::fprintf(stderr, "Create failed: %s\n", std::strerror(error));
    installer_abort();
}

void enter_target_dir() {
    if (!installer.target_dir || installer.archive_to_stdout) return;
    std::string dir = absolute(installer.target_dir);
    // Trailing slashes would only show up in INSTALL_ROOT.
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Cleared so that a failure that sets no errno is reported as EIO, not with a stale number.
    errno = 0;
    if (kv::make_directory_tree(dir.c_str(), TARGET_DIR_MODE) != 0)
        fail_install_dir(CREATE_INSTALL_DIR_FAILED, dir.c_str(), errno ? errno : EIO);
    if (::chdir(dir.c_str()) != 0)
        fail_install_dir(SWITCH_INSTALL_DIR_FAILED, dir.c_str(), errno);
    kv::chk_free_safe(installer.install_dir);
    installer.install_dir = kv::chk_strdup(dir.c_str());
    if (!installer.install_dir) installer_abort();
    kv::get_cwd_changed_directory();
}

}  // namespace kv::install
