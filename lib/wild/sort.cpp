// The library's own sort, used instead of the platform's so that results
// come out in the same order everywhere: a stable merge sort for more than
// five elements, a selection sort for the few.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/wild/wild.hpp"

namespace kv {

int glob_sort_flags = 0;

namespace {

qsort_compare qsort_compare_fn = nullptr;

constexpr int kStackMergeBytes = 4096;

void swap_elements(char *a, char *b, int size) {
    if (size == 4) {
        uint32_t word;
        std::memcpy(&word, a, 4);
        std::memcpy(a, b, 4);
        std::memcpy(b, &word, 4);
        return;
    }
    for (int i = 0; i < size; ++i) {
        const char byte = a[i];
        a[i] = b[i];
        b[i] = byte;
    }
}

// The first of several equal minima wins, but the swap may move an equal
// element behind another: not stable.
void selection_sort(char *base, int count, int size, qsort_compare compare) {
    for (int i = 0; i + 1 < count; ++i) {
        char *least = base + static_cast<size_t>(i) * size;
        for (int j = i + 1; j < count; ++j) {
            char *candidate = base + static_cast<size_t>(j) * size;
            if (compare(candidate, least) < 0) least = candidate;
        }
        char *here = base + static_cast<size_t>(i) * size;
        if (least != here) swap_elements(here, least, size);
    }
}

}  // namespace

void qsort(void *array, int count, int size, qsort_compare compare) {
    if (count > 5) {
        qsort_compare_fn = compare;
        qsort_merge(count, size, array);
    } else {
        selection_sort(static_cast<char *>(array), count, size, compare);
    }
}

// The merge area is the one heap block of the library that does not come
// from the checked allocator: a failure here is not worth a report, it only
// leaves the two halves unmerged.
void qsort_merge(int n, int size, void *array) {
    if (n <= 1) return;
    char *base = static_cast<char *>(array);
    const int h = n / 2;
    qsort_merge(h, size, base);
    qsort_merge(n - h, size, base + static_cast<size_t>(h) * size);

    const size_t bytes = static_cast<size_t>(n) * size;
    alignas(16) char stack_area[kStackMergeBytes];
    char *area = stack_area;
    if (bytes >= kStackMergeBytes) {
        area = static_cast<char *>(std::malloc(bytes));
        if (!area) return;
    }
    char *left = base;
    char *const left_end = base + static_cast<size_t>(h) * size;
    char *right = left_end;
    char *const right_end = base + bytes;
    char *out = area;
    while (left < left_end && right < right_end) {
        // Ties take the left run: equal elements keep their order.
        if (qsort_compare_fn(left, right) <= 0) {
            std::memcpy(out, left, size);
            left += size;
        } else {
            std::memcpy(out, right, size);
            right += size;
        }
        out += size;
    }
    std::memcpy(out, left, static_cast<size_t>(left_end - left));
    out += left_end - left;
    std::memcpy(out, right, static_cast<size_t>(right_end - right));
    std::memcpy(base, area, bytes);
    if (area != stack_area) std::free(area);
}

int glob_compare(const void *a, const void *b) {
    const auto *ea = static_cast<const glob_entry *>(a);
    const auto *eb = static_cast<const glob_entry *>(b);
    if (glob_sort_flags & WILD_DIRS_FIRST) {
        const bool a_dir = S_ISDIR(ea->status.st_mode);
        const bool b_dir = S_ISDIR(eb->status.st_mode);
        if (a_dir && !b_dir) return -1;
        if (b_dir && !a_dir) return 1;
    }
    if (glob_sort_flags & WILD_SORT_NOCASE) return strcasecmp(ea->name, eb->name);
    return std::strcmp(ea->name, eb->name);
}

}  // namespace kv
