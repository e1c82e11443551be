/*
 * Works out from the first bytes of a file which machine it was built for, and puts the result
 * into words. The number read from the header is looked up in ARCHITECTURES, the same table that
 * serves the lookups by name and by index. A machine missing from that table still counts as ELF,
 * only without a name.
 */
#include "format/elf_arch.hpp"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace kv::format {
namespace {

// Offsets and values of the ELF identification and header (the same for
// 32- and 64-bit files up to e_machine).
constexpr size_t EI_DATA_OFFSET = 5;
constexpr unsigned char ELF_DATA_LITTLE = 1;
constexpr unsigned char ELF_DATA_BIG = 2;
constexpr size_t E_MACHINE_OFFSET = 18;

}  // namespace

const char *known_arch(size_t index) {
    return index < std::size(ARCHITECTURES) ? ARCHITECTURES[index].name : nullptr;
}

elf_arch elf_arch_of(const unsigned char *head, size_t size) {
    elf_arch result{false, 0, nullptr};
    if (size < ELF_ARCH_HEAD_SIZE || std::memcmp(head, "\x7f" "ELF", 4) != 0) return result;
    const unsigned char data = head[EI_DATA_OFFSET];
    if (data != ELF_DATA_LITTLE && data != ELF_DATA_BIG) return result;
    // The file's byte order, not the host's: byte by byte.
    const unsigned char *m = head + E_MACHINE_OFFSET;
    // The bytes 3E 00 give 0x003E (62) in a little-endian file but 0x3E00 in a big-endian one.
    result.machine = data == ELF_DATA_LITTLE ? static_cast<uint16_t>(m[0] | m[1] << 8)
                                             : static_cast<uint16_t>(m[0] << 8 | m[1]);
    result.is_elf = true;
    result.name = elf_machine_name(result.machine);
    return result;
}

void elf_arch_label(const elf_arch &arch, char *buffer) {
    // Both formats below are cut to the buffer size and terminated; the longest number, "ELF
    // machine 65535", takes 18 bytes with its zero.
    if (!arch.is_elf) buffer[0] = 0;
    else if (arch.name) std::snprintf(buffer, ELF_ARCH_LABEL_SIZE, "%s", arch.name);
    else std::snprintf(buffer, ELF_ARCH_LABEL_SIZE, "ELF machine %u", static_cast<unsigned>(arch.machine));
}

const char *elf_machine_name(uint16_t machine) {
    for (const architecture &known : ARCHITECTURES)
        if (known.elf_machine == machine) return known.name;
    return nullptr;
}

uint16_t elf_machine_of_name(const char *name) {
    for (const architecture &known : ARCHITECTURES)
        if (std::strcmp(known.name, name) == 0) return known.elf_machine;
    return 0;
}

}  // namespace kv::format
