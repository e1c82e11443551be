// Which machine an installer program is for, read from its ELF header, and
// the names kvpack and the installer give to the machines they know.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/architectures.hpp"

namespace kv::format {

// Bytes of a file's beginning that elf_arch_of needs at most.
constexpr size_t ELF_ARCH_HEAD_SIZE = 20;

struct elf_arch {
    bool is_elf;       // the file begins with an ELF identification
    uint16_t machine;  // e_machine, in the file's own byte order
    const char *name;  // the architecture's name, or nullptr for a machine not in the list
};

// Reads the ELF identification and machine from the first size bytes of a
// file. A file that is shorter, or not ELF, gives is_elf false.
elf_arch elf_arch_of(const unsigned char *head, size_t size);

// What elf_arch_of found, in words, into buffer (ELF_ARCH_LABEL_SIZE bytes):
// the architecture's name, "ELF machine N" for another machine, or an empty
// string for a file that is not ELF.
constexpr size_t ELF_ARCH_LABEL_SIZE = 24;
void elf_arch_label(const elf_arch &arch, char *buffer);

// The name of an ELF machine number, or nullptr when it is none of the
// architectures installer programs are built for.
const char *elf_machine_name(uint16_t machine);

// The ELF machine number of an architecture name, or 0 for an unknown name.
uint16_t elf_machine_of_name(const char *name);

// The architectures installer programs are built for, by name: index 0, 1,
// ... until nullptr.
const char *known_arch(size_t index);

// BUILD_ARCH, the architecture this program itself was compiled for, comes
// from the list of architectures with ARCHITECTURES.

}  // namespace kv::format
