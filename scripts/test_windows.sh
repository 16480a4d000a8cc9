#!/usr/bin/env bash
# Builds the Windows programs (scripts/build_windows.sh) and runs their tests under Wine, in a
# Wine prefix of their own under build-windows/ (made on first use, without the .NET and browser
# components Wine would offer to install: nothing here needs them, and no window can be shown):
# the unit tests, then the HTTP tests against vexo.exe (tests/http/harness.mjs starts it through
# Wine; the tests that cannot hold there skip, each with its reason).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build_windows.sh
export WINEPREFIX="$PWD/build-windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
ctest --test-dir build-windows/vexo --output-on-failure
VEXO_BIN="$PWD/build-windows/vexo/vexo.exe" node --test --test-concurrency=2 tests/http/
