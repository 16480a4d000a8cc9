#!/usr/bin/env bash
# Cross-builds the Windows programs into build-windows/vexo with Debian's mingw-w64, each one
# static .exe that imports only DLLs every Windows has: the server (vexo.exe) and the unit tests
# that run on Windows (vexo_unit_tests.exe). Run the tests with scripts/test_windows.sh. The
# libraries Debian ships no Windows build of are built here from Debian's own sources, once, into
# build-windows/deps: expat (apt-get source) and GoogleTest (/usr/src/googletest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
root=$PWD
out=$root/build-windows
deps=$out/deps
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=${JOBS:-2}
export VEXO_WIN_DEPS=$deps
mkdir -p "$deps/include" "$out/src"

# Boost is headers only here: Debian's, seen through a directory of their own so that the build
# machine's other headers (glibc's, OpenSSL's) never reach the Windows compiler.
ln -sfn /usr/include/boost "$deps/include/boost"

cross_build() {  # source directory, build directory, extra CMake options...
  local src=$1 dir=$2
  shift 2
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || { tail -30 "$dir/build.log" >&2; exit 1; }
  cmake --install "$dir" >/dev/null
}

if [ ! -f "$deps/lib/libexpat.a" ]; then
  # The newest of Debian's versions whose source the mirror still holds.
  rm -rf "$out/src/expat" && mkdir -p "$out/src/expat"
  fetched=""
  for version in $(apt-cache showsrc expat | awk '/^Version:/ {print $2}' | sort -rV); do
    if (cd "$out/src/expat" && apt-get source -qq "expat=$version" >/dev/null 2>&1); then
      fetched=$version
      break
    fi
  done
  [ -n "$fetched" ] || { echo "no source of Debian's expat could be fetched (deb-src missing?)" >&2; exit 1; }
  expat_src=$(find "$out/src/expat" -mindepth 1 -maxdepth 1 -type d -name 'expat-*' | head -1)/expat
  # Without DTD support: the server refuses every document type anyway, and Debian's security
  # patches test XML_DTD's value, which only its autotools build gives one.
  cross_build "$expat_src" "$out/src/expat-build" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
    -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF \
    -DEXPAT_BUILD_PKGCONFIG=OFF -DEXPAT_DTD=OFF
  echo "expat $fetched built for Windows"
fi

if [ ! -f "$deps/lib/libgtest.a" ]; then
  cross_build /usr/src/googletest "$out/src/googletest-build" -Dgtest_disable_pthreads=OFF
  echo "GoogleTest built for Windows"
fi

cmake -S . -B "$out/vexo" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DVEXO_WERROR="${VEXO_WERROR:-OFF}" >/dev/null
cmake --build "$out/vexo" -j "$jobs" ${VEXO_WIN_TARGETS:+--target $VEXO_WIN_TARGETS}

# Each program must start on a bare Windows: it may import only the system's own DLLs.
system_dlls='^(advapi32|bcrypt|iphlpapi|kernel32|msvcrt|mswsock|ntdll|shell32|user32|ws2_32)\.dll$'
for exe in "$out"/vexo/*.exe; do
  foreign=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' |
    grep -Ev "$system_dlls" || true)
  if [ -n "$foreign" ]; then
    echo "$(basename "$exe") needs DLLs Windows does not have: $foreign" >&2
    exit 1
  fi
done
