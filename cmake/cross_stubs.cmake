# The static installer program for each other architecture of the list
# (cmake/architectures): the same sources, built by a build of this project of
# its own (KV_STUB_ONLY) with a toolchain file written from
# cmake/toolchains/linux-gnu.cmake.in, as a step of this build, into
# KV_STUB_DIR/ARCH/kvinstall.
#
# Sets KV_CROSS_STUB_ARCHES (built), KV_CROSS_STUB_TARGETS (their targets)
# and KV_CROSS_STUB_MISSING ("ARCH: reason" for each one not built).
include(ExternalProject)
include(${CMAKE_SOURCE_DIR}/stub/static_libraries.cmake)

set(KV_CROSS_STUB_ARCHES)
set(KV_CROSS_STUB_TARGETS)
set(KV_CROSS_STUB_MISSING)

foreach(arch IN LISTS KV_ARCHITECTURES)
  if(arch STREQUAL KV_NATIVE_ARCH OR KV_CROSS_STUBS STREQUAL "OFF")
    continue()
  endif()
  set(triple ${KV_ARCH_${arch}_TRIPLE})
  set(debian ${KV_ARCH_${arch}_DEBIAN})
  set(toolchain ${CMAKE_BINARY_DIR}/cross/${arch}-toolchain.cmake)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/toolchains/linux-gnu.cmake.in ${toolchain} @ONLY)
  # A cross build configured with another toolchain file cannot take this
  # one: it starts afresh (its objects are rebuilt, nothing else is lost).
  file(GLOB cross_systems ${CMAKE_BINARY_DIR}/cross/${arch}/CMakeFiles/*/CMakeSystem.cmake)
  foreach(system IN LISTS cross_systems)
    file(STRINGS ${system} included REGEX "^include\\(")
    if(NOT included STREQUAL "include(\"${toolchain}\")")
      file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/cross/${arch}/CMakeCache.txt ${CMAKE_BINARY_DIR}/cross/${arch}/CMakeFiles)
    endif()
  endforeach()
  set(missing)
  find_program(KV_CROSS_CXX_${arch} ${triple}-g++)
  if(NOT KV_CROSS_CXX_${arch})
    list(APPEND missing "${triple}-g++")
  endif()
  foreach(library IN LISTS KV_STUB_STATIC_LIBRARIES)
    if(NOT EXISTS /usr/lib/${triple}/${library})
      list(APPEND missing "/usr/lib/${triple}/${library}")
    endif()
  endforeach()
  if(missing)
    string(REPLACE ";" ", " missing "${missing}")
    set(reason "no ${missing} (scripts/install-deps installs the cross toolchain and libraries)")
    if(KV_CROSS_STUBS STREQUAL "ON")
      message(FATAL_ERROR "The static installer program for ${arch} cannot be built: ${reason}")
    endif()
    message(STATUS "No static installer program for ${arch}: ${reason}")
    list(APPEND KV_CROSS_STUB_MISSING "${arch}: ${reason}")
    continue()
  endif()

  set(cross_args
    -DCMAKE_TOOLCHAIN_FILE=${toolchain}
    -DCMAKE_BUILD_TYPE=Release
    -DKV_STUB_ONLY=ON
    -DKV_STUB_DIR=${KV_STUB_DIR}
    -DKV_WERROR=${KV_WERROR})
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    list(APPEND cross_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  # Built every time (its own build finds out quickly that nothing changed),
  # so edits of the installer's sources reach every architecture.
  ExternalProject_Add(kvinstall-stub-${arch}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    PREFIX ${CMAKE_BINARY_DIR}/cross/${arch}-steps
    BINARY_DIR ${CMAKE_BINARY_DIR}/cross/${arch}
    CMAKE_ARGS ${cross_args}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${KV_STUB_DIR}/${arch}/kvinstall)
  list(APPEND KV_CROSS_STUB_ARCHES ${arch})
  list(APPEND KV_CROSS_STUB_TARGETS kvinstall-stub-${arch})
endforeach()
