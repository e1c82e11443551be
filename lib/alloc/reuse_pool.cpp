/*
 * Serves a request from an idle slot of exactly the same size, else from malloc, recording the new
 * block in the first empty slot; a filled slot keeps its block and size until the pool is
 * destroyed.
 */
#include "lib/alloc/reuse_pool.hpp"

#include <cstdlib>

namespace kv {

// Blocks still marked in use are freed too, so their users must be finished first.
reuse_pool::~reuse_pool() {
    for (void *b : block) std::free(b);
}

void *reuse_pool_alloc(void *opaque, int items, int size) {
    auto *pool = static_cast<reuse_pool *>(opaque);
    const size_t wanted = static_cast<size_t>(items) * static_cast<size_t>(size);
    for (int i = 0; i < reuse_pool::SLOTS; ++i)
        if (pool->block[i] && !pool->in_use[i] && pool->size[i] == wanted) {
            pool->in_use[i] = true;
            return pool->block[i];
        }
    void *fresh = std::malloc(wanted);
    for (int i = 0; fresh && i < reuse_pool::SLOTS; ++i)
        if (!pool->block[i]) {
            pool->block[i] = fresh;
            pool->size[i] = wanted;
            pool->in_use[i] = true;
            break;
        }
    return fresh;
}

void reuse_pool_free(void *opaque, void *address) {
    auto *pool = static_cast<reuse_pool *>(opaque);
    for (int i = 0; i < reuse_pool::SLOTS; ++i)
        if (pool->block[i] == address) {
            pool->in_use[i] = false;
            return;
        }
    // An address found in no slot was never kept, so it goes straight back to the heap.
    std::free(address);
}

}  // namespace kv
