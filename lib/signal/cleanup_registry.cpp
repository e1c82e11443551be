#include "lib/signal/cleanup_registry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

namespace kv {

namespace {

struct cleanup_entry {
    std::string path;  // empty: a free slot
    cleanup_kind kind;
    int dir_fd;        // what a relative path is taken from
};

// Slots in registration order; a freed slot is taken again by the next
// registration, so the table stays as small as the most paths ever held.
// Never destroyed: a handler may run while static objects are destroyed.
std::vector<cleanup_entry> &entries() {
    static auto *table = new std::vector<cleanup_entry>;
    return *table;
}
// Registration numbers, so that removal goes from the latest to the oldest
// even when slots are reused.
std::vector<unsigned long> &order() {
    static auto *numbers = new std::vector<unsigned long>;
    return *numbers;
}
// Freed slots, taken again last-freed first. Its capacity follows the
// table's, so that freeing a slot never needs memory.
std::vector<size_t> &free_slots() {
    static auto *slots = new std::vector<size_t>;
    return *slots;
}
unsigned long next_number = 1;
size_t registered = 0;

// Holds in progress, and a signal that arrived during one. A handler may run
// on any thread that does not block the signal, so both are atomics (lock
// free, hence safe in handlers); whoever takes the deferred signal back with
// an exchange handles it, so it is neither lost nor handled twice.
std::atomic<int> hold_depth{0};
std::atomic<int> deferred_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

cleanup_hold::cleanup_hold() { hold_depth.fetch_add(1); }

cleanup_hold::~cleanup_hold() {
    if (hold_depth.fetch_sub(1) != 1) return;
    const int signal_number = deferred_signal.exchange(0);
    if (signal_number != 0) ::raise(signal_number);
}

bool cleanup_defer_signal(int signal_number) {
    deferred_signal.store(signal_number);
    if (hold_depth.load() > 0) return true;
    // No hold, or the last one ended just now: if it took the signal back,
    // it raises it again.
    return deferred_signal.exchange(0) == 0;
}

int cleanup_register(const char *path, cleanup_kind kind) { return cleanup_register_at(AT_FDCWD, path, kind); }

int cleanup_register_at(int dir_fd, const char *path, cleanup_kind kind) {
    cleanup_hold hold;
    try {
        std::vector<cleanup_entry> &table = entries();
        std::vector<size_t> &unused = free_slots();
        // A program may hold many paths at once (every finished file of an
        // archive waits for its checks), so a slot is found without a scan.
        size_t slot;
        if (!unused.empty()) {
            slot = unused.back();
            table[slot].path = path;
            unused.pop_back();
        } else {
            const size_t wanted = table.size() + 1;
            if (unused.capacity() < wanted) unused.reserve(std::max(wanted, 2 * unused.capacity()));
            if (order().capacity() < wanted) order().reserve(std::max(wanted, 2 * order().capacity()));
            slot = table.size();
            table.push_back({path, kind, dir_fd});
            order().push_back(0);
        }
        table[slot].kind = kind;
        table[slot].dir_fd = dir_fd;
        order()[slot] = next_number++;
        ++registered;
        return static_cast<int>(slot);
    } catch (const std::bad_alloc &) {
        return CLEANUP_NO_SLOT;
    }
}

void cleanup_unregister(int slot) {
    if (slot < 0) return;
    cleanup_hold hold;
    std::vector<cleanup_entry> &table = entries();
    if (static_cast<size_t>(slot) >= table.size() || table[slot].path.empty()) return;
    table[slot].path.clear();
    order()[slot] = 0;
    free_slots().push_back(static_cast<size_t>(slot));
    --registered;
}

size_t cleanup_registered_count() { return registered; }

void cleanup_remove_registered() {
    std::vector<cleanup_entry> &table = entries();
    const std::vector<unsigned long> &numbers = order();
    // Files first, then directories from the latest to the oldest (a private
    // directory is registered before the files in it). Directories are few,
    // so the selection stays cheap; no memory is taken here.
    for (size_t slot = 0; slot < table.size(); ++slot)
        if (numbers[slot] != 0 && table[slot].kind == CLEANUP_FILE)
            ::unlinkat(table[slot].dir_fd, table[slot].path.c_str(), 0);
    unsigned long below = ~0UL;
    for (;;) {
        size_t latest = table.size();
        unsigned long latest_number = 0;
        for (size_t slot = 0; slot < table.size(); ++slot)
            if (numbers[slot] != 0 && table[slot].kind == CLEANUP_DIRECTORY && numbers[slot] < below &&
                numbers[slot] > latest_number) {
                latest = slot;
                latest_number = numbers[slot];
            }
        if (latest == table.size()) return;
        ::unlinkat(table[latest].dir_fd, table[latest].path.c_str(), AT_REMOVEDIR);
        below = latest_number;
    }
}

}  // namespace kv
