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
# The HTTP tests of serving, start-up, the console, rights, the ordinary file operations and
# WebDAV (litmus, rclone, GNOME Files), and the outside clients of directory lists. Those of the
# file system's own edges (mounted images, temporary directories, full disks, directory archives
# of tens of thousands of entries) stay with Linux: Wine shows the host's file system rather than
# NTFS, and several of them take minutes under it.
wine_http=(clients containment dav edges file_server filter head host_check listing
  login_throttle pages router session shutdown slow_peers startup timeouts tree_ops upload)
VEXO_BIN="$PWD/build-windows/vexo/vexo.exe" node --test --test-concurrency=2 \
  $(printf 'tests/http/%s.test.mjs ' "${wine_http[@]}")
