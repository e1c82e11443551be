// Sink for archive records: makes what the tar reader says an archive holds
// below the working directory, as the bridge delivers the stream. A header,
// an entry's data or its padding may be split anywhere across calls.
//
// What is refused (names that climb out, members that cannot be made after
// the ones before them) and where an archive ends is the reader's decision;
// the writer makes the rest. Directory links that already exist in the tree
// are followed: they are the user's own layout, and the archive cannot make
// links of its own.
//
// How a file is written: into a new temporary file beside its final name,
// which replaces the final name by rename only once all its data and its mode
// are in place and the decoder has confirmed the bytes it came in (see
// archive_sink_commit). Whatever was at the final name (an older file, a
// symbolic or hard link) stays untouched until that moment, and is replaced,
// never written through; when the bytes fail their check it stays for good.
//
// Directories are made writable and searchable by their owner while the
// archive fills them; a directory archived without owner write (0555) gets
// its mode once the archive's members are written, so that its files get in.
//
// The writer prints nothing: what it has to tell goes to its report
// function. Its state is defined here and nowhere else.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sodium/crypto_hash_sha256.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "extract/archive_writer.hpp"
#include "extract/commit_files.hpp"
#include "lib/alloc/alloc.hpp"
#include "lib/filename/mkdir.hpp"
#include "lib/io/fd_io.hpp"
#include "lib/signal/cleanup_registry.hpp"

