#!/bin/sh
# Build GoogleTest (gtest only, static) for x86_64 mingw-w64 from Debian's
# source package and install it into a prefix. Idempotent.
#   usage: build-gtest-mingw.sh [PREFIX] [TOOLCHAIN_FILE]
# Needs: apt-get install --no-install-recommends googletest \
#          g++-mingw-w64-x86-64-posix cmake ninja-build (or make)
set -eu
PREFIX=${1:-/opt/mingw-gtest}
TOOLCHAIN=${2:-$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-w64.cmake}
SRC=/usr/src/googletest

if [ -f "$PREFIX/lib/cmake/GTest/GTestConfig.cmake" ] && [ -f "$PREFIX/lib/libgtest.a" ]; then
    echo "gtest for mingw already installed in $PREFIX"
    exit 0
fi
[ -f "$SRC/CMakeLists.txt" ] || { echo "missing $SRC: apt-get install googletest" >&2; exit 1; }

BUILD=$(mktemp -d "${TMPDIR:-/tmp}/gtest-mingw.XXXXXX")
trap 'rm -rf "$BUILD"' EXIT
GEN=""
command -v ninja >/dev/null 2>&1 && GEN="-G Ninja"

cmake -S "$SRC" -B "$BUILD" $GEN \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DBUILD_GMOCK=OFF \
    -DBUILD_SHARED_LIBS=OFF \
    -Dgtest_disable_pthreads=OFF \
    -DCMAKE_CXX_STANDARD=20
cmake --build "$BUILD" -j"$(nproc)"
cmake --install "$BUILD"
echo "gtest for mingw installed in $PREFIX"
