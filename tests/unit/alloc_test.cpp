/*
 * Exercises the allocation functions in two ways: with a forced failure, checking the null result
 * and what is printed, and with normal requests, checking the bytes produced. A failure is armed
 * with chk_test_fail_after(0) directly before the call it is meant for, and armed again for the
 * next one. Standard output is captured around the failing calls, so that both the report lines
 * and their absence can be compared.
 */
#include "lib/alloc/alloc.hpp"
#include "lib/alloc/alloc_compat.hpp"
#include "lib/alloc/alloc_testing.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace kv;

namespace {

struct ReportCase {
    const char *name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void *(*call)();
    const char *line;
};

// Sizes appear in lowercase hexadecimal without padding: 2048 is reported as 0x800.
TEST(ChkAlloc, RefusedRequestsPrintOneLineOnStdoutAndReturnNull) {
    const ReportCase cases[] = {
        {"alloc", [] { return chk_alloc(2048); },
         "CHK_ALLOC: Failed to allocate memory. Wanted 0x800 bytes\n"},
        {"zalloc", [] { return chk_zalloc(0x1234); },
         "CHK_ALLOC: Failed to zallocate memory. Wanted 0x1234 bytes\n"},
        {"realloc", [] { return chk_realloc(nullptr, 0xabc); },
         "CHK_ALLOC: Failed to reallocate memory. Wanted 0xabc bytes\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        chk_test_fail_after(0);
        void *block = c.call();
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(block, nullptr) << c.name;
        EXPECT_EQ(out, c.line) << c.name;
        EXPECT_EQ(err, "") << c.name;
    }
}

TEST(ChkAlloc, FailedReallocLeavesTheOldBlockIntact) {
    char *block = static_cast<char *>(chk_alloc(4));
    ASSERT_NE(block, nullptr);
    // Four bytes take in the terminator of "abc" and fill the block exactly, which lets
    // EXPECT_STREQ read it later.
    std::memcpy(block, "abc", 4);
    testing::internal::CaptureStdout();
    chk_test_fail_after(0);
    // After the null result the caller still owns the old block, so it is read and then freed
    // below.
    EXPECT_EQ(chk_realloc(block, 64), nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(block, "abc");
    chk_free(block);
}

TEST(ChkAlloc, SilentMembersPrintNothingOnFailure) {
    testing::internal::CaptureStdout();
    chk_test_fail_after(0);
    EXPECT_EQ(chk_calloc(2, 8), nullptr);
    chk_test_fail_after(0);
    EXPECT_EQ(check_alloc(8, "tag"), nullptr);
    chk_test_fail_after(0);
    EXPECT_EQ(chk_strdup("x"), nullptr);
    chk_test_fail_after(0);
    EXPECT_EQ(chk_strndup("abcdef", 3), nullptr);
    chk_test_fail_after(0);
    // The cast matters in a variable argument list: a bare 0 would be passed as an int, not as a
    // pointer.
    EXPECT_EQ(chk_makestr("a", "b", static_cast<char *>(nullptr)), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ChkAlloc, StrndupCopiesExactlyNBytesWithoutTerminator) {
    char *copy = chk_strndup("abcdef", 3);
    ASSERT_NE(copy, nullptr);
    // Compared by length, since a string comparison would look for a terminator past the three
    // copied bytes.
    EXPECT_EQ(std::memcmp(copy, "abc", 3), 0);
    chk_free(copy);
}

TEST(ChkAlloc, MakestrConcatenatesUpToTheNullPointer) {
    // The empty string adds nothing and does not end the list; only the null pointer does.
    chk_string joined(chk_makestr("a", "bc", "", "d", static_cast<char *>(nullptr)));
    EXPECT_STREQ(joined.get(), "abcd");
    chk_string single(chk_makestr("only", static_cast<char *>(nullptr)));
    EXPECT_STREQ(single.get(), "only");
}

TEST(ChkAlloc, ReleaseGroupHandlesNullPointers) {
    char *none = nullptr;
    // Takes the pointer's address so that it can reset it to null after the release.
    chk_free_ptr(&none);
    EXPECT_EQ(none, nullptr);
    chk_free_safe(nullptr);

    char *block = chk_strdup("x");
    chk_free_ptr(&block);
    EXPECT_EQ(block, nullptr);

    // These four calls have no result to check; the test only requires that they return.
    chk_init();
    chk_exit();
    chk_error();
    chk_dump();
}

}  // namespace
