/*
 * Joins the receipt's text format to the file functions that work beneath an open install
 * directory. Loading looks at the path, reads, parses and compares the name, and stops at the
 * first step that fails.
 */
#include "installer/receipt_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "installer/tree_beneath.hpp"
#include "lib/string/terminal_text.hpp"

namespace kv::install {

constexpr int RECEIPT_DIR_MODE = 0755;
constexpr int RECEIPT_MODE = 0644;

int open_install_dir(const char *dir) { return ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

std::string receipt_dir_path(const std::string &file_name) { return std::string(RECEIPT_DIR) + "/" + file_name; }

std::string shown(const std::string &text) { return kv::escape_control_characters(text); }

receipt_load load_receipt(int dir_fd, const std::string &name, receipt *r, std::string *problem) {
    const std::string path = receipt_dir_path(receipt_file_name(name));
    const path_state state = look_beneath(dir_fd, path);
    // Only a missing path counts as absent; anything there that is not a plain file is refused
    // below.
    if (state == PATH_MISSING) return RECEIPT_ABSENT;
    std::string text;
    if (state != PATH_FILE || !read_file_beneath(dir_fd, path, &text)) {
        *problem = "it cannot be read as a plain file";
        return RECEIPT_BAD;
    }
    if (!parse_receipt(text, r, problem)) return RECEIPT_BAD;
    // A receipt copied under another package's name would otherwise lead to removing that
    // package's files.
    if (r->name != name) {
        *problem = "it names another package";
        return RECEIPT_BAD;
    }
    return RECEIPT_LOADED;
}

int store_receipt(int dir_fd, const receipt &r) {
    // An existing directory is the normal case on an upgrade.
    if (::mkdirat(dir_fd, RECEIPT_DIR, RECEIPT_DIR_MODE) != 0 && errno != EEXIST) return errno;
    const std::string text = receipt_text(r);
    return replace_file_beneath(dir_fd, receipt_dir_path(receipt_file_name(r.name)), text.data(), text.size(),
                                RECEIPT_MODE);
}

}  // namespace kv::install
