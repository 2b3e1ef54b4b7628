# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads, for std::thread and std::jthread).
# The libraries Debian only ships as sources are cross-built by scripts/windows-deps into KOLVIA_WINDOWS_DEPS;
# scripts/build-windows passes that folder. Programs built here run on this machine through Wine, which is
# how ctest runs the test executables.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)

if(NOT KOLVIA_WINDOWS_DEPS AND DEFINED ENV{KOLVIA_WINDOWS_DEPS})
  set(KOLVIA_WINDOWS_DEPS "$ENV{KOLVIA_WINDOWS_DEPS}")
endif()
# try_compile projects see the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KOLVIA_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet} ${KOLVIA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KOLVIA_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KOLVIA_WINE})
