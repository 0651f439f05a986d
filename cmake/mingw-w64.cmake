# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix
# thread model, for std::thread). Programs are linked statically, so that
# they run under Wine or on Windows without the compiler's DLLs beside them;
# CTest runs them through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VESK_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VESK_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESK_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VESK_MINGW_HOST}-windres)

# The libraries cross-built by scripts/build-mingw-libs.
if(NOT DEFINED VESK_MINGW_PREFIX)
    if(DEFINED ENV{VESK_MINGW_PREFIX})
        set(VESK_MINGW_PREFIX "$ENV{VESK_MINGW_PREFIX}")
    else()
        set(VESK_MINGW_PREFIX "$ENV{HOME}/.cache/vesk-mingw")
    endif()
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${VESK_MINGW_HOST} ${VESK_MINGW_PREFIX})
set(CMAKE_PREFIX_PATH ${VESK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)

# Tests (and GoogleTest's discovery of them) run through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
