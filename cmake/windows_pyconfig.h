/* The build settings the interpreter's headers read, for an extension built
   for 64-bit Windows with mingw-w64 against the stable ABI alone. A Windows
   interpreter ships its own configuration header; none is reachable on the
   build machine, so the host's CPython headers are copied into the build
   folder at configure time with this file as their pyconfig.h
   (cmake/WindowsPythonModule.cmake). Only what the headers of the limited
   API test is set here; everything else of a full Windows configuration
   concerns building the interpreter itself. */
#ifndef VTSCN_WINDOWS_PYCONFIG_H
#define VTSCN_WINDOWS_PYCONFIG_H

/* A build outside the limited API would see structures whose layout this
   file does not describe. */
#ifndef Py_LIMITED_API
#error "this configuration serves only builds against the stable ABI (define Py_LIMITED_API)"
#endif
#if !defined(_WIN64) || !defined(__x86_64__)
#error "this configuration describes 64-bit Windows on x86-64"
#endif

/* Windows, and its 64-bit form: the headers declare the Windows-only calls
   and take the Windows paths (no unistd.h); MS_WIN32 and MS_WIN64 are what
   every Windows build of the interpreter defines beside it. */
#define MS_WINDOWS
#define MS_WIN32
#define MS_WIN64

/* The interpreter lives in a DLL (python3.dll forwards to the versioned
   one): its functions and data are imported, the module's init function is
   exported. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* The LLP64 model: long stays 32 bits, pointers and sizes are 64;
   Py_ssize_t is then made from intptr_t. wchar_t is one UTF-16 unit. */
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_WCHAR_T 2

/* The compiler knows the sizes; a value above that disagrees with it would
   give structures and calls another layout than the interpreter's. */
#if __SIZEOF_INT__ != SIZEOF_INT || __SIZEOF_LONG__ != SIZEOF_LONG || __SIZEOF_LONG_LONG__ != SIZEOF_LONG_LONG || \
    __SIZEOF_POINTER__ != SIZEOF_VOID_P || __SIZEOF_SIZE_T__ != SIZEOF_SIZE_T || __SIZEOF_WCHAR_T__ != SIZEOF_WCHAR_T
#error "the compiler's type sizes are not those of 64-bit Windows"
#endif

#endif /* VTSCN_WINDOWS_PYCONFIG_H */
