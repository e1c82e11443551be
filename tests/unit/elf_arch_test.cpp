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
// gives another machine. Every architecture of the list is found by its
// number in both byte orders (the two the build makes programs for with the
// numbers the ELF standard gives them); numbers of no architecture of the
// list are labelled by their number.
TEST(ElfArch, ReadsTheMachineInTheFilesByteOrder) {
    struct Case {
        unsigned char byte_order;
        uint16_t machine;
        std::string label;
    };
    std::vector<Case> cases = {
        {LITTLE, 62, "x86_64"},
        {LITTLE, 183, "aarch64"},
        {BIG, 183, "aarch64"},  // a big-endian 64-bit ARM program
        {BIG, 62, "x86_64"},
    };
    for (const architecture &known : ARCHITECTURES)
        for (unsigned char order : {LITTLE, BIG}) cases.push_back({order, known.elf_machine, known.name});
    const auto listed = [](uint16_t machine) {
        for (const architecture &known : ARCHITECTURES)
            if (known.elf_machine == machine) return true;
        return false;
    };
    // 64-bit PowerPC, IBM S/390, RISC-V, and a number where both bytes count.
    size_t unlisted = 0;
    for (uint16_t machine : {21, 22, 243, 258})
        if (!listed(machine)) {
            ++unlisted;
            for (unsigned char order : {LITTLE, BIG})
                cases.push_back({order, machine, "ELF machine " + std::to_string(machine)});
        }
    ASSERT_GE(unlisted, 2u) << "the test needs machines that are not in the list";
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
