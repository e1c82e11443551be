// Putting verified files in place: each waits, closed, under a temporary
// name beside its final one until the decoder vouches for its bytes; then a
// rename gives it its final name. The archive writer's alone.
//
// One mechanism serves both moments a commit comes: in the middle of a
// record (a checked unit ended: a bzip2 block, a Zstandard frame) and at its
// end. Batches are renamed in the order they were handed over, so of two
// files with one name the later wins; the outcomes go back to the writer,
// which reports them in archive order. When the record allows a helper
// thread, mid-record batches are renamed there while the writer goes on, and
// a large last batch is shared between the helper and the calling thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::extract {

// A file whose data is all written and closed, waiting under its temporary
// name until the decoder confirms the bytes it came in.
struct pending_file {
    std::string temp_path;
    std::string name;
    uint64_t size;     // bytes written
    uint32_t mode;
    int cleanup_slot;  // temp_path in the cleanup registry, removed on an interrupt
    std::array<unsigned char, 32> sha256;  // of the content as written, when it is hashed
    int commit_error = 0;  // the system's reason when the rename into place failed
};

// What an interrupt handler needs of the renames, shared by the writer's
// thread, its helper and the handler: lock-free, so async-signal-safe.
struct commit_counters {
    // Files and directories put in place; a rename is counted as it ends.
    std::atomic<uint64_t> members_installed{0};
    // Renames under way on the helper, and the handler's word that no more
    // may start.
    std::atomic<int> helper_renames_in_flight{0};
    std::atomic<bool> helper_renames_stopped{false};
};

// Async-signal-safe: no helper starts another rename after this; waits about
// a second at most for those under way. False when one is still running.
bool stop_helper_renames(commit_counters &counters);

class file_committer {
  public:
    explicit file_committer(commit_counters &counters) : counters_(counters) {}
    ~file_committer() { end_helper(); }
    file_committer(const file_committer &) = delete;
    file_committer &operator=(const file_committer &) = delete;

    // Whether this record may rename on a helper thread.
    void allow_helper(bool allowed) { helper_allowed_ = allowed; }

    // Verified files in the middle of a record: renamed on the helper while
    // the caller goes on, or at once on the calling thread when no helper
    // may or can run.
    void commit_in_background(std::vector<pending_file> &&files);

    // Verified files now (the record's end): everything handed over before
    // goes first; a large batch is shared with the helper.
    void commit_now(std::vector<pending_file> &&files);

    // The files renamed so far, in the order they were handed over, each
    // with its outcome; with wait_for_all, once every one is renamed, and
    // the helper ends.
    std::vector<pending_file> take_renamed(bool wait_for_all);

    // Whether a helper thread runs or files handed over are not taken back yet.
    bool busy() const;

  private:
    struct helper;
    struct helper_stopper {
        void operator()(helper *h) const;
    };

    bool start_helper();
    void end_helper();
    void rename_on_this_thread(std::vector<pending_file> &files, int half);
    void rename_shared(std::vector<pending_file> &files);

    commit_counters &counters_;
    bool helper_allowed_ = false;
    std::unique_ptr<helper, helper_stopper> helper_;
    std::vector<pending_file> renamed_;  // renamed on the calling thread, not taken back yet
};

}  // namespace kv::extract