namespace kv::extract {

namespace {

// A directory that is made writable while the archive fills it and gets its
// archived (or earlier) mode once the archive's members are written.
struct deferred_directory_mode {
    std::string name;
    uint32_t mode;
    size_t depth;  // components of the name: the deepest directories get their modes first
};

}  // namespace

// One writer: the archive being unpacked, and what it keeps from one archive
// record to the next. Buffers are allocated on first use and released with
// the writer.
struct archive_writer {
    archive_report_fn report = nullptr;  // where the reports go; none: they are dropped
    void *report_context = nullptr;
    archive_before_renames_fn before_renames = nullptr;  // told of each batch before its renames
    unsigned options = 0;                // archive_writer_option flags
    tar_reader archive_reader;
    tar_reader_events archive_events{};
    int archive_fd = -1;             // the current entry's temporary file
    kv::chk_ptr<char> entry_buffer;  // data for archive_fd not written yet
    size_t entry_fill = 0;           // bytes in entry_buffer
    std::string entry_temp_path;     // where archive_fd is, until it is renamed into place
    int entry_cleanup_slot = -1;     // entry_temp_path in the cleanup registry
    std::string known_parent;        // a directory this archive made or found, for the next file's parent
    bool known_parent_new = false;   // known_parent did not exist before this archive made it
    std::vector<pending_file> pending_files;  // complete files not yet confirmed by the decoder, in archive order
    commit_counters counters;        // over all archive records; read by an interrupt handler
    file_committer committer{counters};
    std::vector<deferred_directory_mode> directory_modes;  // applied deepest first when the archive ends
    // Directories this archive made as the parents of its members and no
    // member has named yet, by normalised path: the first member that names
    // one gives it its mode.
    std::unordered_set<std::string> unnamed_directories;
    uint32_t archive_umask = 0;      // the process's umask, read when the archive begins
    bool archive_stopped = false;    // the rest of this archive record is ignored
    crypto_hash_sha256_state entry_hash{};  // of the current entry's data, as written
    uint64_t entry_size = 0;                // bytes of the current entry written
    int archive_failed = 0;      // an entry of this record could not be installed as archived
    int archive_number = 0;      // archive records begun on this writer, for reports
};

static_assert(sizeof(pending_file::sha256) == crypto_hash_sha256_BYTES);

namespace {

bool hashing(const archive_writer &state) { return state.options & ARCHIVE_WRITER_HASH_CONTENTS; }
bool stops_when_storage_exhausted(const archive_writer &state) {
    return state.options & ARCHIVE_WRITER_STOP_WHEN_STORAGE_EXHAUSTED;
}

constexpr uint32_t SEARCH_BITS = 0111;
constexpr uint32_t OWNER_WRITE = 0200;
// Temporary files start with a dot, so listings of a half-done tree skip
// them; the letters after the prefix differ for every file.
constexpr std::string_view TEMP_FILE_PREFIX = ".kvinstall-";
constexpr size_t TEMP_NAME_LETTERS = 6;
constexpr int TEMP_NAME_ATTEMPTS = 100;

// Only one entry file is open at a time, so one buffer serves them all. It is
// larger than the decoders' output steps, so that entry data reaches the file
// system in a few large writes rather than one write per step; data larger
// than the buffer goes straight to the file.
constexpr size_t ENTRY_FILE_BUFFER_SIZE = 64 * 1024;

void report(archive_writer &state, archive_report_kind kind, const char *name, const char *reason = nullptr,
            uint32_t mode = 0) {
    if (!state.report) return;
    archive_report line{kind, name, 0, mode, state.archive_number, reason, nullptr, false};
    state.report(state.report_context, line);
}

// A file took its final name (and was counted as it did): it is told to
// whoever keeps account of it.
void report_file_installed(archive_writer &state, const pending_file &file) {
    if (!state.report) return;
    archive_report line{ARCHIVE_REPORT_FILE_INSTALLED, file.name.c_str(), file.size, file.mode,
                        state.archive_number, nullptr, hashing(state) ? file.sha256.data() : nullptr, false};
    state.report(state.report_context, line);
}

// A directory member is in place: made now, or there before.
void report_directory_made(archive_writer &state, const tar_member &member, bool existed) {
    ++state.counters.members_installed;
    if (!state.report) return;
    archive_report line{ARCHIVE_REPORT_DIRECTORY_MADE, member.name, 0, member.mode, state.archive_number,
                        nullptr, nullptr, existed};
    state.report(state.report_context, line);
}

uint32_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// A failure of one member: reported, and the record is not whole.
void fail(archive_writer &state, archive_report_kind kind, const char *name, uint32_t mode = 0) {
    report(state, kind, name, nullptr, mode);
    state.archive_failed = 1;
}

// A member that could not be made or written, for the system's reason
// `error`. When the storage can take nothing more and the caller asked for
// it, the archive stops here: one report instead of one per member left.
void fail_for(archive_writer &state, archive_report_kind kind, const char *name, int error) {
    state.archive_failed = 1;
    if (state.report) {
        archive_report line{kind, name, 0, 0, state.archive_number, nullptr};
        line.error = error;
        state.report(state.report_context, line);
    }
    if (stops_when_storage_exhausted(state) && storage_exhausted(error) && !state.archive_stopped) {
        state.archive_stopped = true;
        if (state.report) {
            archive_report line{ARCHIVE_REPORT_STOPPED, name, 0, 0, state.archive_number, nullptr};
            line.error = error;
            state.report(state.report_context, line);
        }
    }
}

const char *entry_name(const archive_writer &state) { return state.archive_reader.member.name; }

// Missing parents of a file get the file's mode with the search bits and
// owner write added, so that a read-only file does not make its directory
// read-only for the files that follow it.
//
// Archives list a directory's files one after another, so the parent is
// usually the one the previous file had: that one is known to exist and is
// not made again. The memory lasts for one archive record only, because a
// setup script may change the tree between records.
// Makes a directory and its missing ancestors, as make_directory_tree does,
// and notes the ones it made that no member has named: a member that names
// one later still gives it its mode, as archives need not list a directory
// before what it holds. `named`: a member names the directory itself.
// 0, or -1 with errno set.
int make_directories(archive_writer &state, const char *directory, uint32_t mode, bool named) {
    std::string missing = tar_normalised_name(directory);
    std::vector<std::string> made;  // deepest first
    struct stat existing {};
    bool found = missing.empty();
    while (!found) {
        if (::stat(missing.c_str(), &existing) == 0) {
            found = true;
            break;
        }
        made.push_back(missing);
        const size_t slash = missing.rfind('/');
        if (slash == std::string::npos) break;
        missing.resize(slash);
    }
    // There already (or the working directory itself): nothing to make.
    if (made.empty() && (missing.empty() || S_ISDIR(existing.st_mode))) return 0;
    if (kv::make_directory_tree(directory, static_cast<int>(mode)) != 0) return -1;
    for (size_t i = named ? 1 : 0; i < made.size(); ++i) state.unnamed_directories.insert(std::move(made[i]));
    return 0;
}

// Returns 0, or the system's reason when the parent could not be made.
int create_parent_directories(archive_writer &state, std::string_view name, uint32_t mode) {
    const size_t last_slash = name.rfind('/');
    if (last_slash == std::string_view::npos) return 0;
    const std::string_view parent = name.substr(0, last_slash);
    if (!state.known_parent.empty() && parent == state.known_parent) return 0;
    state.known_parent.assign(parent);
    state.known_parent_new = false;
    errno = 0;
    if (make_directories(state, state.known_parent.c_str(), mode | SEARCH_BITS | OWNER_WRITE, false) != 0) {
        state.known_parent.clear();
        return errno ? errno : EIO;
    }
    return 0;
}

// Letters for temporary names, from a generator seeded once from the
// system's random source (splitmix64). Unlike mkstemp, which asks the system
// for randomness for every name and makes every file 0600, this costs no
// system call per file; what keeps a name that exists already (another
// program's file, a planted link) from being used is the exclusive create.
void fill_temp_letters(char *letters) {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static uint64_t sequence = [] {
        uint64_t seed = 0;
        if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
            seed = (static_cast<uint64_t>(::getpid()) << 32) ^ reinterpret_cast<uintptr_t>(&seed);
        return seed;
    }();
    uint64_t bits = (sequence += 0x9e3779b97f4a7c15ULL);
    bits = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9ULL;
    bits = (bits ^ (bits >> 27)) * 0x94d049bb133111ebULL;
    bits ^= bits >> 31;
    for (size_t i = 0; i < TEMP_NAME_LETTERS; ++i, bits /= sizeof ALPHABET - 1)
        letters[i] = ALPHABET[bits % (sizeof ALPHABET - 1)];
}

// The temporaries carry the pid of the installer writing them, so that a
// rerun can tell the ones a killed run left from those of a running one.
const std::string &own_pid_text() {
    static const std::string text = std::to_string(::getpid());
    return text;
}

// A new temporary file beside `name`, at state.entry_temp_path, with the
// permission bits of `mode` (less the umask), registered for removal on an
// interrupt in the same breath, so that no signal can leave it behind
// unregistered. Returns its descriptor, or -1 with errno set.
int make_entry_temp_file(archive_writer &state, const char *name, uint32_t mode) {
    const char *last_slash = std::strrchr(name, '/');
    state.entry_temp_path.assign(name, last_slash ? static_cast<size_t>(last_slash - name + 1) : 0);
    state.entry_temp_path += TEMP_FILE_PREFIX;
    state.entry_temp_path += own_pid_text();
    state.entry_temp_path += '-';
    const size_t letters_at = state.entry_temp_path.size();
    state.entry_temp_path.append(TEMP_NAME_LETTERS, 'X');
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        fill_temp_letters(state.entry_temp_path.data() + letters_at);
        kv::cleanup_hold hold;
        const int fd = ::open(state.entry_temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              static_cast<mode_t>(mode & 0777));
        const int error = errno;
        if (fd >= 0) {
            state.entry_cleanup_slot = kv::cleanup_register(state.entry_temp_path.c_str(), kv::CLEANUP_FILE);
            return fd;
        }
        errno = error;
        if (error != EEXIST) return -1;
    }
    return -1;
}

// Removes the open entry's temporary file.
void remove_entry_temp_file(archive_writer &state) {
    ::unlink(state.entry_temp_path.c_str());
    kv::cleanup_unregister(state.entry_cleanup_slot);
    state.entry_cleanup_slot = kv::CLEANUP_NO_SLOT;
}

// The one place where an entry's file is opened: a new file with an
// unpredictable name, created exclusively in the final name's directory. On
// failure the entry is reported and its data will be dropped; a parent that
// could not be made (parent_error) is the reason then, not its absence.
void open_entry(archive_writer &state, const char *name, uint32_t mode, int parent_error) {
    // In a directory this archive has just made, only its own members can be
    // in the way, and those the reader refuses: the look is saved (it is a
    // third of the system calls of a small file).
    const char *last_slash = std::strrchr(name, '/');
    const bool parent_is_new = last_slash && state.known_parent_new &&
                               std::string_view(name, static_cast<size_t>(last_slash - name)) == state.known_parent;
    struct stat existing {};
    if (!parent_is_new && ::lstat(name, &existing) == 0 && S_ISDIR(existing.st_mode)) {
        // A directory is never replaced by a file.
        fail(state, ARCHIVE_REPORT_FILE_FAILED, name);
        return;
    }
    int fd = make_entry_temp_file(state, name, mode);
    if (fd < 0 && errno == ENOENT && !state.known_parent.empty()) {
        // The parent was removed after an earlier file was made in it: it is
        // made again, as it would have been without the memory.
        state.known_parent.clear();
        parent_error = create_parent_directories(state, name, mode);
        fd = make_entry_temp_file(state, name, mode);
    }
    if (fd < 0) {
        fail_for(state, ARCHIVE_REPORT_FILE_FAILED, name, errno == ENOENT && parent_error ? parent_error : errno);
        return;
    }
    // The file has its archived mode exactly, whatever the umask: a chmod is
    // needed only when the umask took bits away or the mode has more than
    // permission bits.
    if ((mode & 07777) != (mode & 0777 & ~state.archive_umask) && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        fail(state, ARCHIVE_REPORT_CHMOD_FAILED, name, mode);
        ::close(fd);
        remove_entry_temp_file(state);
        return;
    }
    state.archive_fd = fd;
    state.entry_fill = 0;
    if (hashing(state)) crypto_hash_sha256_init(&state.entry_hash);
    state.entry_size = 0;
    if (!state.entry_buffer) state.entry_buffer.reset(static_cast<char *>(kv::chk_alloc(ENTRY_FILE_BUFFER_SIZE)));
}

// Writes out what the entry's buffer holds; false, with errno set, when the
// file did not take all of it.
bool flush_entry_buffer(archive_writer &state) {
    const size_t fill = state.entry_fill;
    state.entry_fill = 0;
    errno = 0;
    if (kv::write_fully(state.archive_fd, state.entry_buffer.get(), fill) == fill) return true;
    if (errno == 0) errno = EIO;
    return false;
}

// The one place where an entry's file is closed. `whole` says that all of
// its data arrived; a file that did not get it has already been reported. A
// whole file waits for the decoder's word (archive_sink_commit); any other is
// removed, and what was at the final name stays as it was.
void end_entry(archive_writer &state, bool whole) {
    if (state.archive_fd < 0) return;
    int error = 0;
    if (whole && !flush_entry_buffer(state)) error = errno;
    state.entry_fill = 0;
    // Some file systems tell of a failed write only when the file is closed.
    if (::close(state.archive_fd) != 0 && error == 0) error = errno;
    state.archive_fd = -1;
    if (whole && error != 0) {
        fail_for(state, ARCHIVE_REPORT_WRITE_FAILED, entry_name(state), error);
        whole = false;
    }
    if (!whole) {
        remove_entry_temp_file(state);
        return;
    }
    const tar_member &member = state.archive_reader.member;
    pending_file file{state.entry_temp_path, member.name, state.entry_size, member.mode, state.entry_cleanup_slot, {}};
    // The content as installed is the content written: its hash is taken on
    // the way, so the file is never read back.
    if (hashing(state)) crypto_hash_sha256_final(&state.entry_hash, file.sha256.data());
    state.pending_files.push_back(std::move(file));
    state.entry_cleanup_slot = kv::CLEANUP_NO_SLOT;
}

// Stores or writes one piece of the entry's data; false, with errno set,
// when the file did not take it.
bool put_entry_data(archive_writer &state, const char *bytes, size_t count) {
    char *buffer = state.entry_buffer.get();
    if (buffer && state.entry_fill + count <= ENTRY_FILE_BUFFER_SIZE) {
        std::memcpy(buffer + state.entry_fill, bytes, count);
        state.entry_fill += count;
        return true;
    }
    if (state.entry_fill > 0 && !flush_entry_buffer(state)) return false;
    if (buffer && count < ENTRY_FILE_BUFFER_SIZE) {
        std::memcpy(buffer, bytes, count);
        state.entry_fill = count;
        return true;
    }
    errno = 0;
    if (kv::write_fully(state.archive_fd, bytes, count) == count) return true;
    if (errno == 0) errno = EIO;
    return false;
}

void write_entry_data(archive_writer &state, const char *bytes, size_t count) {
    if (state.archive_fd < 0) return;
    if (!put_entry_data(state, bytes, count)) {
        // The rest of this entry is dropped; the next entry starts afresh.
        const int error = errno;
        end_entry(state, false);
        fail_for(state, ARCHIVE_REPORT_WRITE_FAILED, entry_name(state), error);
        return;
    }
    if (hashing(state))
        crypto_hash_sha256_update(&state.entry_hash, reinterpret_cast<const unsigned char *>(bytes), count);
    state.entry_size += count;
}

// A directory member in place is the parent the next files most likely have.
void remember_directory(archive_writer &state, const char *name, bool made_now) {
    std::string_view directory(name);
    while (directory.size() > 1 && directory.back() == '/') directory.remove_suffix(1);
    state.known_parent.assign(directory);
    state.known_parent_new = made_now;
}

constexpr uint32_t OWNER_ALL = 0700;

void defer_directory_mode(archive_writer &state, const char *name, uint32_t mode) {
    const std::string path = tar_normalised_name(name);
    const size_t depth = path.empty() ? 0 : static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1;
    state.directory_modes.push_back({name, mode, depth});
}

// A directory member. Its owner may write into it and search it until the
// archive ends, whatever its archived mode, so that its files get in.
void make_directory_member(archive_writer &state, const tar_member &member) {
    // The mode mkdir would have given it.
    const uint32_t final_mode = (member.mode | SEARCH_BITS) & ~state.archive_umask & 07777;
    struct stat existing {};
    if (::stat(member.name, &existing) == 0 && S_ISDIR(existing.st_mode)) {
        if (state.unnamed_directories.erase(tar_normalised_name(member.name)) > 0) {
            // Made for members that came before it: it is this member's,
            // with this member's mode.
            if ((member.mode & OWNER_ALL) != OWNER_ALL)
                defer_directory_mode(state, member.name, final_mode);
            else if ((existing.st_mode & 07777) != final_mode && ::chmod(member.name, static_cast<mode_t>(final_mode)) != 0)
                fail(state, ARCHIVE_REPORT_CHMOD_FAILED, member.name, final_mode);
            remember_directory(state, member.name, true);
            report_directory_made(state, member, false);
            return;
        }
        // An existing directory keeps its mode; one closed to its owner (an
        // earlier install of a read-only directory) is opened for the
        // archive and closed again afterwards.
        const uint32_t old_mode = existing.st_mode & 07777;
        if ((old_mode & (OWNER_WRITE | 0100)) != (OWNER_WRITE | 0100) &&
            ::chmod(member.name, static_cast<mode_t>(old_mode | OWNER_ALL)) == 0)
            defer_directory_mode(state, member.name, old_mode);
        remember_directory(state, member.name, false);
        report_directory_made(state, member, true);
        return;
    }
    if (make_directories(state, member.name, member.mode | OWNER_ALL, true) < 0) {
        fail_for(state, ARCHIVE_REPORT_DIRECTORY_FAILED, member.name, errno);
        return;
    }
    remember_directory(state, member.name, true);
    if ((member.mode & OWNER_ALL) != OWNER_ALL) defer_directory_mode(state, member.name, final_mode);
    report_directory_made(state, member, false);
}

// Directories get their deferred modes deepest first, whatever order the
// archive listed them in, so that a directory closed to its owner does not
// stop the change of one below it. A directory is deferred once at most (the
// first member that names it decides), so among those of one depth the
// order does not matter; they keep the archive's.
void apply_directory_modes(archive_writer &state) {
    std::stable_sort(state.directory_modes.begin(), state.directory_modes.end(),
                     [](const deferred_directory_mode &a, const deferred_directory_mode &b) { return a.depth > b.depth; });
    for (const deferred_directory_mode &directory : state.directory_modes)
        if (::chmod(directory.name.c_str(), static_cast<mode_t>(directory.mode)) != 0)
            fail(state, ARCHIVE_REPORT_CHMOD_FAILED, directory.name.c_str(), directory.mode);
    state.directory_modes.clear();
}

// ---- What the reader finds --------------------------------------------

archive_writer &state_of(void *context) { return *static_cast<archive_writer *>(context); }

// A name that leads outside is refused in a line of its own. A member that
// the archive's own earlier members keep from being made is a file or
// directory that cannot be created, and is told as one; the reader's reason
// goes with it, apart from the line.
void report_refusal(archive_writer &state, const tar_member &member) {
    const char *reason = tar_refusal_text(member.refusal);
    // Names refused for safety say so; members the archive's own earlier
    // members keep from being made are creations that failed.
    if (member.refusal == TAR_REFUSAL_OUTSIDE || member.refusal == TAR_REFUSAL_RESERVED)
        report(state, ARCHIVE_REPORT_REFUSED, member.name, reason);
    else
        report(state, member.is_directory ? ARCHIVE_REPORT_DIRECTORY_FAILED : ARCHIVE_REPORT_FILE_FAILED, member.name,
               reason);
    state.archive_failed = 1;
}

void on_member(void *context, const tar_member &member) {
    archive_writer &state = state_of(context);
    if (state.archive_stopped) return;
    if (state.report) {
        archive_report line{ARCHIVE_REPORT_EXTRACTING, member.name, member.size, 0, state.archive_number, nullptr,
                            nullptr, false};
        line.is_directory = member.is_directory;
        state.report(state.report_context, line);
    }
    switch (member.verdict) {
    case TAR_MEMBER_ENDS_ARCHIVE: return;
    case TAR_MEMBER_REFUSED: report_refusal(state, member); return;
    case TAR_MEMBER_MAKE: break;
    }
    if (member.is_directory) {
        make_directory_member(state, member);
        return;
    }
    const int parent_error = create_parent_directories(state, member.name, member.mode);
    open_entry(state, member.name, member.mode, parent_error);
}

void on_data(void *context, const char *bytes, size_t count) { write_entry_data(state_of(context), bytes, count); }

void on_member_end(void *context, const tar_member &) { end_entry(state_of(context), true); }

void on_end(void *context) {
    if (!state_of(context).archive_stopped) report(state_of(context), ARCHIVE_REPORT_END, nullptr);
}

void on_damage(void *context, tar_damage damage, const char *) {
    archive_writer &state = state_of(context);
    if (state.archive_stopped) return;
    switch (damage) {
    case TAR_DAMAGE_BAD_CHECKSUM:
        report(state, ARCHIVE_REPORT_DAMAGED, nullptr, "a header's checksum does not match");
        state.archive_failed = 1;
        break;
    case TAR_DAMAGE_BAD_SIZE:
        report(state, ARCHIVE_REPORT_DAMAGED, nullptr, "a header's size is not a number");
        state.archive_failed = 1;
        break;
    case TAR_DAMAGE_CUT_IN_DATA:
        // A member that was refused or could not be created was reported
        // already; only a file being written lost something here.
        if (state.archive_fd >= 0) {
            fail(state, ARCHIVE_REPORT_INCOMPLETE_FILE, entry_name(state));
            end_entry(state, false);
        }
        break;
    case TAR_DAMAGE_CUT_IN_HEADER: fail(state, ARCHIVE_REPORT_CUT_IN_HEADER, nullptr); break;
    // Every member arrived whole: nothing of the archive is missing.
    case TAR_DAMAGE_CUT_IN_PADDING:
    case TAR_DAMAGE_NO_END:
    case TAR_DAMAGE_NONE: break;
    }
}

}  // namespace

