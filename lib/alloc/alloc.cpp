/*
 * Puts one shared failure switch in front of the C heap. Each allocating function takes one step
 * of the countdown before it calls the system allocator, and returns null for a real and a
 * simulated failure alike. chk_strndup and chk_makestr get their memory through check_alloc, so
 * they fail without a printed line. The countdown is plain shared state with no lock.
 */
#include "lib/alloc/alloc.hpp"
#include "lib/alloc/alloc_compat.hpp"
#include "lib/alloc/alloc_testing.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv {

namespace {

// Test seam state: -1 means off.
int fail_countdown = -1;
bool fail_sticky = false;

bool injected_failure() {
    if (fail_countdown < 0) return false;
    // With after = 2, two requests pass while the count drops to 1 and 0, and the third fails. A
    // one-shot failure then sets -1; a sticky one stays at 0, so later requests fail too.
    if (fail_countdown == 0) {
        if (!fail_sticky) fail_countdown = -1;
        return true;
    }
    --fail_countdown;
    return false;
}

void report(const char *verb, uint32_t size) {
    std::printf("CHK_ALLOC: Failed to %s memory. Wanted 0x%x bytes\n", verb, size);
}

}  // namespace

void chk_test_fail_after(int after, bool sticky) {
    fail_countdown = after;
    fail_sticky = sticky;
}

void *chk_alloc(uint32_t size) {
    void *block = injected_failure() ? nullptr : std::malloc(size);
    if (!block) report("allocate", size);
    return block;
}

void *chk_zalloc(uint32_t size) {
    void *block = injected_failure() ? nullptr : std::calloc(1, size);
    if (!block) report("zallocate", size);
    return block;
}

// When a nonzero size is refused, the old block is untouched and still the caller's, so its
// pointer must be kept until the result is known.
void *chk_realloc(void *block, uint32_t size) {
    void *grown = injected_failure() ? nullptr : std::realloc(block, size);
    if (!grown) report("reallocate", size);
    return grown;
}

void *chk_calloc(uint32_t count, uint32_t size) {
    return injected_failure() ? nullptr : std::calloc(count, size);
}

void *check_alloc(uint32_t size, const char * /*tag*/) {
    return injected_failure() ? nullptr : std::malloc(size);
}

char *chk_strdup(const char *text) {
    return injected_failure() ? nullptr : ::strdup(text);
}

char *chk_strndup(const char *source, uint32_t n) {
    // One byte is requested when n is 0, so null can only mean failure.
    char *copy = static_cast<char *>(check_alloc(n ? n : 1, "chk_strndup"));
    if (copy && n) std::memcpy(copy, source, n);
    return copy;
}

char *chk_makestr(const char *first, ...) {
    size_t total = std::strlen(first);
    va_list args;
    va_start(args, first);
    for (const char *piece = va_arg(args, const char *); piece; piece = va_arg(args, const char *))
        total += std::strlen(piece);
    va_end(args);

    // Tested before the cast, which would cut a larger size to 32 bits and let the copies below
    // overrun the block.
    if (total + 1 > UINT32_MAX) return nullptr;
    char *result = static_cast<char *>(check_alloc(static_cast<uint32_t>(total + 1), "chk_makestr"));
    if (!result) return nullptr;

    size_t used = std::strlen(first);
    std::memcpy(result, first, used);
    va_start(args, first);
    for (const char *piece = va_arg(args, const char *); piece; piece = va_arg(args, const char *)) {
        size_t len = std::strlen(piece);
        std::memcpy(result + used, piece, len);
        used += len;
    }
    va_end(args);
    result[used] = '\0';
    return result;
}

void chk_free(void *block) { std::free(block); }

void chk_free_safe(void *block) {
    if (block) std::free(block);
}

void chk_free_ptr(void **block_ptr) {
    if (*block_ptr) {
        std::free(*block_ptr);
        *block_ptr = nullptr;
    }
}

void chk_init() {}
void chk_exit() {}
void chk_error() {}
void chk_dump() {}

}  // namespace kv
