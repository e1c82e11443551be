// Checked allocation: every heap block of the system comes from here.
//
// The three reporting entry points (chk_alloc, chk_zalloc, chk_realloc) print
// one line on standard output when the system allocator refuses a request and
// return null; nothing here ever stops the process. Blocks are ordinary
// system heap blocks and may be released by any release member (or free).
#pragma once

#include <cstdint>
#include <memory>

namespace kv {

void *chk_alloc(uint32_t size);
void *chk_zalloc(uint32_t size);
void *chk_realloc(void *block, uint32_t size);
void *chk_calloc(uint32_t count, uint32_t size);
void *check_alloc(uint32_t size, const char *tag);
char *chk_strdup(const char *text);
// Exactly n bytes copied from source; no terminating zero is appended.
char *chk_strndup(const char *source, uint32_t n);
// Concatenation of first and every further text up to a null pointer:
// chk_makestr("a", "b", (char *)nullptr).
char *chk_makestr(const char *first, ...);

void chk_free(void *block);
void chk_free_safe(void *block);
// Releases *block_ptr unless it is null, and leaves it null.
void chk_free_ptr(void **block_ptr);
template <typename T> inline void chk_free_ptr(T **block_ptr) {
    void *block = const_cast<void *>(static_cast<const void *>(*block_ptr));
    chk_free_ptr(&block);
    *block_ptr = nullptr;
}

// Ownership helpers for C++ callers: unique_ptr that releases with chk_free.
struct chk_deleter {
    void operator()(void *block) const { chk_free(block); }
};
template <typename T> using chk_ptr = std::unique_ptr<T, chk_deleter>;
using chk_string = chk_ptr<char>;

}  // namespace kv