void archive_sink_begin(archive_writer &state) {
    state.archive_events = {&state, on_member, on_data, on_member_end, on_end, on_damage};
    tar_reader_begin(state.archive_reader, state.archive_events);
    state.archive_failed = 0;
    state.archive_stopped = false;
    state.known_parent.clear();
    state.known_parent_new = false;
    state.unnamed_directories.clear();
    state.archive_umask = current_umask();
    ++state.archive_number;
}

namespace {

// Files that went through their renames: the failed ones are removed and
// reported, the others told as installed, in archive order; none of them is
// left for an interrupt to remove.
void report_renamed_files(archive_writer &state, std::vector<pending_file> files) {
    for (const pending_file &file : files) {
        const bool renamed = file.commit_error == 0;
        const int error = file.commit_error;
        if (!renamed) ::unlink(file.temp_path.c_str());
        kv::cleanup_unregister(file.cleanup_slot);
        if (!renamed) {
            // Stopping here would leave the rest waiting: every verified
            // file is tried.
            const unsigned options = state.options;
            state.options &= ~static_cast<unsigned>(ARCHIVE_WRITER_STOP_WHEN_STORAGE_EXHAUSTED);
            fail_for(state, ARCHIVE_REPORT_FILE_FAILED, file.name.c_str(), error);
            state.options = options;
            continue;
        }
        report_file_installed(state, file);
    }
}

std::vector<pending_file> take_pending_files(archive_writer &state) {
    std::vector<pending_file> files = std::move(state.pending_files);
    state.pending_files = {};
    return files;
}

// Tells the waiting files to whoever keeps account of them before they take
// their names; a batch that could not be told is not put in place.
bool announce_renames(archive_writer &state) {
    if (!state.before_renames || state.pending_files.empty()) return true;
    std::vector<archive_report> files;
    files.reserve(state.pending_files.size());
    for (const pending_file &file : state.pending_files) {
        archive_report told{ARCHIVE_REPORT_FILE_INSTALLED, file.name.c_str(), file.size, file.mode,
                            state.archive_number, nullptr};
        if (hashing(state)) told.sha256 = file.sha256.data();
        files.push_back(told);
    }
    const int error = state.before_renames(state.report_context, files.data(), files.size());
    if (error == 0) return true;
    std::vector<pending_file> refused = take_pending_files(state);
    for (pending_file &file : refused) file.commit_error = error;
    report_renamed_files(state, std::move(refused));
    return false;
}

}  // namespace

