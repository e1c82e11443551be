#include <cstdio>

#include "installer/records.hpp"

// Placeholder until the welcome dialogue lands.
void handle_welcome_record(uint32_t) {
    std::printf("Welcome records are not supported by this build.\n");
}
