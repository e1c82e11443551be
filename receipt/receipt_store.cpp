/*
 * Keeps a package's receipt, journal and undo script in the receipt directory, reached from the
 * caller's descriptor of the install directory. The loading functions share read_receipt_dir_file,
 * which has the directory and then the file checked and opened before a byte is read; parsing and
 * the comparison of names follow. Receipts and new journals are built whole in memory and handed
 * to replace_file_beneath. A journal must be started before lines can be appended to it, and is
 * removed when the run is complete. The presence tests make no trust check.
 */
#include "receipt/receipt_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "receipt/tree_beneath.hpp"
#include "lib/io/fd_io.hpp"
#include "lib/string/terminal_text.hpp"

namespace kv::receipt {

// Passed to mkdirat, so the umask can still take bits away; a directory that already exists keeps
// the mode it has.
constexpr int RECEIPT_DIR_MODE = 0755;
// replace_file_beneath sets this with fchmod, so the umask does not change it.
constexpr int RECEIPT_MODE = 0644;

int open_install_dir(const char *dir) { return ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

std::string receipt_dir_path(const std::string &file_name) { return std::string(RECEIPT_DIR) + "/" + file_name; }

std::string shown(const std::string &text) { return kv::escape_control_characters(text); }

namespace {

// Closes its descriptor on every way out of a scope; -1 means there is nothing to close. A copy
// would close the same descriptor twice.
struct fd_closer {
    int fd = -1;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// Replaces what content held. A false return can leave the part read before the error in it.
bool read_whole(int fd, std::string *content) {
    content->clear();
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        content->append(buffer, static_cast<size_t>(got));
    }
}

// Checks the receipt directory and one file of it, and reads the file
// through the descriptor checked.
trust_verdict read_receipt_dir_file(int dir_fd, const std::string &dir, const std::string &file_name,
                                    std::string *content, std::string *problem, bool *unreadable) {
    *unreadable = false;
    // For the root directory the prefix is empty, so that messages say /.kvinstall and not
    // //.kvinstall.
    const std::string shown_dir = dir == "/" ? std::string() : dir;
    fd_closer receipt_dir;
    trust_verdict verdict = open_trusted_entry(dir_fd, RECEIPT_DIR, true, shown_dir + "/" + RECEIPT_DIR,
                                               &receipt_dir.fd, problem);
    if (verdict != TRUSTED) return verdict;
    fd_closer file;
    // Opened relative to the directory descriptor just checked, not by path from DIR again: if the
    // directory is renamed or replaced in between, the file still comes from the one that passed.
    verdict = open_trusted_entry(receipt_dir.fd, file_name.c_str(), false,
                                 shown_dir + "/" + receipt_dir_path(file_name), &file.fd, problem);
    // The verdict stays TRUSTED when the read fails, so a caller has to test unreadable as well
    // before it uses the content.
    if (verdict == TRUSTED && !read_whole(file.fd, content)) *unreadable = true;
    return verdict;
}

}  // namespace

receipt_load load_receipt(int dir_fd, const std::string &dir, const std::string &name, contents *r,
                          std::string *problem) {
    std::string text;
    bool unreadable = false;
    switch (read_receipt_dir_file(dir_fd, dir, receipt_file_name(name), &text, problem, &unreadable)) {
    case ABSENT: return RECEIPT_ABSENT;
    case UNTRUSTED: return RECEIPT_UNTRUSTED;
    case TRUSTED: break;
    }
    if (unreadable) {
        *problem = "it cannot be read as a plain file";
        return RECEIPT_BAD;
    }
    if (!parse_receipt(text, r, problem)) return RECEIPT_BAD;
    // A receipt copied or renamed to another package's file name still has a valid checksum; this
    // comparison is what refuses it.
    if (r->name != name) {
        *problem = "it names another package";
        return RECEIPT_BAD;
    }
    return RECEIPT_LOADED;
}

std::vector<contents> other_receipts(int dir_fd, const std::string &dir, const std::string &name) {
    std::vector<contents> others;
    const int listed_fd = ::openat(dir_fd, RECEIPT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (listed_fd < 0) return others;
    // On success the listing owns listed_fd and closedir closes it; on failure it has to be closed
    // here.
    DIR *listing = ::fdopendir(listed_fd);
    if (!listing) {
        ::close(listed_fd);
        return others;
    }
    // An empty name gives the bare suffix, .receipt, of 8 characters: foo.receipt has 11, which
    // leaves the first 3 as the name. A file called just .receipt is skipped, as it would leave no
    // name.
    const std::string suffix = receipt_file_name("");
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(listing)) {
        const std::string file = entry->d_name;
        if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string other = file.substr(0, file.size() - suffix.size());
        if (other != name && package_name_valid(other)) names.push_back(other);
    }
    ::closedir(listing);
    for (const std::string &other : names) {
        contents r;
        std::string problem;
        if (load_receipt(dir_fd, dir, other, &r, &problem) == RECEIPT_LOADED) others.push_back(std::move(r));
    }
    return others;
}

bool receipt_present(int dir_fd, const std::string &name) {
    const path_state state = look_beneath(dir_fd, receipt_dir_path(receipt_file_name(name)));
    if (state != PATH_MISSING) return true;
    // When .kvinstall is itself a link, the walk to the receipt stops there and look_beneath
    // reports the receipt as missing. Looking at the directory's own name keeps such a tree from
    // passing for one without a receipt.
    const path_state receipt_dir = look_beneath(dir_fd, RECEIPT_DIR);
    return receipt_dir == PATH_LINK || receipt_dir == PATH_OTHER;
}

trust_verdict read_undo_script(int dir_fd, const std::string &dir, const std::string &name, std::string *script,
                               std::string *problem) {
    bool unreadable = false;
    const trust_verdict verdict =
        read_receipt_dir_file(dir_fd, dir, undo_script_file_name(name), script, problem, &unreadable);
    // trust_verdict has no value for a failed read, so it becomes UNTRUSTED; script may then hold
    // a part of the file.
    if (verdict == TRUSTED && unreadable) {
        *problem = shown(dir) + "/" + receipt_dir_path(undo_script_file_name(name)) + ": it cannot be read";
        return UNTRUSTED;
    }
    return verdict;
}

int store_receipt(int dir_fd, const contents &r) {
    // EEXIST says only that the name is taken. Whether it is a directory that can be used shows
    // when replace_file_beneath walks through it.
    if (::mkdirat(dir_fd, RECEIPT_DIR, RECEIPT_DIR_MODE) != 0 && errno != EEXIST) return errno;
    const std::string text = receipt_text(r);
    return replace_file_beneath(dir_fd, receipt_dir_path(receipt_file_name(r.name)), text.data(), text.size(),
                                RECEIPT_MODE);
}

receipt_load load_journal(int dir_fd, const std::string &dir, const std::string &name, journal *j,
                          std::string *problem) {
    std::string text;
    bool unreadable = false;
    switch (read_receipt_dir_file(dir_fd, dir, journal_file_name(name), &text, problem, &unreadable)) {
    case ABSENT: return RECEIPT_ABSENT;
    case UNTRUSTED: return RECEIPT_UNTRUSTED;
    case TRUSTED: break;
    }
    std::string why;
    if (unreadable) why = "it cannot be read as a plain file";
    else if (!parse_journal(text, j, &why)) {
    } else if (j->name != name) why = "it names another package";
    // An empty why stands for success, so parse_journal has to give a reason whenever it returns
    // false.
    if (why.empty()) return RECEIPT_LOADED;
    *problem = "the journal " + shown(dir) + "/" + receipt_dir_path(journal_file_name(name)) + " cannot be used: " + why;
    return RECEIPT_BAD;
}

bool journal_present(int dir_fd, const std::string &name) {
    return look_beneath(dir_fd, receipt_dir_path(journal_file_name(name))) != PATH_MISSING;
}

int start_journal(int dir_fd, const journal &j) {
    if (::mkdirat(dir_fd, RECEIPT_DIR, RECEIPT_DIR_MODE) != 0 && errno != EEXIST) return errno;
    const std::string text = journal_text(j);
    return replace_file_beneath(dir_fd, receipt_dir_path(journal_file_name(j.name)), text.data(), text.size(),
                                RECEIPT_MODE);
}

int append_journal(int dir_fd, const std::string &name, const std::string &lines) {
    fd_closer receipt_dir{::openat(dir_fd, RECEIPT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (receipt_dir.fd < 0) return errno;
    // Without O_CREAT a journal that was not started gives ENOENT, instead of a new file that
    // lacks its opening lines.
    fd_closer file{::openat(receipt_dir.fd, journal_file_name(name).c_str(),
                            O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) return errno;
    // A short write may leave errno at 0, which would be returned as success; EIO takes its place.
    if (kv::write_fully(file.fd, lines.data(), lines.size()) != lines.size()) return errno ? errno : EIO;
    return 0;
}

int remove_journal(int dir_fd, const std::string &name) {
    const int error = remove_file_beneath(dir_fd, receipt_dir_path(journal_file_name(name)));
    // ENOENT also covers a missing receipt directory, and lets the call be repeated.
    return error == ENOENT ? 0 : error;
}

void remove_stale_receipt_temporaries(int dir_fd, const std::string &name) {
    const int listed_fd = ::openat(dir_fd, RECEIPT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (listed_fd < 0) return;
    DIR *listing = ::fdopendir(listed_fd);
    if (!listing) {
        ::close(listed_fd);
        return;
    }
    const std::string leaves[] = {receipt_file_name(name), journal_file_name(name), undo_script_file_name(name),
                                  uninstaller_file_name(name)};
    while (const dirent *entry = ::readdir(listing)) {
        const std::string_view found = entry->d_name;
        for (const std::string &leaf : leaves) {
            // Has to match the name replace_file_beneath makes, such as .foo.receipt.tmp-1234 for
            // the receipt of foo written by process 1234.
            const std::string prefix = "." + leaf + ".tmp-";
            if (found.size() <= prefix.size() || found.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string digits(found.substr(prefix.size()));
            if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 10) continue;
            // Signal 0 below sends nothing and only asks whether the process exists. ESRCH alone
            // means it is gone; EPERM means it runs as another user, so its file stays.
            const long owner = std::strtol(digits.c_str(), nullptr, 10);
            // Another run's, still going: it is about to take its name.
            if (owner <= 0 || owner == ::getpid() || ::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH)
                continue;
            ::unlinkat(::dirfd(listing), entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

}  // namespace kv::receipt
