#include "tar_directory.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "bzip2_stream.hpp"

namespace kvpack {

namespace {

// The installer reads the name from the 100-byte name field alone and needs
// its terminating zero there.
constexpr size_t TAR_NAME_LIMIT = 100;
constexpr size_t READ_CHUNK = 64 * 1024;

struct archive_deleter {
    void operator()(archive *a) const { archive_write_free(a); }
};
struct entry_deleter {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};
using archive_ptr = std::unique_ptr<archive, archive_deleter>;
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

// Where libarchive's output goes. After a failure the archive is dropped and
// its final flush must not reach the compressor any more.
struct tar_sink {
    bzip2_stream *bz;
    bool discard;
};

struct tar_context {
    archive *tar;
    std::string root;        // the directory given on the command line
    struct stat temp_file;  // the package being written, if it lies inside the tree
    struct stat output;     // an earlier output that the new package replaces
};

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

la_ssize_t write_to_bzip2(archive *, void *client, const void *bytes, size_t count) {
    auto *sink = static_cast<tar_sink *>(client);
    if (sink->discard) return static_cast<la_ssize_t>(count);
    return bzip2_write(sink->bz, bytes, count) ? static_cast<la_ssize_t>(count) : -1;
}

bool sorted_names(const std::string &path, std::vector<std::string> *names) {
    DIR *dir = ::opendir(path.c_str());
    if (!dir) return fail("cannot read directory %s: %s", path.c_str(), std::strerror(errno));
    errno = 0;
    while (dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->push_back(entry->d_name);
        errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) return fail("cannot read directory %s: %s", path.c_str(), std::strerror(error));
    std::sort(names->begin(), names->end());
    return true;
}

// A header with everything but name, type, permission bits and size zeroed.
entry_ptr make_entry(const std::string &name, mode_t type, const struct stat &status, int64_t size) {
    entry_ptr entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), type);
    archive_entry_set_perm(entry.get(), status.st_mode & 0777);
    archive_entry_set_size(entry.get(), size);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    archive_entry_set_mtime(entry.get(), 0, 0);
    return entry;
}

bool write_header(tar_context *ctx, archive_entry *entry, const std::string &path) {
    if (archive_write_header(ctx->tar, entry) != ARCHIVE_OK)
        return fail("cannot pack %s: %s", path.c_str(), archive_error_string(ctx->tar));
    return true;
}

bool add_file(tar_context *ctx, const std::string &path, const std::string &name,
              const struct stat &status) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
    entry_ptr entry = make_entry(name, AE_IFREG, status, status.st_size);
    bool ok = write_header(ctx, entry.get(), path);
    int64_t remaining = status.st_size;
    char chunk[READ_CHUNK];
    while (ok && remaining > 0) {
        size_t wanted = remaining < static_cast<int64_t>(sizeof chunk) ? static_cast<size_t>(remaining)
                                                                      : sizeof chunk;
        ssize_t got = ::read(fd, chunk, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ok = fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
        } else if (got == 0) {
            ok = fail("%s shrank while it was being packed", path.c_str());
        } else if (archive_write_data(ctx->tar, chunk, static_cast<size_t>(got)) != got) {
            ok = fail("cannot pack %s: %s", path.c_str(), archive_error_string(ctx->tar));
        } else {
            remaining -= got;
        }
    }
    ::close(fd);
    return ok;
}

bool add_tree(tar_context *ctx, const std::string &prefix) {
    std::string directory = prefix.empty() ? ctx->root : ctx->root + "/" + prefix;
    std::vector<std::string> names;
    if (!sorted_names(directory, &names)) return false;
    for (const std::string &leaf : names) {
        std::string path = directory + "/" + leaf;
        std::string name = prefix.empty() ? leaf : prefix + "/" + leaf;
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0)
            return fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
        // The package itself is being written inside the tree; neither it nor
        // the earlier output it replaces belongs in the archive.
        if (same_file(status, ctx->temp_file) || same_file(status, ctx->output)) continue;
        if (S_ISLNK(status.st_mode))
            return fail("%s is a symbolic link; archives hold only regular files and directories",
                        path.c_str());
        if (S_ISDIR(status.st_mode)) {
            std::string stored = name + "/";
            if (stored.size() >= TAR_NAME_LIMIT)
                return fail("the name %s is %zu bytes long; archive names must be shorter than %zu bytes",
                            stored.c_str(), stored.size(), TAR_NAME_LIMIT);
            entry_ptr entry = make_entry(stored, AE_IFDIR, status, 0);
            if (!write_header(ctx, entry.get(), path) || !add_tree(ctx, name)) return false;
        } else if (S_ISREG(status.st_mode)) {
            if (status.st_nlink > 1)
                return fail("%s is a hard link (%ju links); archives hold only single files",
                            path.c_str(), static_cast<uintmax_t>(status.st_nlink));
            if (name.size() >= TAR_NAME_LIMIT)
                return fail("the name %s is %zu bytes long; archive names must be shorter than %zu bytes",
                            name.c_str(), name.size(), TAR_NAME_LIMIT);
            if (!add_file(ctx, path, name, status)) return false;
        } else {
            return fail("%s is a special file; archives hold only regular files and directories",
                        path.c_str());
        }
    }
    return true;
}

}  // namespace

bool write_tar_bz2_of_directory(package_writer *writer, const std::string &directory) {
    struct stat root_status;
    if (::stat(directory.c_str(), &root_status) != 0)
        return fail("cannot read directory %s: %s", directory.c_str(), std::strerror(errno));
    if (!S_ISDIR(root_status.st_mode)) return fail("%s is not a directory", directory.c_str());

    bzip2_stream bz;
    if (!bzip2_begin(&bz, writer)) return false;
    tar_sink sink{&bz, false};
    archive_ptr tar(archive_write_new());
    tar_context ctx{tar.get(), directory, {}, {}};
    if (::fstat(writer->fd, &ctx.temp_file) != 0) ctx.temp_file = {};
    if (::stat(writer->output_path.c_str(), &ctx.output) != 0) ctx.output = {};
    bool ok = archive_write_set_format_ustar(tar.get()) == ARCHIVE_OK &&
              archive_write_open(tar.get(), &sink, nullptr, write_to_bzip2, nullptr) == ARCHIVE_OK;
    if (!ok) fail("cannot start the archive of %s: %s", directory.c_str(), archive_error_string(tar.get()));
    ok = ok && add_tree(&ctx, "");
    // Closing writes the end-of-archive blocks and pads the last block.
    if (ok && archive_write_close(tar.get()) != ARCHIVE_OK)
        ok = fail("cannot finish the archive of %s: %s", directory.c_str(), archive_error_string(tar.get()));
    sink.discard = !ok;
    tar.reset();
    if (!ok) {
        bzip2_abandon(&bz);
        return false;
    }
    return bzip2_finish(&bz);
}

}  // namespace kvpack
