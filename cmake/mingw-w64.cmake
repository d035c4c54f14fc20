# Cross toolchain: Debian 12 mingw-w64 (posix threads) -> x86_64 Windows,
# tests run under Wine 8 (64-bit loader only).
#
# Cache variable KELVARIX_MINGW_GTEST_PREFIX: where GoogleTest built for
# mingw is installed (see build-gtest-mingw.sh). Default /opt/mingw-gtest.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kvx_triple x86_64-w64-mingw32)

# posix-thread variants: the win32 variant lacks std::mutex/std::thread,
# which GoogleTest needs. The unsuffixed names point to win32 by default.
set(CMAKE_C_COMPILER   ${_kvx_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kvx_triple}-g++-posix)
set(CMAKE_RC_COMPILER  ${_kvx_triple}-windres)

set(KELVARIX_MINGW_GTEST_PREFIX "/opt/mingw-gtest" CACHE PATH
    "Install prefix of GoogleTest built for mingw-w64")

set(CMAKE_FIND_ROOT_PATH /usr/${_kvx_triple} ${KELVARIX_MINGW_GTEST_PREFIX})
# Programs (e.g. python, git) come from the host; libraries, headers and
# CMake packages only from the target roots.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static executables: no libstdc++-6.dll, libgcc_s_seh-1.dll or
# libwinpthread-1.dll needed next to the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Lets ctest and gtest_discover_tests run the .exe files: tools/wine-run
# starts Wine's loader, /usr/lib/wine/wine64 (Debian 12 has no
# /usr/bin/wine64; /usr/bin/wine is a wrapper that prints a "wine32 is
# missing" hint on stderr unless WINEDEBUG=-all), and runs a program once
# more only when Wine ended it before it printed anything.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run)

# Pass the prefix into try_compile() projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVARIX_MINGW_GTEST_PREFIX)

# gtest_discover_tests(): list the tests when ctest runs (as the test user,
# under Wine), not POST_BUILD, which would start Wine during the build (as
# root, creating ~/.wine). Needs a build tree the test user can write.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
