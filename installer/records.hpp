// Record handlers called by the record walk. Each is entered with
// installer.package_fd positioned at the first body byte and the body length
// from the record head; it returns to the walk or ends the process with status 1.
#pragma once

#include <cstdint>

#include "format/package_format.hpp"

namespace kv::install {

void handle_environment_record(uint32_t length);
void handle_welcome_record(uint32_t length);
// Archive and script records come in either codec.
void handle_archive_record(uint32_t length, format::body_codec codec);
void handle_setup_script_record(uint32_t length, format::body_codec codec);
void handle_embedded_program_record(uint32_t length);

}  // namespace kv::install
