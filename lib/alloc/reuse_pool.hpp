// Memory for a library that asks for the same few large blocks over and over
// (libbzip2 allocates its arrays afresh for every stream): freed blocks are
// kept and handed out again for a request of the same size, so a worker that
// runs one stream after another does not map and fault in megabytes each time.
// The two functions have the shape of libbzip2's bzalloc and bzfree, with the
// pool as their opaque argument. A pool belongs to one thread.
#pragma once

#include <cstddef>

namespace kv {

struct reuse_pool {
    static constexpr int SLOTS = 4;
    void *block[SLOTS] = {};
    size_t size[SLOTS] = {};
    bool in_use[SLOTS] = {};

    reuse_pool() = default;
    reuse_pool(const reuse_pool &) = delete;
    reuse_pool &operator=(const reuse_pool &) = delete;
    ~reuse_pool();
};

// items x size bytes from the pool; null when memory is exhausted. A block
// beyond the pool's slots is not kept: reuse_pool_free releases it.
void *reuse_pool_alloc(void *pool, int items, int size);
void reuse_pool_free(void *pool, void *address);

}  // namespace kv
