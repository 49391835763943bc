# Cross compiling for Windows with Debian's MinGW-w64: one 32-bit program (i686), which runs on
# 32- and 64-bit Windows 7 SP1 and later, as the program it replaces did. The posix-thread variant:
# std::thread and std::mutex need it. Without a dependency prefix only the plain C++ units build
# (DES, platform/win32); with UPDATER_WINDOWS_PREFIX (scripts/setup-windows-deps prints it) the
# whole program builds against the static Qt 5, libcurl, SQLite and libsodium found there.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

# The toolchain file is read again for every try_compile, where only what is forwarded survives.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UPDATER_WINDOWS_PREFIX)
if(NOT UPDATER_WINDOWS_PREFIX AND DEFINED ENV{UPDATER_WINDOWS_PREFIX})
    set(UPDATER_WINDOWS_PREFIX "$ENV{UPDATER_WINDOWS_PREFIX}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
if(UPDATER_WINDOWS_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH "${UPDATER_WINDOWS_PREFIX}")
    list(APPEND CMAKE_PREFIX_PATH "${UPDATER_WINDOWS_PREFIX}")
    set(ENV{PKG_CONFIG_LIBDIR} "${UPDATER_WINDOWS_PREFIX}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: libstdc++, libgcc and winpthread linked in, no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test executables run under Wine when it is installed: Debian's 32-bit loader (package wine32,
# i386 multiarch), which runs them in a 64-bit Wine prefix as 64-bit Windows runs 32-bit programs.
find_program(UPDATER_WINE NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(UPDATER_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${UPDATER_WINE}")
endif()
