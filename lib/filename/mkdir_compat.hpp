// Portable names for a few host calls, kept for code written against hosts
// where they differ. Here each is the host's own call (_chdrive does nothing:
// this host has no drives).
#pragma once

#include <cstdint>

namespace kv {

int _chdrive(int drive);
int closesocket(int descriptor);
int ioctlsocket(int descriptor, unsigned long request, void *argument);
int64_t sys_lseek64(int descriptor, int64_t offset, int whence);
int get_hostname(char *buffer, int size);
long my_gethostid();
// The node and system names of uname, cut to fit 256 bytes with their zero.
int get_nodename(char *buffer);
int get_systemname(char *buffer);

}  // namespace kv