void archive_sink_commit(archive_writer &state) {
    if (state.pending_files.empty()) return;
    if (!announce_renames(state)) return;
    state.committer.commit_in_background(take_pending_files(state));
    report_renamed_files(state, state.committer.take_renamed(false));
}

void archive_sink_discard(archive_writer &state) {
    // What was handed over passed its check: it goes in place first.
    report_renamed_files(state, state.committer.take_renamed(true));
    for (const pending_file &file : state.pending_files) {
        ::unlink(file.temp_path.c_str());
        kv::cleanup_unregister(file.cleanup_slot);
        fail(state, ARCHIVE_REPORT_NOT_INSTALLED, file.name.c_str());
    }
    state.pending_files.clear();
}

int archive_sink_finish(archive_writer &state, bool stream_verified) {
    // A file still open lost the rest of its data.
    if (state.archive_events.context == &state) tar_reader_finish(state.archive_reader);
    end_entry(state, false);
    // The last files are renamed at once, shared between this thread and a
    // helper when there are many; the directories' modes wait for them all.
    if (stream_verified && announce_renames(state)) state.committer.commit_now(take_pending_files(state));
    report_renamed_files(state, state.committer.take_renamed(true));
    if (!stream_verified) archive_sink_discard(state);
    apply_directory_modes(state);
    return state.archive_failed ? -1 : 0;
}

