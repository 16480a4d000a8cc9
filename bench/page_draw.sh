#!/usr/bin/env bash
# Drawing of large listings in the page (2,000 and 20,000 entries) against a plain DOM build of the
# same rows in the same headless chromium: prints both times and the ratio page/plain (goal: at most
# 2 for 2,000 rows). Needs a build in build/ (scripts/build.sh) and chromium (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
echo "load: $(uptime)"
VEXO_BIN="$VEXO" node bench/page_draw.mjs
