#!/usr/bin/env bash
# Builds everything (and the server once more as Release, which must be as free of warnings) and
# runs every test: unit tests (CTest), then the HTTP tests against the binary,
# then the browser tests (headless chromium driving the real page); then the Windows build's unit
# tests under Wine (scripts/test_windows.sh); then the same unit and HTTP
# tests on the checked build (AddressSanitizer and UndefinedBehaviorSanitizer, scripts/fuzz.sh),
# and every fuzz target for FUZZ_SECONDS (default 5) from its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
# Warnings fail the build here, as in CI.
export VEXO_WERROR=ON
bash scripts/check_layers.sh
bash scripts/build.sh
# The Release build (-O3) must be as free of warnings: only the server, into a directory of its own.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_WERROR=ON >/dev/null
cmake --build build-release --target vexo -j "${JOBS:-2}"
ctest --test-dir build --output-on-failure -j 2
VEXO_BIN="$PWD/build/vexo" node --test --test-concurrency=2 tests/http/
VEXO_BIN="$PWD/build/vexo" node --test tests/browser/
bash scripts/test_windows.sh
bash scripts/fuzz.sh 0
ctest --test-dir build-fuzz --output-on-failure -j 2
VEXO_CHECKED_BUILD=1 VEXO_BIN="$PWD/build-fuzz/vexo" node --test --test-concurrency=2 tests/http/
bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
