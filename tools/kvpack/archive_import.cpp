#include "archive_import.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "extract/tar_reader.hpp"
#include "lib/io/fd_io.hpp"
#include "report.hpp"
#include "ustar_name.hpp"

namespace kvpack {

archive_spool::~archive_spool() {
    if (fd >= 0) ::close(fd);
}

namespace {

constexpr size_t READ_CHUNK = 64 * 1024;
// As many symbolic links as the kernel follows in one path name.
constexpr int MAX_LINK_HOPS = 40;

const char READABLE_KINDS[] =
    "tar (ustar, pax, GNU) or zip, compressed with gzip, bzip2, xz or zstd, or not at all";

struct reader_deleter {
    void operator()(archive *a) const { archive_read_free(a); }
};
using reader_ptr = std::unique_ptr<archive, reader_deleter>;

enum class member_kind { file, directory, symlink, hardlink, special };

struct member {
    member_kind kind = member_kind::special;
    mode_t permissions = 0;
    uint64_t size = 0;
    uint64_t offset = 0;  // of its content in the spool
    std::string target;   // symlink: as stored; hardlink: the normalised name
    size_t order = 0;     // position in the archive, for hard links
    size_t count = 0;     // how often the name occurs
    bool repeated = false;  // more than once, and not always as a directory
};

using member_map = std::map<std::string, member>;

// Names in pax headers and in zip entries flagged as UTF-8 are converted to
// the character set of the locale, and in the C locale any name outside
// ASCII would be lost. While an archive is read this thread uses a UTF-8
// locale instead, so that such names come as their UTF-8 bytes, which is
// what a tree unpacked on a UTF-8 system holds; other names are taken byte
// for byte as they are.
class utf8_names {
  public:
    utf8_names() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
        if (locale_) previous_ = ::uselocale(locale_);
    }
    ~utf8_names() {
        if (!locale_) return;
        ::uselocale(previous_);
        ::freelocale(locale_);
    }
    utf8_names(const utf8_names &) = delete;
    utf8_names &operator=(const utf8_names &) = delete;

