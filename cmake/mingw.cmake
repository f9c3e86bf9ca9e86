# Cross build for 32-bit Windows with Debian's mingw-w64 (POSIX threads
# variant, for std::thread); test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
# VELMORA_WINDOWS_ARCH x86_64 builds the same for 64-bit Windows, for hosts
# that cannot run 32-bit programs (and so no 32-bit Wine).
set(VELMORA_WINDOWS_ARCH i686 CACHE STRING "i686 (the product) or x86_64")
set(CMAKE_SYSTEM_PROCESSOR ${VELMORA_WINDOWS_ARCH})
set(triple ${VELMORA_WINDOWS_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The runtime libraries go into each executable, so Wine needs no DLL path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Wine's prefix lives in the build folder, never in ~/.wine.
# (--test: a program Wine ends before it writes anything runs once more.)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run --test ${CMAKE_BINARY_DIR}/wineprefix
                                  ${VELMORA_WINDOWS_ARCH})
