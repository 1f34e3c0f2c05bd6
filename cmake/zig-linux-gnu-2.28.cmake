# Builds for x86_64 Linux with glibc 2.28 or later (manylinux_2_28: RHEL 8 and its rebuilds)
# on a machine whose own glibc is newer, with Zig's toolchain (the ziglang package) through the
# wrappers in cmake/zig/:
#   LUMDEX_ZIG=/path/to/zig cmake -S . -B build-zig -DCMAKE_TOOLCHAIN_FILE=cmake/zig-linux-gnu-2.28.cmake
# The C++ library is Zig's libc++, linked statically, so the modules need only glibc's symbols.
# The target is this machine's own architecture: the programs run here (CTest, the suite).
if(DEFINED ENV{LUMDEX_ZIG})
  set(lumdex_zig $ENV{LUMDEX_ZIG})
else()
  find_program(lumdex_zig zig)
endif()
if(NOT lumdex_zig OR NOT EXISTS "${lumdex_zig}")
  message(FATAL_ERROR "no zig program: set LUMDEX_ZIG (pip install ziglang; its zig lies beside ziglang/__init__.py)")
endif()

set(lumdex_zig_wrappers ${CMAKE_CURRENT_LIST_DIR}/zig)
set(CMAKE_C_COMPILER ${lumdex_zig_wrappers}/cc)
set(CMAKE_CXX_COMPILER ${lumdex_zig_wrappers}/c++)
set(CMAKE_AR ${lumdex_zig_wrappers}/ar CACHE FILEPATH "zig ar")
set(CMAKE_RANLIB ${lumdex_zig_wrappers}/ranlib CACHE FILEPATH "zig ranlib")

# Unwinding goes through the system's libgcc_s, not through Zig's static libunwind: glibc ends
# a thread (pthread_exit, as Python 3.13 ends a daemon thread at exit) by a forced unwind in
# libgcc_s, which calls the personality routine of each of our frames; that routine must use the
# same unwinder, or it reads the unwinder's context wrongly and the process crashes. Every
# manylinux system has libgcc_s.so.1 (its _Unwind_* symbols are GCC_3.0's).
find_file(LUMDEX_LIBGCC_S libgcc_s.so.1
  PATHS /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib64 /usr/lib64 NO_DEFAULT_PATH)
if(NOT LUMDEX_LIBGCC_S)
  message(FATAL_ERROR "no libgcc_s.so.1 for the unwinder (Debian: libgcc-s1)")
endif()
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT ${LUMDEX_LIBGCC_S})
set(CMAKE_C_STANDARD_LIBRARIES_INIT ${LUMDEX_LIBGCC_S})
# A program built here runs here, against this system's newer libgcc_s and libpython (the
# failure probe): their own needs of glibc are this system's business, not the program's.
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,--allow-shlib-undefined)

# Debian's CPython headers take pyconfig.h from the multiarch folder
# (/usr/include/x86_64-linux-gnu/python3.X), which Zig does not search, and which holds the
# system C library's own headers beside them: only the Python folders are made visible.
file(GLOB lumdex_multiarch_pythons /usr/include/x86_64-linux-gnu/python3*)
if(lumdex_multiarch_pythons)
  set(lumdex_multiarch ${CMAKE_BINARY_DIR}/zig-python-multiarch)
  file(MAKE_DIRECTORY ${lumdex_multiarch}/x86_64-linux-gnu)
  foreach(folder IN LISTS lumdex_multiarch_pythons)
    get_filename_component(name ${folder} NAME)
    if(NOT EXISTS ${lumdex_multiarch}/x86_64-linux-gnu/${name})
      file(CREATE_LINK ${folder} ${lumdex_multiarch}/x86_64-linux-gnu/${name} SYMBOLIC)
    endif()
  endforeach()
  set(CMAKE_CXX_FLAGS_INIT "-idirafter ${lumdex_multiarch}")
endif()
