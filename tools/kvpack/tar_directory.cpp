#include "tar_directory.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "input_file.hpp"
#include "record_compressor.hpp"

namespace kvpack {

namespace {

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
    record_compressor *compressor;
    bool discard;
};

struct tar_context {
    archive *tar;
    progress_meter *progress;
};

la_ssize_t write_to_compressor(archive *, void *client, const void *bytes, size_t count) {
    auto *sink = static_cast<tar_sink *>(client);
    if (sink->discard) return static_cast<la_ssize_t>(count);
    return compressor_write(sink->compressor, bytes, count) ? static_cast<la_ssize_t>(count) : -1;
}

// A header with everything but name, type, permission bits and size zeroed.
entry_ptr make_entry(const tree_entry &item) {
    entry_ptr entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), item.name.c_str());
    archive_entry_set_filetype(entry.get(), item.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), item.permissions);
    int64_t size = item.directory ? 0 : static_cast<int64_t>(item.size);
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

struct file_sink {
    tar_context *ctx;
    const std::string *path;
};

bool write_file_data(void *context, const void *bytes, size_t count) {
    auto *sink = static_cast<file_sink *>(context);
    if (archive_write_data(sink->ctx->tar, bytes, count) != static_cast<la_ssize_t>(count))
        return fail("cannot pack %s: %s", sink->path->c_str(), archive_error_string(sink->ctx->tar));
    progress_advance(sink->ctx->progress, 0, count);
    return true;
}

// An imported archive's members wait in its spool, which only this kvpack
// writes: their bytes are read from there at their offset.
bool read_spooled(const tree_entry &item, file_sink *sink) {
    unsigned char chunk[READ_CHUNK];
    uint64_t done = 0;
    while (done < item.size) {
        size_t wanted = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, item.size - done));
        ssize_t got = ::pread(item.spool_fd, chunk, wanted, static_cast<off_t>(item.spool_offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("cannot read the spooled %s: %s", item.path.c_str(), std::strerror(errno));
        if (got == 0) return fail("the spooled %s ended early", item.path.c_str());
        if (!write_file_data(sink, chunk, static_cast<size_t>(got))) return false;
        done += static_cast<uint64_t>(got);
    }
    return true;
}

// The header is written only once the open file is known to be the one the
// scan saw, so its size field holds; a file that then grows or shrinks fails
// the build instead of being cut or padded.
bool add_file(tar_context *ctx, const tree_entry &item) {
    file_sink sink{ctx, &item.path};
    if (item.spool_fd >= 0) {
        entry_ptr entry = make_entry(item);
        if (!write_header(ctx, entry.get(), item.path) || !read_spooled(item, &sink)) return false;
        progress_advance(ctx->progress, 1, 0);
        return true;
    }
    input_file file;
    if (!input_open(item.path, &item.seen, item.through_link, &file)) return false;
    entry_ptr entry = make_entry(item);
    if (!write_header(ctx, entry.get(), item.path)) return false;
    if (!input_read_all(file, write_file_data, &sink)) return false;
    progress_advance(ctx->progress, 1, 0);
    return true;
}

}  // namespace

bool write_tar_bz2_of_tree(package_writer *writer, const std::string &directory, const tree_scan_result &scan,
                           progress_meter *progress, const compression_choice &compression) {
    record_compressor compressor;
    if (!compressor_begin(&compressor, writer, compression)) return false;
    tar_sink sink{&compressor, false};
    archive_ptr tar(archive_write_new());
    tar_context ctx{tar.get(), progress};
    bool ok = archive_write_set_format_ustar(tar.get()) == ARCHIVE_OK &&
              archive_write_open(tar.get(), &sink, nullptr, write_to_compressor, nullptr) == ARCHIVE_OK;
    if (!ok) fail("cannot start the archive of %s: %s", directory.c_str(), archive_error_string(tar.get()));
    for (size_t i = 0; ok && i < scan.entries.size(); ++i) {
        const tree_entry &item = scan.entries[i];
        if (item.directory) {
            entry_ptr entry = make_entry(item);
            ok = write_header(&ctx, entry.get(), item.path);
        } else {
            ok = add_file(&ctx, item);
        }
    }
    // Closing writes the end-of-archive blocks and pads the last block.
    if (ok && archive_write_close(tar.get()) != ARCHIVE_OK)
        ok = fail("cannot finish the archive of %s: %s", directory.c_str(), archive_error_string(tar.get()));
    sink.discard = !ok;
    tar.reset();
    if (!ok) {
        compressor_abandon(&compressor);
        return false;
    }
    return compressor_finish(&compressor);
}

}  // namespace kvpack
