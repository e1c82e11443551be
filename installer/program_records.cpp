#include <cstdio>

#include "installer/installer.hpp"
#include "installer/records.hpp"

// Placeholders until setup scripts and embedded programs land.
void handle_setup_script_record(uint32_t) {
    std::printf("Setup-script records are not supported by this build.\n");
    installer.install_failed = 1;
}

void handle_embedded_program_record(uint32_t) {
    std::printf("Embedded-program records are not supported by this build.\n");
    installer.install_failed = 1;
}
