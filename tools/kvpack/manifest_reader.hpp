// A build manifest: a TOML file that says what kvpack build's command line
// says, read into the same options the command line gives, so that one
// parser and one writer make the package and the bytes cannot differ.
//
// [package] holds the settings, keyed by the long options' names ("output"
// for -o); each record kind is an array of tables named like its option
// ([[archive]], [[script]], [[env]]), and records follow the order of their
// tables in the file, whatever their kind. Paths are relative to the
// manifest's own directory.
#pragma once

#include <string>
#include <vector>

#include "command_options.hpp"

namespace kvpack {

struct manifest_option {
    const option_spec *option;
    std::vector<std::string> values;  // the words that follow the option on a command line
    std::string origin;               // "FILE:LINE:COLUMN" of its key, for messages
};

// The options of the manifest at path, settings first, then records in file
// order. False with the reason in error ("FILE:LINE:COLUMN: ...") when the
// file cannot be read, is not TOML, or holds a key, table or value kvpack
// does not know.
bool read_manifest(const std::string &path, std::vector<manifest_option> *options, std::string *error);

// The name a manifest gives an option: the long option without its dashes,
// "output" for -o. The table of a record kind has this name too.
std::string manifest_key(const option_spec &option);

// Whether the option's value names a file of the build machine, which a
// manifest gives relative to itself.
bool names_local_file(const option_spec &option);

}  // namespace kvpack
