// The package container format, shared by the installer that reads it and
// the builder that writes it: record types, header layout, size limits.
#pragma once

#include <cstddef>
#include <cstdint>

// Record types of the package (one byte in each record head).
enum record_type : uint8_t {
    RECORD_WELCOME = 1,
    RECORD_ARCHIVE = 2,
    RECORD_EMBEDDED_PROGRAM = 7,
    RECORD_ARCHIVE_ALT = 10,  // handled exactly like RECORD_ARCHIVE
    RECORD_SETUP_SCRIPT = 11,
    RECORD_ENVIRONMENT = 12,
};

// Package container layout. All numbers are big-endian unsigned 32-bit.
constexpr size_t PACKAGE_MARKER_SIZE = 14;
constexpr size_t PACKAGE_HEADER_SIZE = 172;
constexpr size_t HEADER_PAYLOAD_LENGTH_OFFSET = 24;
constexpr size_t HEADER_PACKAGE_CRC_OFFSET = 28;
constexpr size_t RECORD_HEAD_SIZE = 5;
constexpr uint32_t ENVIRONMENT_RECORD_MAX = 1023;
// The package, from its header to the end of the file, must stay below 4 GiB:
// lengths and offsets in it are unsigned 32-bit numbers.
constexpr uint64_t PACKAGE_SIZE_LIMIT = uint64_t{1} << 32;

// An environment record of this name sets the directory that the install
// dialogue offers by default (kvpack build --default-dir DIR).
constexpr const char *DEFAULT_DIR_VARIABLE = "KVINSTALL_DEFAULT_DIR";
