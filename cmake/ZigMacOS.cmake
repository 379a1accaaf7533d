# Toolchain file: cross-compiles for macOS from Linux with Zig's clang (`zig c++`), its libc++,
# and the Darwin headers and libSystem stubs that Zig bundles. scripts/cross-macos.sh sets it
# up; by hand:
#
#   cmake -S . -B build/cross-macos/aarch64 -G Ninja --toolchain cmake/ZigMacOS.cmake \
#         -DKESTO_ZIG=/path/to/zig -DKESTO_MACOS_ARCH=aarch64 -DKESTO_CROSS_ROOT=/path/to/root
#
# KESTO_ZIG          the zig executable (Zig 0.11)
# KESTO_MACOS_ARCH   aarch64 or x86_64
# KESTO_CROSS_ROOT   the only place packages, headers and libraries are looked for: it must
#                    hold the target's dependencies (the header-only ones may be links to the
#                    build machine's). The build machine's /usr/include is never searched, as
#                    its C library headers would shadow Darwin's.
#
# Nothing built here runs on the build machine; tests are discovered only when run (which
# needs a Mac).

foreach(variable KESTO_ZIG KESTO_MACOS_ARCH KESTO_CROSS_ROOT)
  if(NOT ${variable})
    message(FATAL_ERROR "ZigMacOS.cmake: set ${variable} (see the top of cmake/ZigMacOS.cmake)")
  endif()
endforeach()
# try_compile projects read this file again and need the same answers.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTO_ZIG KESTO_MACOS_ARCH KESTO_CROSS_ROOT)

set(CMAKE_SYSTEM_NAME Darwin)
if(KESTO_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(KESTO_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  message(FATAL_ERROR "ZigMacOS.cmake: KESTO_MACOS_ARCH is aarch64 or x86_64, not '${KESTO_MACOS_ARCH}'")
endif()

# The target without a version takes Zig's default deployment target (macOS 11.7 on arm64),
# which is older than the product's (macOS 14), so anything too new for that shows here too.
set(CMAKE_C_COMPILER "${KESTO_ZIG}" cc -target ${KESTO_MACOS_ARCH}-macos)
set(CMAKE_CXX_COMPILER "${KESTO_ZIG}" c++ -target ${KESTO_MACOS_ARCH}-macos)
# Archives with Zig's own ar and ranlib (CMAKE_AR cannot carry the subcommand).
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "\"${KESTO_ZIG}\" ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "\"${KESTO_ZIG}\" ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "\"${KESTO_ZIG}\" ranlib <TARGET>")
endforeach()

set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/zig-macos/Rules.cmake")
# Only `cmake --install` would rewrite install names, and nothing built here is installed.
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool llvm-install-name-tool-14 install_name_tool true)

# No SDK: Zig brings the headers and libSystem. <sysdir.h> is the one header the code uses that
# Zig does not bundle: a stand-in with the manual page's declarations.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_C_FLAGS_INIT "-isystem ${CMAKE_CURRENT_LIST_DIR}/zig-macos")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${CMAKE_CURRENT_LIST_DIR}/zig-macos")

set(CMAKE_FIND_ROOT_PATH "${KESTO_CROSS_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
