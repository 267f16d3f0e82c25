# Cross-building the Windows launcher with Debian's mingw-w64 (x86_64, posix threads). The
# libraries come from the sysroot that scripts/windows-deps builds; scripts/setup --windows
# prints its path, which the windows preset takes from KESTRUNE_WINDOWS_SYSROOT.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_kestrune_host x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${_kestrune_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kestrune_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_kestrune_host}-windres)

if(NOT KESTRUNE_WINDOWS_SYSROOT AND DEFINED ENV{KESTRUNE_WINDOWS_SYSROOT})
  set(KESTRUNE_WINDOWS_SYSROOT $ENV{KESTRUNE_WINDOWS_SYSROOT})
endif()
if(NOT KESTRUNE_WINDOWS_SYSROOT OR NOT EXISTS "${KESTRUNE_WINDOWS_SYSROOT}/.complete")
  message(FATAL_ERROR "KESTRUNE_WINDOWS_SYSROOT must name the sysroot made by "
                      "scripts/setup --windows (scripts/windows-deps --path prints it)")
endif()
# Try-compiles see the same variable.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRUNE_WINDOWS_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${KESTRUNE_WINDOWS_SYSROOT} /usr/${_kestrune_host})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the Windows libraries only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${KESTRUNE_WINDOWS_SYSROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Tests run through Wine (ctest and gtest_discover_tests use the emulator).
find_program(KESTRUNE_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUNE_WINE64})
