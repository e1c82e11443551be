/*
 * Reads a 64-bit little-endian ELF file into memory and collects what the tests ask of it: how it
 * is loaded, which libraries it needs and which symbols it names. read_elf checks the header, then
 * walks the program headers and the section headers, each adding to the same ElfFacts. File
 * contents are reached through read_at and string_at, which check offsets, so a truncated table
 * ends its walk early and keeps what was found until then.
 */
#include "e2e/elf_file.hpp"

#include <elf.h>

#include <cstring>

#include "support/tempdir.hpp"

namespace kvtest::e2e {

namespace {

// The order of the checks matters: the subtraction cannot wrap once offset is known to be within
// the size. With 100 bytes and offset 96, an 8-byte read is refused because only 4 remain. Copying
// avoids unaligned access.
template <typename T>
bool read_at(const std::string &bytes, uint64_t offset, T *value) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(value, bytes.data() + offset, sizeof(T));
    return true;
}

std::string string_at(const std::string &bytes, uint64_t offset) {
    if (offset >= bytes.size()) return {};
    return std::string(bytes.c_str() + offset);  // stops at the zero byte
}

// The note descriptors of one PT_NOTE segment: the GNU ABI tag, if present.
void read_abi_tag(const std::string &bytes, const Elf64_Phdr &note, ElfFacts *facts) {
    for (uint64_t at = note.p_offset; at + sizeof(Elf64_Nhdr) <= note.p_offset + note.p_filesz;) {
        Elf64_Nhdr head;
        if (!read_at(bytes, at, &head)) return;
        uint64_t name_at = at + sizeof head;
        // Name and descriptor are each padded to a multiple of 4: a name of 5 bytes takes (5 + 3)
        // & ~3 = 8, while "GNU" with its zero byte takes exactly 4.
        uint64_t desc_at = name_at + ((head.n_namesz + 3) & ~3u);
        if (head.n_type == NT_GNU_ABI_TAG && head.n_descsz >= 16 &&
            string_at(bytes, name_at) == "GNU") {
            uint32_t words[4];
            if (!read_at(bytes, desc_at, &words)) return;
            if (words[0] == ELF_NOTE_OS_LINUX) facts->minimum_kernel = std::vector<uint32_t>{words[1], words[2], words[3]};
        }
        at = desc_at + ((head.n_descsz + 3) & ~3u);
    }
}

void read_program_headers(const std::string &bytes, const Elf64_Ehdr &header, ElfFacts *facts) {
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        if (!read_at(bytes, header.e_phoff + uint64_t(i) * header.e_phentsize, &segment)) return;
        if (segment.p_type == PT_INTERP) facts->has_interpreter = true;
        if (segment.p_type == PT_NOTE) read_abi_tag(bytes, segment, facts);
        if (segment.p_type == PT_DYNAMIC) facts->has_dynamic_section = true;
    }
}

// Section headers: DT_NEEDED entries of .dynamic and the names in .symtab.
void read_sections(const std::string &bytes, const Elf64_Ehdr &header, ElfFacts *facts) {
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (int i = 0; i < header.e_shnum; ++i)
        if (!read_at(bytes, header.e_shoff + uint64_t(i) * header.e_shentsize, &sections[i])) return;
    for (const Elf64_Shdr &section : sections) {
        // For both section types used below, sh_link is the index of the string table that holds
        // their names.
        if (section.sh_link >= sections.size()) continue;
        const Elf64_Shdr &strings = sections[section.sh_link];
        if (section.sh_type == SHT_DYNAMIC) {
            for (uint64_t at = section.sh_offset; at + sizeof(Elf64_Dyn) <= section.sh_offset + section.sh_size;
                 at += sizeof(Elf64_Dyn)) {
                Elf64_Dyn entry;
                if (!read_at(bytes, at, &entry) || entry.d_tag == DT_NULL) break;
                if (entry.d_tag == DT_NEEDED) facts->needed.push_back(string_at(bytes, strings.sh_offset + entry.d_un.d_val));
            }
        }
        if (section.sh_type == SHT_SYMTAB) {
            for (uint64_t at = section.sh_offset; at + sizeof(Elf64_Sym) <= section.sh_offset + section.sh_size;
                 at += sizeof(Elf64_Sym)) {
                Elf64_Sym symbol;
                if (!read_at(bytes, at, &symbol)) break;
                if (symbol.st_name) facts->symbols.push_back(string_at(bytes, strings.sh_offset + symbol.st_name));
            }
        }
    }
}

}  // namespace

// On a file of another kind valid stays false and nothing else is filled in, so callers check it
// first.
ElfFacts read_elf(const std::string &path) {
    ElfFacts facts;
    const std::string bytes = kvtest::read_file(path);
    Elf64_Ehdr header;
    if (!read_at(bytes, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        return facts;
    facts.valid = true;
    facts.type = header.e_type;
    facts.machine = header.e_machine;
    read_program_headers(bytes, header, &facts);
    read_sections(bytes, header, &facts);
    return facts;
}

}  // namespace kvtest::e2e
