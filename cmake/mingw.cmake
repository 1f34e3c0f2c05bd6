# What the two mingw-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR (x86_64 or
# i686) and includes this. The posix thread model, for std::thread and std::mutex. Programs and
# libraries link the C++ and thread runtimes statically, so that they run without the
# toolchain's DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(lumdex_mingw_triple ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)

set(CMAKE_C_COMPILER ${lumdex_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${lumdex_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${lumdex_mingw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${lumdex_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)
