# Cross-compiling for 64-bit Windows with Debian's mingw-w64 toolchain.
# The -posix compilers are named directly: the win32 thread model (Debian's
# default alternative) lacks std::mutex, std::thread and friends.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LQ_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LQ_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${LQ_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${LQ_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Search the mingw sysroot and the dependency prefix only: never the build
# machine's /usr/include or /usr/lib (glibc headers break the build).
set(CMAKE_FIND_ROOT_PATH /usr/${LQ_MINGW_TRIPLE})
# LQ_MINGW_PREFIX: the cross-built libraries (OpenSSL, libcurl, GoogleTest).
if(LQ_MINGW_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${LQ_MINGW_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${LQ_MINGW_PREFIX})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LQ_MINGW_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under wine.
find_program(LQ_WINE wine)
if(LQ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LQ_WINE})
endif()
