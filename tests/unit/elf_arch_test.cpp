#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format/elf_arch.hpp"

namespace {

using namespace kv::format;

constexpr unsigned char LITTLE = 1, BIG = 2;

// The first 20 bytes of a 64-bit executable, written out field by field:
// identification (magic, class, byte order, version, padding), e_type
// (executable) and e_machine, both in the file's byte order.
std::vector<unsigned char> elf_head(unsigned char byte_order, uint16_t machine) {
    std::vector<unsigned char> head = {0x7f, 'E', 'L', 'F', 2, byte_order, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto put16 = [&](uint16_t value) {
        const unsigned char low = static_cast<unsigned char>(value & 0xff), high = static_cast<unsigned char>(value >> 8);
        if (byte_order == BIG) head.insert(head.end(), {high, low});
        else head.insert(head.end(), {low, high});
    };
    put16(2);
    put16(machine);
    return head;
}

std::string label_of(const elf_arch &arch) {
    char buffer[ELF_ARCH_LABEL_SIZE];
    elf_arch_label(arch, buffer);
    return buffer;
}

// e_machine is read in the file's byte order, not the host's: the numbers
// are chosen so that reading them the other way round, or one byte of them,
// gives another machine.
TEST(ElfArch, ReadsTheMachineInTheFilesByteOrder) {
    const struct {
        unsigned char byte_order;
        uint16_t machine;
        const char *label;
    } cases[] = {
        {LITTLE, 62, "x86_64"},
        {LITTLE, 183, "aarch64"},
        {BIG, 183, "aarch64"},  // a big-endian 64-bit ARM program
        {BIG, 62, "x86_64"},
        {BIG, 21, "ELF machine 21"},    // 64-bit PowerPC
        {BIG, 22, "ELF machine 22"},    // IBM S/390
        {LITTLE, 243, "ELF machine 243"},  // RISC-V
        {LITTLE, 258, "ELF machine 258"},  // both bytes count
        {BIG, 258, "ELF machine 258"},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.byte_order == BIG ? "big" : "little") + "-endian " +
                                 std::to_string(c.machine);
        const std::vector<unsigned char> head = elf_head(c.byte_order, c.machine);
        ASSERT_EQ(head.size(), ELF_ARCH_HEAD_SIZE);
        const elf_arch arch = elf_arch_of(head.data(), head.size());
        EXPECT_TRUE(arch.is_elf) << what;
        EXPECT_EQ(arch.machine, c.machine) << what;
        EXPECT_EQ(label_of(arch), c.label) << what;
        EXPECT_EQ(arch.name != nullptr, elf_machine_name(c.machine) != nullptr) << what;
    }
}

TEST(ElfArch, AFileThatIsNoElfOfAKnownByteOrderIsNoElf) {
    const auto damaged = [](size_t at, unsigned char value) {
        std::vector<unsigned char> head = elf_head(BIG, 183);
        head[at] = value;
        return head;
    };
    const struct {
        const char *what;
        std::vector<unsigned char> head;
    } cases[] = {
        {"no byte order", damaged(5, 0)},
        {"an unknown byte order", damaged(5, 3)},
        {"another magic", damaged(1, 'e')},
        {"cut before the machine's last byte", [] {
             std::vector<unsigned char> head = elf_head(BIG, 183);
             head.pop_back();
             return head;
         }()},
    };
    for (const auto &c : cases) {
        const elf_arch arch = elf_arch_of(c.head.data(), c.head.size());
        EXPECT_FALSE(arch.is_elf) << c.what;
        EXPECT_EQ(arch.name, nullptr) << c.what;
        EXPECT_EQ(label_of(arch), "") << c.what;
    }
}

}  // namespace
