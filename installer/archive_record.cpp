#include <cstdio>

#include "installer/records.hpp"

// Placeholder until archive extraction lands.
void handle_archive_record(uint32_t) {
    std::printf("Archive records are not supported by this build.\n");
}
