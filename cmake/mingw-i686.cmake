# Cross-building for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686-posix):
#   cmake -S . -B build-win-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake ...
set(CMAKE_SYSTEM_PROCESSOR i686)
# What CTest runs the native checks in (32-bit Wine, in the i386 chroot of check_windows32.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR wine CACHE FILEPATH "Runs the Windows programs")
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
