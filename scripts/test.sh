#!/usr/bin/env bash
# Builds everything and runs every test: unit tests (CTest), then the HTTP tests against the binary,
# then the browser tests (headless chromium driving the real page).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j 2
VEXO_BIN="$PWD/build/vexo" node --test --test-concurrency=2 tests/http/
VEXO_BIN="$PWD/build/vexo" node --test tests/browser/
