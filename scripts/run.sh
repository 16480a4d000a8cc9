#!/usr/bin/env bash
# Builds the server and shares DIRECTORY on PORT: scripts/run.sh DIRECTORY PORT [more options]
# Only the server is built, in build/, reusing a build that is already configured there (the test
# command's, say) whatever flags configured it, so that it starts at once after the tests.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 DIRECTORY PORT [options]" >&2
  exit 1
fi
dir=$1 port=$2
shift 2
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
if [ ! -f "$here/build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
fi
cmake --build "$here/build" --target vexo -j "${JOBS:-2}"
exec "$here/build/vexo" --path="$dir" --port="$port" "$@"
