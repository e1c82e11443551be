// Which installer program kvpack puts in front of a package when no --stub
// is given: the one for the architecture asked for (--arch), by default the
// machine kvpack runs on.
#pragma once

#include <string>

namespace kvpack {

// A default installer program that was found, and how.
struct found_stub {
    std::string path;   // as found, for reading
    std::string where;  // "installed with kvpack", "beside kvpack"
};

// Looks for the installer program for arch relative to kvpack's own
// executable (through /proc/self/exe): ARCH/kvinstall in the directory the
// install step fills (installed_dir, e.g. "../libexec/kvinstall" from bin/),
// then in kvpack's own directory, as a build tree holds it. For the machine
// kvpack was built for, the kvinstall directly in either directory counts
// too (the layout of installations with one architecture). The program found
// must be an ELF file for arch. On failure says on standard error what is
// wrong, where it looked and which architectures are installed, and returns
// false; so it does for an architecture name it does not know.
bool find_default_stub(const std::string &installed_dir, const std::string &arch, found_stub *stub);

// Whether kvpack knows the architecture name; if not, says so on standard
// error, with the names it knows.
bool arch_known(const std::string &arch);

// The program a path finally names, links resolved; the path itself when it
// cannot be resolved.
std::string resolved_path(const std::string &path);

// The architecture an installer program file is for ("x86_64", "aarch64",
// "ELF machine N" for others); empty when it cannot be read or is no ELF file.
std::string program_arch(const std::string &path);

}  // namespace kvpack