  private:
    locale_t locale_;
    locale_t previous_ = LC_GLOBAL_LOCALE;
};

// A name as the archive gives it, in whichever form it can.
std::string stored_text(const char *native, const char *utf8) {
    if (native) return native;
    return utf8 ? utf8 : "";
}

std::vector<std::string> split_components(const std::string &text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        if (slash > start) parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

std::string join_components(const std::vector<std::string> &parts) {
    std::string name;
    for (const std::string &part : parts) name += (name.empty() ? "" : "/") + part;
    return name;
}

std::string parent_of(const std::string &name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// The name a member unpacks to, below the install directory: empty (with why
// in *problem) when it would land anywhere else; "" without a problem for the
// archive's own root.
std::string normalised_name(const std::string &raw, std::string *problem) {
    if (raw.empty()) {
        *problem = "has an empty name";
        return "";
    }
    if (raw[0] == '/') {
        *problem = "is an absolute name; archives hold only names below the install directory";
        return "";
    }
    std::vector<std::string> kept;
    for (const std::string &part : split_components(raw)) {
        if (part == ".") continue;
        if (part == "..") {
            *problem = "has a '..' in its name; archives hold only names below the install directory";
            return "";
        }
        kept.push_back(part);
    }
    return join_components(kept);
}

struct import_state {
    const std::string *label;  // "ARCHIVE:" in front of member names in messages
    const tree_scan_options *options;
    tree_scan_result *result;
    member_map members;
    std::map<std::string, std::vector<std::string>> children;  // directory name to sorted leaves
    std::vector<std::string> parents;                           // real directories on the way down
    const std::string *path = nullptr;    // the archive, and the option that named it
    const std::string *option = nullptr;
    const import_limits *limits = nullptr;
    bool over_limit = false;  // the walk stopped at a limit, which was reported
};

bool too_many_members(const import_state *state) {
    return fail("%s (%s) unpacks to more than %ju members, the most kvpack takes from one archive "
                "(--archive-from-max-members raises it)",
                state->path->c_str(), state->option->c_str(), static_cast<uintmax_t>(state->limits->members));
}

// member: the one whose header or content takes the archive past the limit,
// or null when the copies of a walk do.
bool too_many_bytes(const import_state *state, const std::string *member) {
    return fail("%s (%s) unpacks to more than %ju bytes of content%s%s, the most kvpack takes from one archive "
                "(--archive-from-max-bytes raises it)",
                state->path->c_str(), state->option->c_str(), static_cast<uintmax_t>(state->limits->bytes),
                member ? " with member " : "", member ? member->c_str() : "");
}

void problem(import_state *state, const std::string &name, std::string reason) {
    state->result->problems.push_back({*state->label + " " + name, std::move(reason)});
}

// Whether the file begins with a zip member's local header: a zip archive
// whose end, where its directory of members lies, is missing.
bool begins_like_zip(int fd) {
    char magic[4];
    return ::pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
           std::memcmp(magic, "PK\x03\x04", sizeof magic) == 0;
}

// The archive library's reason, which it does not give for every failure.
const char *reason_of(archive *reader) {
    const char *text = archive_error_string(reader);
    return text ? text : "it ends in the middle of a member";
}

// The archive library's text for a warning, which it does not always give.
const char *warning_of(archive *reader) {
    const char *text = archive_error_string(reader);
    return text ? text : "the archive library reads it only with a warning";
}

// Says why an archive could not be read: what no supported format
// recognises, where nothing was read yet, is not an archive; anything else
// is damage. Always false.
bool reading_failed(archive *reader, int reader_fd, const std::string &path, const std::string &option,
                    bool at_start) {
    // The archive library reports an unknown format with EILSEQ.
    if (at_start && archive_format(reader) == 0 && archive_errno(reader) == EILSEQ) {
        if (begins_like_zip(reader_fd))
            return fail("%s (%s) is damaged or cut short: a zip archive without its central directory",
                        path.c_str(), option.c_str());
        return fail("%s (%s) is not an archive kvpack reads (%s): %s", path.c_str(), option.c_str(),
                    READABLE_KINDS, reason_of(reader));
    }
    return fail("%s (%s) is damaged or cut short: %s", path.c_str(), option.c_str(), reason_of(reader));
}

// Reads every header, and the content of regular files into the spool.
// False (with a message) when the archive cannot be read to its end.

bool read_members(archive *reader, int reader_fd, const std::string &path, const std::string &option,
                  int spool_fd, import_state *state) {
    const import_limits &limits = *state->limits;
    archive_entry *entry = nullptr;
    uint64_t spooled = 0;
    std::vector<char> chunk(READ_CHUNK);
    size_t order = 0;
    for (;; ++order) {
        int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF) return true;
        // ARCHIVE_RETRY is a damaged header the library would skip.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return reading_failed(reader, reader_fd, path, option, order == 0);
        std::string shown = stored_text(archive_entry_pathname(entry), archive_entry_pathname_utf8(entry));
        // A header the library reads only with a warning (a pax value out of
        // range, a malformed sparse map) is damage like any other: what it
        // makes of it is a guess that another tool need not share.
        if (status == ARCHIVE_WARN)
            return fail("%s (%s) is damaged or cut short: member %s: %s", path.c_str(), option.c_str(),
                        shown.c_str(), warning_of(reader));
        if (order >= limits.members) return too_many_members(state);
        std::string why;
        std::string name = normalised_name(shown, &why);
        if (why.empty() && kv::extract::tar_name_reserved(name.c_str()))
            why = std::string("is refused: ") + kv::extract::tar_refusal_text(kv::extract::TAR_REFUSAL_RESERVED);
        if (!why.empty()) {
            problem(state, shown, why);
            continue;
        }
        mode_t type = archive_entry_filetype(entry);
        if (name.empty()) {
            if (type != AE_IFDIR) problem(state, shown, "names the install directory itself but is not a directory");
            continue;
        }
        member item;
        item.order = order;
        item.permissions = archive_entry_perm(entry) & 07777;
        std::string hardlink = stored_text(archive_entry_hardlink(entry), archive_entry_hardlink_utf8(entry));
        if (!hardlink.empty()) {
            std::string target_problem;
            item.kind = member_kind::hardlink;
            item.target = normalised_name(hardlink, &target_problem);
            if (!target_problem.empty() || item.target.empty()) item.target = hardlink;  // left unresolved
        } else if (type == AE_IFREG) {
            item.kind = member_kind::file;
        } else if (type == AE_IFDIR) {
            item.kind = member_kind::directory;
        } else if (type == AE_IFLNK) {
            item.kind = member_kind::symlink;
            item.target = stored_text(archive_entry_symlink(entry), archive_entry_symlink_utf8(entry));
        }
        if (item.kind == member_kind::file) {
            if (archive_entry_is_data_encrypted(entry) > 0) {
                problem(state, shown, "is encrypted; kvpack packs only what it can read");
                continue;
            }
            // A sparse member declares its whole size in a few bytes of header.
            const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
            if (declared > 0 && static_cast<uint64_t>(declared) > limits.bytes - spooled)
                return too_many_bytes(state, &shown);
            item.offset = spooled;
            for (;;) {
                la_ssize_t got = archive_read_data(reader, chunk.data(), chunk.size());
                if (got == 0) break;
                if (got < 0)
                    return fail("%s (%s) is damaged or cut short: member %s: %s", path.c_str(), option.c_str(),
                                shown.c_str(), reason_of(reader));
                if (static_cast<uint64_t>(got) > limits.bytes - spooled) return too_many_bytes(state, &shown);
                if (kv::write_fully(spool_fd, chunk.data(), static_cast<size_t>(got)) != static_cast<size_t>(got))
                    return fail("cannot keep the content of %s (%s) in a temporary file: %s", path.c_str(),
                                option.c_str(), std::strerror(errno));
                item.size += static_cast<uint64_t>(got);
                spooled += static_cast<uint64_t>(got);
            }
        }
        member &slot = state->members[name];
        // A directory given twice (a tool that lists it before and after
        // its contents) is one directory, and its last mode holds; any other
        // repeated name would unpack to whichever came last, which is too
        // easily a mistake to pack silently.
        item.count = slot.count + 1;
        item.repeated = slot.repeated || (slot.count > 0 && !(slot.kind == member_kind::directory &&
                                                               item.kind == member_kind::directory));
        slot = std::move(item);
    }
}

const char *kind_text(member_kind kind) {
    switch (kind) {
    case member_kind::file: return "a file";
    case member_kind::symlink: return "a symbolic link";
    case member_kind::hardlink: return "a hard link";
    case member_kind::directory: return "a directory";
    case member_kind::special: break;
    }
    return "a special file";
}

// Every directory in a member's name exists as a member; those without an
// entry of their own are made as unpacking would make them.
void add_implied_directories(import_state *state) {
    std::vector<std::string> names;
    for (const auto &[name, item] : state->members) names.push_back(name);
    std::set<std::string> conflicts;  // names given as a file and used as a directory
    for (const std::string &name : names) {
        std::string parent = parent_of(name);
        std::string leaf = name.substr(parent.empty() ? 0 : parent.size() + 1);
        state->children[parent].push_back(leaf);
        for (std::string dir = parent; !dir.empty(); dir = parent_of(dir)) {
            auto found = state->members.find(dir);
            // Unpacked, one of the two would replace the other, or the
            // members below would go wherever a link points; which one wins
            // depends on the tool, so neither is packed.
            if (found != state->members.end()) {
                const member &item = found->second;
                if (item.kind != member_kind::directory && !item.repeated && conflicts.insert(dir).second)
                    problem(state, dir,
                            std::string("is ") + kind_text(item.kind) + " in the archive and also the directory of " +
                                name + "; kvpack packs each name once");
                break;
            }
            member implied;
            implied.kind = member_kind::directory;
            implied.permissions = IMPLIED_DIRECTORY_MODE;
            implied.count = 1;
            state->members.emplace(dir, implied);
            std::string above = parent_of(dir);
            state->children[above].push_back(dir.substr(above.empty() ? 0 : above.size() + 1));
        }
    }
    for (auto &[dir, leaves] : state->children) {
        std::sort(leaves.begin(), leaves.end());
        leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
    }
}

enum class resolution { found, dangling, loop, outside };

// Follows a symbolic link through the archive as the kernel would through
// the unpacked tree: *resolved is the real name of what it stands for, ""
// for the root.
resolution resolve_link(const import_state *state, const std::string &link, std::string *resolved) {
    std::vector<std::string> current = split_components(parent_of(link));
    std::string first = state->members.at(link).target;
    if (first.empty()) return resolution::dangling;
    if (first[0] == '/') return resolution::outside;
    std::vector<std::string> rest = split_components(first);
    std::deque<std::string> pending(rest.begin(), rest.end());
    int hops = 1;
    while (!pending.empty()) {
        std::string part = pending.front();
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (current.empty()) return resolution::outside;
            current.pop_back();
            continue;
        }
        current.push_back(part);
        auto found = state->members.find(join_components(current));
        if (found == state->members.end()) return resolution::dangling;
        const member &item = found->second;
        if (item.kind == member_kind::symlink) {
            if (++hops > MAX_LINK_HOPS) return resolution::loop;
            if (item.target.empty()) return resolution::dangling;
            if (item.target[0] == '/') return resolution::outside;
            current.pop_back();
            std::vector<std::string> more = split_components(item.target);
            pending.insert(pending.begin(), more.begin(), more.end());
        } else if (item.kind == member_kind::hardlink) {
            current = split_components(item.target);
        } else if (item.kind != member_kind::directory && !pending.empty()) {
            return resolution::dangling;  // a file used as a directory
        }
    }
    *resolved = join_components(current);
    return resolution::found;
}

bool name_fits(import_state *state, const std::string &name) {
    if (ustar_name_fits(name)) return true;
    problem(state, name,
            "its archive name is " + std::to_string(name.size()) +
                " bytes long and cannot be stored: at most 100 bytes, or 256 split at a slash into 155 and 100, "
                "so no part after a slash may pass 100 bytes");
    return false;
}

// What a link member stands for, as a real member name, or a problem.
bool follow_link(import_state *state, const std::string &shown, const std::string &real, std::string *target) {
    const member &link = state->members.at(real);
    if (link.kind == member_kind::hardlink) {
        if (!state->options->dereference) {
            problem(state, shown,
                    "is a hard link to " + link.target +
                        "; archives hold only single files (--dereference stores copies of files hard-linked to "
                        "earlier members)");
            return false;
        }
        auto found = state->members.find(link.target);
        if (found == state->members.end() || found->second.order >= link.order ||
            found->second.kind != member_kind::file) {
            problem(state, shown, "is a hard link to " + link.target + ", which is not a file earlier in the archive");
            return false;
        }
        *target = link.target;
        return true;
    }
    if (!state->options->dereference) {
        problem(state, shown,
                "is a symbolic link; archives hold only regular files and directories "
                "(--dereference stores copies of what links inside the archive point to)");
        return false;
    }
    switch (resolve_link(state, real, target)) {
    case resolution::found: break;
    case resolution::dangling: problem(state, shown, "is a dangling symbolic link"); return false;
    case resolution::loop: problem(state, shown, "is a symbolic link loop"); return false;
    case resolution::outside:
        problem(state, shown, "is a symbolic link to " + link.target + ", outside the archive");
        return false;
    }
    if (std::find(state->parents.begin(), state->parents.end(), *target) != state->parents.end()) {
        problem(state, shown, "is a symbolic link loop: it leads back to " + (target->empty() ? "." : *target));
        return false;
    }
    return true;
}

// Walks the archive's tree as the tree scan walks a directory: names sorted,
// each directory before its contents, links followed through their targets.
void walk_directory(import_state *state, const std::string &real_directory, const std::string &prefix) {
    auto listed = state->children.find(real_directory);
    if (listed == state->children.end()) return;
    const std::vector<std::string> leaves = listed->second;
    for (const std::string &leaf : leaves) {
        if (state->over_limit) return;
        std::string real = real_directory.empty() ? leaf : real_directory + "/" + leaf;
        std::string name = prefix + leaf;
        const member *item = &state->members.at(real);
        if (item->repeated) {
            problem(state, name,
                    "occurs " + std::to_string(item->count) + " times in the archive; kvpack packs each name once");
            continue;
        }
        if (item->kind == member_kind::symlink || item->kind == member_kind::hardlink) {
            if (!follow_link(state, name, real, &real)) continue;
            item = &state->members.at(real);
        }
        if (item->kind != member_kind::file && item->kind != member_kind::directory) {
            problem(state, name, "is a special file; archives hold only regular files and directories");
            continue;
        }
        if (std::string refusal = mode_refusal(item->permissions); !refusal.empty()) {
            problem(state, name, std::move(refusal));
            continue;
        }
        // Like a tree's, a member keeps its permission bits and no others.
        const mode_t permissions = item->permissions & 0777;
        // Links followed with --dereference can copy a directory into itself
        // many times over: the copies count as what the archive unpacks to.
        const bool too_many = state->result->entries.size() >= state->limits->members;
        if (too_many || (item->kind == member_kind::file && item->size > state->limits->bytes - state->result->bytes)) {
            state->over_limit = true;
            if (too_many) too_many_members(state);
            else too_many_bytes(state, nullptr);
            return;
        }
        if (item->kind == member_kind::directory) {
            std::string stored = name + "/";
            if (!name_fits(state, stored)) continue;
            state->result->entries.push_back({stored, *state->label + " " + stored, true, permissions, 0});
            state->parents.push_back(real);
            walk_directory(state, real, stored);
            state->parents.pop_back();
        } else {
            if (!name_fits(state, name)) continue;
            tree_entry entry{name, *state->label + " " + name, false, permissions, item->size};
            entry.spool_offset = item->offset;
            state->result->entries.push_back(entry);
            state->result->files += 1;
            state->result->bytes += item->size;
        }
    }
}

// An unnamed file below directory, else a named one removed at once.
int open_spool(const std::string &directory) {
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = directory + "/.kvpack-spool-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

}  // namespace

bool import_archive(const std::string &path, const std::string &option, const std::string &spool_directory,
                    const tree_scan_options &options, const import_limits &limits, archive_spool *spool,
                    tree_scan_result *result) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot read %s (%s): %s", path.c_str(), option.c_str(), std::strerror(errno));
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        int error = errno;
        ::close(fd);
        return fail("cannot read %s (%s): %s", path.c_str(), option.c_str(), std::strerror(error));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return fail("%s (%s) is not a regular file", path.c_str(), option.c_str());
    }
    spool->fd = open_spool(spool_directory);
    if (spool->fd < 0) {
        int error = errno;
        ::close(fd);
        return fail("cannot make a temporary file in %s for the content of %s: %s", spool_directory.c_str(),
                    path.c_str(), std::strerror(error));
    }
    // A chosen list: formats that can only name files elsewhere on this
    // machine (mtree) or that carry no names (raw) are not archives here, and
    // filters that would start outside programs are not wanted in a build.
    // Zip archives are read through their central directory only: read from
    // the front, a zip loses its members' permission bits, and one cut short
    // after its last member would pass for whole.
    utf8_names names;
    reader_ptr reader(archive_read_new());
    archive *a = reader.get();
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    archive_read_support_format_zip_seekable(a);
    archive_read_support_filter_none(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_zstd(a);
    const std::string label = path + ":";
    import_state state{&label, &options, result, {}, {}, {""}};
    state.path = &path;
    state.option = &option;
    state.limits = &limits;
    bool ok = archive_read_open_fd(a, fd, READ_CHUNK) == ARCHIVE_OK;
    if (!ok) reading_failed(a, fd, path, option, true);
    ok = ok && read_members(a, fd, path, option, spool->fd, &state);
    reader.reset();
    ::close(fd);
    if (!ok) return false;
    add_implied_directories(&state);
    walk_directory(&state, "", "");
    if (state.over_limit) return false;
    for (tree_entry &entry : result->entries) entry.spool_fd = spool->fd;
    return true;
}

}  // namespace kvpack
