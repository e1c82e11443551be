#include "extract/commit_files.hpp"

#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "lib/signal/cleanup_registry.hpp"
#include "lib/signal/quiet_thread.hpp"

namespace kv::extract {

namespace {

// Below this many files one thread renames a last batch; above it the
// renames are shared with the helper when the record allows one. The files
// of a record's last checked unit (a Zstandard frame may end tens of
// thousands) are put in place when nothing else is left to do, and the file
// system renames the files of each share at once.
constexpr size_t SHARED_COMMIT_MIN_FILES = 1024;

// Which files of a batch a thread renames.
enum share : int {
    EVERY_FILE,
    HELPER_SHARE,
    CALLER_SHARE,
};

// Which of two threads renames a file: decided by its last name component,
// ASCII case folded. Two members that end at the same file (the same name
// given twice, or through a directory link, or differing in case on a
// case-folding file system) share their last component, so they go to one
// thread, which renames them in archive order: the later file wins, as with
// one thread.
bool helper_renames(const std::string &name) {
    const size_t slash = name.rfind('/');
    size_t hash = 14695981039346656037ULL;
    for (size_t i = slash == std::string::npos ? 0 : slash + 1; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return (hash >> 17) & 1;
}

bool in_share(const pending_file &file, share which) {
    switch (which) {
    case HELPER_SHARE: return helper_renames(file.name);
    case CALLER_SHARE: return !helper_renames(file.name);
    case EVERY_FILE: break;
    }
    return true;
}

// Renames one file into place, noting 0 or the system's reason; what was
// renamed is counted at once, so that an interrupt report counts it.
void rename_file(commit_counters &counters, pending_file &file) {
    if (::rename(file.temp_path.c_str(), file.name.c_str()) == 0) {
        file.commit_error = 0;
        ++counters.members_installed;
    } else {
        file.commit_error = errno ? errno : EIO;
    }
}

// On the helper, which an interrupt stops between two renames: the handler
// runs on another thread and must not count a tree that is still changing
// under it.
void rename_on_helper(commit_counters &counters, std::vector<pending_file> &files, share which) {
    for (pending_file &file : files) {
        if (!in_share(file, which)) continue;
        counters.helper_renames_in_flight.fetch_add(1);
        if (counters.helper_renames_stopped.load()) {
            counters.helper_renames_in_flight.fetch_sub(1);
            file.commit_error = EINTR;
            continue;
        }
        rename_file(counters, file);
        counters.helper_renames_in_flight.fetch_sub(1);
    }
}

}  // namespace

bool stop_helper_renames(commit_counters &counters) {
    counters.helper_renames_stopped.store(true);
    const struct timespec pause = {0, 1000000};
    for (int round = 0; round < 1000 && counters.helper_renames_in_flight.load() != 0; ++round)
        ::nanosleep(&pause, nullptr);
    return counters.helper_renames_in_flight.load() == 0;
}

// The helper thread of one record: renames the batches it is given, one
// after another in the order they came, and reports nothing.
struct file_committer::helper {
    struct batch {
        std::vector<pending_file> files;
        share which;
        bool done = false;
    };

    explicit helper(commit_counters &counters) : counters(counters) {}

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stopping || !queued.empty(); });
            if (queued.empty()) return;
            batch *next = queued.front();
            queued.pop_front();
            lock.unlock();
            rename_on_helper(counters, next->files, next->which);
            lock.lock();
            next->done = true;
            done.notify_all();
        }
    }

    // Called with the mutex held.
    bool all_done() const {
        for (const std::unique_ptr<batch> &b : batches)
            if (!b->done) return false;
        return true;
    }

    commit_counters &counters;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable work;  // the helper: a batch came, or stop
    std::condition_variable done;  // the writer: a batch was renamed
    std::deque<std::unique_ptr<batch>> batches;  // handed over and not taken back, oldest first
    std::deque<batch *> queued;                  // of those, the ones not begun, oldest first
    bool stopping = false;
};

// Stops the helper once it has renamed every batch it was given.
void file_committer::helper_stopper::operator()(helper *h) const {
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        h->stopping = true;
    }
    h->work.notify_all();
    if (h->thread.joinable()) h->thread.join();
    delete h;
}

bool file_committer::start_helper() {
    if (helper_) return true;
    std::unique_ptr<helper, helper_stopper> started(new (std::nothrow) helper(counters_));
    if (!started) return false;
    helper *h = started.get();
    h->thread = kv::start_quiet_thread([h] { h->run(); });
    if (!h->thread.joinable()) return false;
    helper_ = std::move(started);
    return true;
}

void file_committer::end_helper() { helper_.reset(); }

// An interrupt handler runs on this thread, and a signal that comes during a
// rename is taken as the call returns: the hold keeps it until the file is
// counted, so the count and the tree agree.
void file_committer::rename_on_this_thread(std::vector<pending_file> &files, int which) {
    for (pending_file &file : files) {
        if (!in_share(file, static_cast<share>(which))) continue;
        kv::cleanup_hold hold;
        rename_file(counters_, file);
    }
}

// Both threads work on one batch, each on its own files of it.
void file_committer::rename_shared(std::vector<pending_file> &files) {
    helper &h = *helper_;
    auto shared = std::make_unique<helper::batch>();
    shared->files = std::move(files);
    shared->which = HELPER_SHARE;
    helper::batch *mine = shared.get();
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.batches.push_back(std::move(shared));
        h.queued.push_back(mine);
    }
    h.work.notify_one();
    rename_on_this_thread(mine->files, CALLER_SHARE);
}

void file_committer::commit_in_background(std::vector<pending_file> &&files) {
    if (files.empty()) return;
    if (!helper_allowed_ || !start_helper()) {
        commit_now(std::move(files));
        return;
    }
    auto handed = std::make_unique<helper::batch>();
    handed->files = std::move(files);
    handed->which = EVERY_FILE;
    {
        std::lock_guard<std::mutex> lock(helper_->mutex);
        helper_->queued.push_back(handed.get());
        helper_->batches.push_back(std::move(handed));
    }
    helper_->work.notify_one();
}

void file_committer::commit_now(std::vector<pending_file> &&files) {
    // Files handed over earlier go first: a later file with the same name wins.
    renamed_ = take_renamed(true);
    if (files.empty()) return;
    if (files.size() >= SHARED_COMMIT_MIN_FILES && helper_allowed_ && start_helper()) {
        rename_shared(files);
        return;
    }
    // No thread to spare, or too few files to share: this thread renames them all.
    rename_on_this_thread(files, EVERY_FILE);
    for (pending_file &file : files) renamed_.push_back(std::move(file));
}

std::vector<pending_file> file_committer::take_renamed(bool wait_for_all) {
    std::vector<pending_file> taken = std::move(renamed_);
    renamed_.clear();
    if (!helper_) return taken;
    {
        std::unique_lock<std::mutex> lock(helper_->mutex);
        if (wait_for_all) helper_->done.wait(lock, [&] { return helper_->all_done(); });
        while (!helper_->batches.empty() && helper_->batches.front()->done) {
            for (pending_file &file : helper_->batches.front()->files) taken.push_back(std::move(file));
            helper_->batches.pop_front();
        }
    }
    if (wait_for_all) end_helper();
    return taken;
}

bool file_committer::busy() const {
    if (!renamed_.empty()) return true;
    return helper_ != nullptr;
}

}  // namespace kv::extract
