# The list of architectures (cmake/architectures) for the build: sets
# KV_ARCHITECTURES (the names, in the list's order) and for each NAME
# KV_ARCH_<NAME>_DEBIAN, _TRIPLE, _EMULATOR and _ELF_MACHINE; KV_NATIVE_ARCH,
# the name of the machine this build makes programs for; and writes the
# header format/architectures.hpp beneath KV_GENERATED_DIR.
set(KV_ARCHITECTURES)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/architectures)
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/architectures kv_arch_lines REGEX "^[^#]")
foreach(line IN LISTS kv_arch_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(LENGTH fields count)
  if(NOT count EQUAL 5)
    message(FATAL_ERROR "cmake/architectures: '${line}' is not NAME DEBIAN TRIPLE EMULATOR ELF-MACHINE")
  endif()
  list(GET fields 0 name)
  list(APPEND KV_ARCHITECTURES ${name})
  list(GET fields 1 KV_ARCH_${name}_DEBIAN)
  list(GET fields 2 KV_ARCH_${name}_TRIPLE)
  list(GET fields 3 KV_ARCH_${name}_EMULATOR)
  list(GET fields 4 KV_ARCH_${name}_ELF_MACHINE)
endforeach()

# CMake says amd64 or arm64 on some systems: the Debian names map to ours.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" KV_NATIVE_ARCH)
set(kv_native_known OFF)
foreach(name IN LISTS KV_ARCHITECTURES)
  if(KV_NATIVE_ARCH STREQUAL name OR KV_NATIVE_ARCH STREQUAL KV_ARCH_${name}_DEBIAN)
    set(KV_NATIVE_ARCH ${name})
    set(kv_native_known ON)
  endif()
endforeach()

set(KV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(rows "")
foreach(name IN LISTS KV_ARCHITECTURES)
  string(APPEND rows "    {${KV_ARCH_${name}_ELF_MACHINE}, \"${name}\"},\n")
endforeach()
if(kv_native_known)
  set(build_arch ${KV_NATIVE_ARCH})
else()
  set(build_arch unknown)
endif()
file(CONFIGURE OUTPUT ${KV_GENERATED_DIR}/format/architectures.hpp CONTENT [[
// Written by cmake/architectures.cmake from cmake/architectures.
#pragma once

#include <cstdint>

namespace kv::format {

struct architecture {
    uint16_t elf_machine;
    const char *name;
};

// The architectures installer programs are built for, in the list's order.
inline constexpr architecture ARCHITECTURES[] = {
@rows@};

// The architecture this program itself was compiled for; "unknown" for a
// machine not in the list.
constexpr const char *BUILD_ARCH = "@build_arch@";

}  // namespace kv::format
]] @ONLY)
