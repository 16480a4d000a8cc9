# Helpers shared by the bench scripts; sourced from the repository's root after `set -euo pipefail`.

ROOT=$PWD
VEXO=${VEXO_BIN:-$ROOT/build/vexo}

# Installs, from Debian, the packages of the commands that are missing: need COMMAND:PACKAGE ...
need() {
  local missing=() pair
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null || [ -x "/usr/sbin/${pair%%:*}" ] || missing+=("${pair#*:}")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  install_packages "${missing[@]}"
}

install_packages() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The median of the numbers given: one unlucky round on either side moves it little.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Waits until a URL answers (the server has started listening).
wait_for() {
  for _ in $(seq 100); do curl -s -o /dev/null "$1" && return 0; sleep 0.05; done
  echo "no answer from $1" >&2
  return 1
}

# A fresh work directory in $1 (default /tmp) as $work, removed on exit together with the
# processes listed in $pids and an nginx that wrote $work/nginx.pid.
make_work() {
  work=$(mktemp -d "${1:-/tmp}/vexo-bench.XXXXXX")
  pids=()
  trap remove_work EXIT
}
remove_work() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}

# nginx's temporary paths, all in $work/nginx: lines for the http block of its configuration.
nginx_temp_paths() {
  local kind
  for kind in client_body proxy fastcgi uwsgi scgi; do
    printf '  %s_temp_path %s/nginx/%s;\n' "$kind" "$work" "${kind#client_}"
  done
}
