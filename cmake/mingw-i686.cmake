# Cross build of tlkcom.dll: 32-bit Windows with mingw-w64 (the posix thread
# model, for std::thread and std::mutex), the C and C++ runtimes linked in
# statically so that the DLL needs nothing beside the system's own DLLs, and
# SSE2 floating point so that double arithmetic rounds as on x86_64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TLK_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TLK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TLK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TLK_MINGW_PREFIX}-windres)
set(CMAKE_AR ${TLK_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TLK_MINGW_PREFIX}-ranlib CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${TLK_MINGW_PREFIX}-dlltool CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${TLK_MINGW_PREFIX}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${TLK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine (scripts/test-windows sets WINEPREFIX).
find_program(TLK_WINE wine)
if(TLK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TLK_WINE})
endif()
