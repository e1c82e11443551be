// The check behind kvpack verify and --check, for callers that want to see
// the records and members it reads (extraction does, to compare names with
// the files it writes itself) without decoding the package a second time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "inspect/walk.hpp"

namespace kv::inspect {

// check_package, also handing every record's beginning and every archive
// member to observer.record_begin and observer.member (either may be null),
// decoding on observer.threads; the other fields of observer are not used.
unsigned check_package_observed(int fd, uint64_t file_size, FILE *out, FILE *progress, const walk_events &observer);

}  // namespace kv::inspect
