/*
 * Holds ctype_array to two standards: for 0 to 127 each class bit must agree with the matching std
 * function, and from 128 up the entry must be zero. A second test pins whole entries by number, so
 * renumbering the CT_ constants together with the table would still be noticed.
 */
#include "lib/string/ctype.hpp"

#include <gtest/gtest.h>

#include <cctype>

using namespace kv;

TEST(CtypeArray, MatchesTheClassicCLocaleForAsciiAndIsEmptyAbove) {
    for (int c = 0; c < 256; ++c) {
        uint16_t bits = ctype_array[c];
        if (c >= 128) {
            EXPECT_EQ(bits, 0) << c;
            continue;
        }
        EXPECT_EQ(!!(bits & CT_ALPHA), !!std::isalpha(c)) << c;
        EXPECT_TRUE(bits & CT_ASCII) << c;
        EXPECT_EQ(!!(bits & CT_DIGIT), !!std::isdigit(c)) << c;
        EXPECT_EQ(!!(bits & CT_UPPER), !!std::isupper(c)) << c;
        EXPECT_EQ(!!(bits & CT_LOWER), !!std::islower(c)) << c;
        EXPECT_EQ(!!(bits & CT_XDIGIT), !!std::isxdigit(c)) << c;
        EXPECT_EQ(!!(bits & CT_BLANK), !!std::isblank(c)) << c;
        EXPECT_EQ(!!(bits & CT_GRAPH), !!std::isgraph(c)) << c;
        EXPECT_EQ(!!(bits & CT_PRINT), !!std::isprint(c)) << c;
        EXPECT_EQ(!!(bits & CT_SPACE), !!std::isspace(c)) << c;
        EXPECT_EQ(!!(bits & CT_PUNCT), !!std::ispunct(c)) << c;
    }
}

TEST(CtypeArray, BitValuesAreTheDocumentedOnes) {
    // Whole entries are compared, not masks, so a surplus bit fails too: '\r' must be exactly
    // 0x202.
    EXPECT_EQ(ctype_array[static_cast<unsigned char>('A')], 0x001 | 0x002 | 0x008 | 0x020 | 0x080 | 0x100);
    EXPECT_EQ(ctype_array[static_cast<unsigned char>(' ')], 0x002 | 0x040 | 0x100 | 0x200);
    EXPECT_EQ(ctype_array[static_cast<unsigned char>('\r')], 0x002 | 0x200);
    EXPECT_EQ(ctype_array[static_cast<unsigned char>('_')], 0x002 | 0x080 | 0x100 | 0x400);
}
