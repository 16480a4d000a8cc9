#!/usr/bin/env bash
# Serves one directory from vexo, nginx and lighttpd (Debian's, each with two workers) on loopback,
# side by side, and prints vexo/peer ratios for: downloading a 1 GiB file with curl (throughput),
# and wrk with 64 connections on a 4 KiB file (requests per second), kept alive, and with a new
# connection for every request. Needs a build in build/ (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-5}

need nginx:nginx-light lighttpd:lighttpd wrk:wrk curl:curl
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
LIGHTTPD=$(command -v lighttpd || echo /usr/sbin/lighttpd)

make_work

mkdir -p "$work/share" "$work/nginx" "$work/lighttpd"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/share/big.bin"
head -c 4096 /dev/urandom >"$work/share/small.bin"
# nginx's workers drop root: let them read the share.
chmod 755 "$work" "$work/share" && chmod 644 "$work/share/"*

VPORT=$(free_port)
NPORT=$(free_port)
LPORT=$(free_port)

"$VEXO" --path="$work/share" --port="$VPORT" >/dev/null 2>&1 &
pids+=($!)

# nginx as an office would run it, serving the same directory: its defaults, plus no access log
# (vexo keeps none) and no cap on requests per connection (so neither side reconnects under wrk).
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  sendfile on;
  tcp_nopush on;
  access_log off;
  keepalive_requests 10000000;
$(nginx_temp_paths)
  server {
    listen 127.0.0.1:$NPORT;
    location /shared/ { alias $work/share/; autoindex on; }
  }
}
CONF
"$NGINX" -c "$work/nginx/nginx.conf"

# lighttpd the same way: its defaults, two workers, no access log, no cap on requests per
# connection.
cat >"$work/lighttpd/lighttpd.conf" <<CONF
server.modules = ("mod_alias")
server.document-root = "$work/share"
server.bind = "127.0.0.1"
server.port = $LPORT
server.max-worker = 2
server.errorlog = "$work/lighttpd/error.log"
server.max-keep-alive-requests = 10000000
alias.url = ("/shared/" => "$work/share/")
include_shell "/usr/share/lighttpd/create-mime.conf.pl"
CONF
# In a session of its own: with workers, lighttpd's master stops them by signalling its whole
# process group, which would otherwise be this script and whatever ran it.
setsid "$LIGHTTPD" -D -f "$work/lighttpd/lighttpd.conf" &
pids+=($!)

for port in "$VPORT" "$NPORT" "$LPORT"; do wait_for "http://127.0.0.1:$port/shared/small.bin"; done

for port in "$VPORT" "$NPORT" "$LPORT"; do
  got=$(curl -s "http://127.0.0.1:$port/shared/small.bin" | cmp - "$work/share/small.bin" && echo same)
  [ "$got" = same ] || { echo "server on port $port does not serve the file" >&2; exit 1; }
done

download() { curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/shared/big.bin"; }
# Requests per second of wrk on port $1; more arguments go to wrk ("-H Connection: close" makes it
# open a new connection for every request).
rps() {
  local port=$1 out
  shift
  out=$(wrk -t1 -c64 -d"${DURATION}s" "$@" "http://127.0.0.1:$port/shared/small.bin")
  if grep -q "Non-2xx" <<<"$out"; then echo "wrk saw failed requests on port $port" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
# The median of several rounds, taking the servers in turn so that all see the same machine state.
declare -A runs
for round in $(seq "$ROUNDS"); do
  for server in vexo:$VPORT nginx:$NPORT lighttpd:$LPORT; do
    name=${server%%:*} port=${server#*:}
    runs[$name.download]+=" $(download "$port")"
    runs[$name.kept]+=" $(rps "$port")"
    runs[$name.fresh]+=" $(rps "$port" -H "Connection: close")"
  done
  echo "round $round of $ROUNDS done" >&2
done
declare -A M
for key in "${!runs[@]}"; do
  # shellcheck disable=SC2086
  M[$key]=$(median ${runs[$key]})
done

line() {  # LABEL UNIT SCALE KEY GOAL
  awk -v label="$1" -v unit="$2" -v scale="$3" -v v="${M[vexo.$4]}" -v n="${M[nginx.$4]}" \
    -v l="${M[lighttpd.$4]}" -v goal="$5" 'BEGIN {
    printf "%-34s vexo %7.0f  nginx %7.0f  lighttpd %7.0f %s   vexo/nginx %.3f  vexo/lighttpd %.3f  (goal: %s)\n",
      label, v / scale, n / scale, l / scale, unit, v / n, v / l, goal
  }'
}
line "1 GiB download (curl)" "MB/s" 1e6 download ">= 0.95 x nginx"
line "4 KiB, 64 kept-alive connections" "req/s" 1 kept ">= 1.0 x lighttpd"
line "4 KiB, new connection per request" "req/s" 1 fresh ">= 1.0 x nginx"
