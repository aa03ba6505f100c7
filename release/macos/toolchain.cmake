# Cross-builds for macOS with zig cc, one architecture per build tree.
# release/build-macos.sh sets PILVAX_ZIG (the zig executable) and
# PILVAX_ZIG_TARGET (aarch64-macos.11.0 or x86_64-macos.11.0) in the
# environment for both the configure and the build step.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20 is macOS 11

if(NOT DEFINED ENV{PILVAX_ZIG} OR NOT DEFINED ENV{PILVAX_ZIG_TARGET})
  message(FATAL_ERROR "PILVAX_ZIG and PILVAX_ZIG_TARGET are unset: run release/build-macos.sh")
endif()
if("$ENV{PILVAX_ZIG_TARGET}" MATCHES "^aarch64-")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()
# zig refuses the "-Wl,-v" of CMake's compiler check, so the check cannot
# find the pointer size: both targets are 64-bit.
set(CMAKE_SIZEOF_VOID_P 8)
get_filename_component(zig_lib "$ENV{PILVAX_ZIG}" DIRECTORY)
set(zig_lib "${zig_lib}/lib")

set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/cc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/c++")
set(CMAKE_AR "${CMAKE_CURRENT_LIST_DIR}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${CMAKE_CURRENT_LIST_DIR}/ranlib" CACHE FILEPATH "")
# No Xcode here: the target triple names the architecture and the minimum OS.
set(CMAKE_OSX_SYSROOT "" CACHE STRING "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
# No debug map: it names every object file with its path and time, and the
# linker's UUID, taken over the whole output, would carry them even after
# stripping.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-S")
# Nothing is installed with rewritten library paths.
set(CMAKE_INSTALL_NAME_TOOL /bin/true CACHE FILEPATH "")

# zig carries zlib.h among its macOS headers; macOS ships the library, so the
# link needs only a stub naming it.
set(ZLIB_INCLUDE_DIR "${zig_lib}/libc/include/any-macos-any" CACHE PATH "")
set(ZLIB_LIBRARY "${CMAKE_CURRENT_LIST_DIR}/libz.tbd" CACHE FILEPATH "")

# Nothing of this Linux host may enter a macOS link.
set(CMAKE_FIND_ROOT_PATH "${zig_lib}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
