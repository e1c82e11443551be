// Just enough of a 64-bit ELF reader for the tests to check how a program was
// linked, without depending on binutils.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvtest::e2e {

struct ElfFacts {
    bool valid = false;          // a 64-bit little-endian ELF file we could read
    uint16_t type = 0;           // ET_EXEC, ET_DYN, ...
    uint16_t machine = 0;        // EM_X86_64, ...
    bool has_interpreter = false;         // a PT_INTERP program header
    bool has_dynamic_section = false;     // a PT_DYNAMIC program header
    std::vector<std::string> needed;      // DT_NEEDED names, when dynamic
    // The oldest Linux kernel the C library was built for (from the
    // NT_GNU_ABI_TAG note), e.g. {3, 2, 0}.
    std::optional<std::vector<uint32_t>> minimum_kernel;
    std::vector<std::string> symbols;     // names in .symtab (empty when stripped)
};

ElfFacts read_elf(const std::string &path);

}  // namespace kvtest::e2e
