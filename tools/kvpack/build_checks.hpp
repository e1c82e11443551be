// Checks of a build's input that need no output file: environment entries,
// and the list of names a tree scan could not pack.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tree_scan.hpp"

namespace kvpack {

// How many unpackable names are listed one by one; the rest are counted.
constexpr size_t LISTED_PROBLEMS = 50;

// Empty when entry is NAME=VALUE with a NAME the shell accepts (a letter or
// underscore, then letters, digits and underscores); else why not.
std::string environment_entry_problem(const std::string &entry);

// Writes every problem of the scans to standard error, up to LISTED_PROBLEMS
// of them and then their count; returns how many there were.
size_t report_tree_problems(const std::vector<const tree_scan_result *> &scans);

}  // namespace kvpack
