// Receipts on disk: DIR/.kvinstall/NAME.receipt, read whole and checked, or
// written whole through a temporary file and a rename.
#pragma once

#include <string>

#include "installer/receipt.hpp"

namespace kv::install {

enum receipt_load {
    RECEIPT_LOADED,
    RECEIPT_ABSENT,  // no receipt of that name
    RECEIPT_BAD,     // there, but unreadable, edited or malformed: problem says why
};

// Opens DIR itself (a link naming DIR is the user's choice and is followed;
// nothing below it is). -1 with errno on failure.
int open_install_dir(const char *dir);

receipt_load load_receipt(int dir_fd, const std::string &name, receipt *r, std::string *problem);

// Writes the receipt (and makes DIR/.kvinstall when missing); 0 or errno.
int store_receipt(int dir_fd, const receipt &r);

// The path of a package's file in the receipt directory, relative to DIR.
std::string receipt_dir_path(const std::string &file_name);

// The text shown for a path or name taken from a receipt or package.
std::string shown(const std::string &text);

}  // namespace kv::install
