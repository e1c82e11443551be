// The portable names of mkdir_compat.hpp, each the host's own call.
//
// They sit in a file of their own because the library is linked statically
// into the installer program, which calls none of them: gethostid alone,
// linked statically, brings the C library's host-name resolver with it
// (name-service switch, DNS client, dynamic loading; about 80 KB), and an
// object the program needs for its directories must not carry that along.
#include "lib/filename/mkdir_compat.hpp"

#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

namespace kv {

namespace {

constexpr size_t host_name_room = 256;

void copy_host_name(char *buffer, const char *name) {
    std::strncpy(buffer, name, host_name_room - 1);
    buffer[host_name_room - 1] = '\0';
}

}  // namespace

int _chdrive(int /*drive: this host has none*/) { return 0; }

int closesocket(int descriptor) { return ::close(descriptor); }

int ioctlsocket(int descriptor, unsigned long request, void *argument) { return ::ioctl(descriptor, request, argument); }

int64_t sys_lseek64(int descriptor, int64_t offset, int whence) {
    static_assert(sizeof(off_t) >= sizeof(int64_t), "lseek must take 64-bit offsets");
    return static_cast<int64_t>(::lseek(descriptor, static_cast<off_t>(offset), whence));
}

int get_hostname(char *buffer, int size) { return ::gethostname(buffer, static_cast<size_t>(size)); }

long my_gethostid() { return ::gethostid(); }

int get_nodename(char *buffer) {
    buffer[0] = '\0';
    struct utsname names;
    if (::uname(&names) == -1) return -1;
    copy_host_name(buffer, names.nodename);
    return 0;
}

int get_systemname(char *buffer) {
    buffer[0] = '\0';
    struct utsname names;
    if (::uname(&names) == -1) return -1;
    copy_host_name(buffer, names.sysname);
    return 0;
}

}  // namespace kv
