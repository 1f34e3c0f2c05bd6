#ifndef Py_CONFIG_H
#define Py_CONFIG_H

/* CPython 3.13's configuration for Windows, as an extension module compiled by mingw-w64's GCC
   needs it. The interpreter itself is the official MSVC build (python313.dll, with the
   interpreter lock), so every size and alignment that shapes a structure shared with it must be
   MSVC's, not GCC's: notably long is 4 bytes, wchar_t 2, and max_align_t aligns like a double. */

#if !defined(_WIN32) || !defined(__GNUC__)
#error "this pyconfig.h is for mingw-w64 GCC only"
#endif

#include <io.h>
#include <stdio.h>

#define MS_WIN32
#define MS_WINDOWS
#ifdef _WIN64
#define MS_WIN64
#endif
#define NT_THREADS
#define WITH_THREAD

/* The core is python313.dll: its functions and data are imported, the init function exported. */
#define Py_ENABLE_SHARED 1
#define MS_COREDLL
#define HAVE_DECLSPEC_DLL

#define PLATFORM "win32"
#define COMPILER "[gcc]"
#define Py_WINVER 0x0A00
#define Py_NTDDI NTDDI_WIN10

#define LONG_BIT 32
#define WORD_BIT 32
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define ALIGNOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_PID_T SIZEOF_INT
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define ALIGNOF_MAX_ALIGN_T 8
#ifdef MS_WIN64
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define ALIGNOF_SIZE_T 8
#define SIZEOF_HKEY 8
#else
#define SIZEOF_VOID_P 4
#define SIZEOF_SIZE_T 4
#define ALIGNOF_SIZE_T 4
#define SIZEOF_HKEY 4
#endif

/* mingw-w64 declares ssize_t with the width of a pointer, as MSVC's Py_ssize_t is. */
#define HAVE_SSIZE_T 1
#define HAVE_UINTPTR_T 1
#define HAVE_INTPTR_T 1
#define PY_LONG_LONG long long
#define PY_LLONG_MIN LLONG_MIN
#define PY_LLONG_MAX LLONG_MAX
#define PY_ULLONG_MAX ULLONG_MAX
#define PY_UINT32_T uint32_t
#define PY_UINT64_T uint64_t
#define PY_INT32_T int32_t
#define PY_INT64_T int64_t

#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
#define HAVE_LARGEFILE_SUPPORT
#define HAVE_WCHAR_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_ERRNO_H 1
#define HAVE_FCNTL_H 1
#define HAVE_SIGNAL_H 1
#define HAVE_STDDEF_H 1
#define HAVE_DYNAMIC_LOADING
#define WITH_PYMALLOC 1
#define WITH_DOC_STRINGS 1

#endif /* !Py_CONFIG_H */
