#!/usr/bin/env bash
# Installs everything the build and the tests need: Debian's packages (chromium for the browser
# tests, clang-19 with its sanitizer and libFuzzer runtimes for the checked build), then the web libraries and the browser driver from npm, pinned by package-lock.json.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-all-dev libssl-dev zlib1g-dev libexpat1-dev
  libgtest-dev googletest
  curl unzip python3 ca-certificates wget rclone litmus
  gvfs-backends libglib2.0-bin dbus-daemon
  chromium fonts-wqy-microhei
  dosfstools exfatprogs exfat-fuse
  clang-19 libclang-rt-19-dev
  openssl
  python3-tuspy
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine dpkg-dev
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
# The TLS proxy test puts nginx in front; any of Debian's nginx flavours will do (a benchmark may
# have installed another).
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || packages+=(nginx-light)

# The Windows build compiles expat from Debian's source package (apt-get source): the mirrors'
# source indexes are needed beside the binary ones.
deb_src=/etc/apt/sources.list.d/vexo-deb-src.sources
need_update=""
if [ -f /etc/apt/sources.list.d/debian.sources ] && ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ &&
  ! grep -qs '^deb-src' /etc/apt/sources.list; then
  sed -n '/^Types:/,$p' /etc/apt/sources.list.d/debian.sources | sed 's/^Types: .*/Types: deb-src/' |
    $SUDO tee "$deb_src" >/dev/null
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ -n "$need_update" ]; then
  $SUDO apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The build embeds the web libraries from node_modules: install them when they are missing or
# older than the lock file.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
