# Cross-compiling for 32-bit Windows with Debian's mingw-w64 (the POSIX
# threads flavour, which std::thread and std::mutex need).
#
#   cmake -S . -B build-win32 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
#
# Test programs are run through Wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(OCTDB_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${OCTDB_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OCTDB_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${OCTDB_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OCTDB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(OCTDB_WINE NAMES wine)
if(OCTDB_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OCTDB_WINE})
endif()