int32_t archive_sink_write(archive_writer &state, const char *bytes, int32_t count) {
    // A stopped archive still goes through the decoder to its end, so that
    // the files written before the stop are verified and put in place.
    if (count > 0 && state.archive_events.context == &state && !state.archive_stopped) {
        tar_reader_feed(state.archive_reader, bytes, static_cast<size_t>(count));
    }
    return 0;
}

archive_writer *archive_writer_create() { return new (std::nothrow) archive_writer; }

void archive_writer_destroy(archive_writer *writer) { delete writer; }

void archive_writer_set_option(archive_writer &writer, archive_writer_option option, bool on) {
    writer.options = on ? writer.options | option : writer.options & ~static_cast<unsigned>(option);
    writer.committer.allow_helper(writer.options & ARCHIVE_WRITER_COMMIT_ON_HELPER_THREAD);
}

bool archive_writer_has_option(const archive_writer &writer, archive_writer_option option) {
    return writer.options & option;
}

void archive_writer_set_report(archive_writer &writer, archive_report_fn report, void *context) {
    writer.report = report;
    writer.report_context = context;
}

void archive_writer_set_before_renames(archive_writer &writer, archive_before_renames_fn before_renames) {
    writer.before_renames = before_renames;
}

pid_t archive_temp_owner(std::string_view name) {
    if (name.substr(0, TEMP_FILE_PREFIX.size()) != TEMP_FILE_PREFIX) return 0;
    name.remove_prefix(TEMP_FILE_PREFIX.size());
    pid_t pid = 0;
    const char *end = name.data() + name.size();
    auto [dash, error] = std::from_chars(name.data(), end, pid);
    if (error != std::errc() || pid <= 0 || dash == end || *dash != '-') return 0;
    return static_cast<size_t>(end - dash - 1) == TEMP_NAME_LETTERS ? pid : 0;
}

uint64_t archive_writer_members_installed(const archive_writer &writer) {
    return writer.counters.members_installed.load();
}

bool archive_writer_stop_helper_renames(archive_writer &writer) { return stop_helper_renames(writer.counters); }

const tar_reader &archive_writer_reader(const archive_writer &writer) { return writer.archive_reader; }

bool archive_writer_busy(const archive_writer &writer) {
    return writer.archive_fd >= 0 || !writer.pending_files.empty() || writer.committer.busy();
}

}  // namespace kv::extract
