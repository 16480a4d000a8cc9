#!/usr/bin/env bash
# Builds the Windows programs (scripts/build_windows.sh) and runs their unit tests under Wine, in a
# Wine prefix of their own under build-windows/ (made on first use, without the .NET and browser
# components Wine would offer to install: nothing here needs them, and no window can be shown).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build_windows.sh
export WINEPREFIX="$PWD/build-windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
ctest --test-dir build-windows/vexo --output-on-failure
