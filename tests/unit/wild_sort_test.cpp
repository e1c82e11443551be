/*
 * Checks the sort kv::qsort and the entry comparison glob_compare. The larger sorts tag elements
 * with their starting position, so equal keys that change places are caught; the small ones
 * compare content only. glob_compare reads the global glob_sort_flags, which must therefore be set
 * before each group of calls and cleared afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "lib/wild/wild.hpp"

using namespace kv;

namespace {

struct Keyed {
    int key;
    int order;  // position before sorting
};

// Yields -1, 0 or 1 without subtracting the keys, which could overflow for values far apart.
int compare_keys(const void *a, const void *b) {
    const int x = static_cast<const Keyed *>(a)->key;
    const int y = static_cast<const Keyed *>(b)->key;
    return (x > y) - (x < y);
}

// Few distinct keys force many ties, without which stability would go untested. The fixed seed
// repeats the same data on each run; distinct must be above zero, as it is a divisor.
std::vector<Keyed> random_keys(size_t n, int distinct, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Keyed> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = {static_cast<int>(random() % distinct), static_cast<int>(i)};
    return v;
}

// Checking neighbours is enough, since both orders are transitive. A failed ASSERT leaves only
// this helper, so the calling test goes on.
void expect_stably_sorted(const std::vector<Keyed> &v) {
    for (size_t i = 1; i < v.size(); ++i) {
        ASSERT_LE(v[i - 1].key, v[i].key) << i;
        if (v[i - 1].key == v[i].key) {
            ASSERT_LT(v[i - 1].order, v[i].order) << i;
        }
    }
}

int compare_ints(const void *a, const void *b) {
    const int x = *static_cast<const int *>(a);
    const int y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

}  // namespace

TEST(Qsort, KeepsEqualElementsInOrderFromSixElementsOn) {
    for (size_t n : {6u, 7u, 13u, 64u, 200u}) {
        auto v = random_keys(n, 3, static_cast<unsigned>(n));
        // The kv:: prefix is needed: the C library's qsort is visible too.
        kv::qsort(v.data(), static_cast<int>(v.size()), sizeof(Keyed), compare_keys);
        expect_stably_sorted(v);
    }
}

TEST(Qsort, LargeArraysMergeThroughAHeapAreaAndStayStable) {
    // 100000 x 8 bytes is far beyond the on-stack merge area.
    auto v = random_keys(100000, 50, 7);
    kv::qsort(v.data(), static_cast<int>(v.size()), sizeof(Keyed), compare_keys);
    expect_stably_sorted(v);
}

TEST(Qsort, SortsSmallArraysAndOddElementSizes) {
    for (int n = 0; n <= 5; ++n) {
        std::vector<int> v;
        // Gives 1, -2, 0, 2, -1: no ties, so only one sorted result is possible.
        for (int i = 0; i < n; ++i) v.push_back((i * 7 + 3) % 5 - 2);
        std::vector<int> expected = v;
        std::sort(expected.begin(), expected.end());
        kv::qsort(v.data(), n, sizeof(int), compare_ints);
        EXPECT_EQ(v, expected) << n;
    }
    // 3-byte records exercise the byte-wise swap and copies.
    char records[][3] = {{'d', '1', '1'}, {'b', '2', '2'}, {'a', '3', '3'}, {'c', '4', '4'}};
    kv::qsort(records, 4, 3, [](const void *a, const void *b) { return *(const char *)a - *(const char *)b; });
    EXPECT_EQ(std::string(&records[0][0], 12), "a33b22c44d11");
    char many[9][3];
    // Nine records in exactly reversed order, "i00" down to "a88". With the four above, they cover
    // both sides of the six-element mark.
    for (int i = 0; i < 9; ++i) many[i][0] = static_cast<char>('i' - i), many[i][1] = many[i][2] = static_cast<char>('0' + i);
    kv::qsort(many, 9, 3, [](const void *a, const void *b) { return *(const char *)a - *(const char *)b; });
    EXPECT_EQ(std::string(&many[0][0], 27), "a88b77c66d55e44f33g22h11i00");
}

TEST(GlobCompare, DirectoriesFirstAndCaseFoldingFollowTheSortFlags) {
    glob_entry dir{}, file_a{}, file_b{};
    dir.name = const_cast<char *>("zeta");
    dir.status.st_mode = S_IFDIR | 0755;
    file_a.name = const_cast<char *>("Zed");
    file_a.status.st_mode = S_IFREG | 0644;
    file_b.name = const_cast<char *>("beta");
    file_b.status.st_mode = S_IFREG | 0644;

    glob_sort_flags = 0;
    // Without flags the directory gets no preference: "z" (122) sorts after "Z" (90).
    EXPECT_GT(glob_compare(&dir, &file_a), 0);
    EXPECT_LT(glob_compare(&file_a, &file_b), 0);  // "Z" < "b" in byte order
    glob_sort_flags = WILD_DIRS_FIRST;
    EXPECT_LT(glob_compare(&dir, &file_a), 0);
    EXPECT_GT(glob_compare(&file_b, &dir), 0);
    glob_sort_flags = WILD_SORT_NOCASE;
    EXPECT_GT(glob_compare(&file_a, &file_b), 0);
    file_a.name = const_cast<char *>("BETA");
    // Names that differ only in case compare as equal; no byte-order tie-break follows.
    EXPECT_EQ(glob_compare(&file_a, &file_b), 0);
    // The flags are global and would otherwise carry over into later tests.
    glob_sort_flags = 0;
}
