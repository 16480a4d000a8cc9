#!/usr/bin/env bash
# Serves one directory from vexo and from nginx on loopback, side by side, and prints vexo/nginx
# ratios for: downloading a 1 GiB file with curl (throughput), and wrk with 64 keep-alive
# connections on a 4 KiB file (requests per second). Needs a build in build/ (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-5}

need nginx:nginx-light wrk:wrk curl:curl
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

make_work

mkdir -p "$work/share" "$work/nginx"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/share/big.bin"
head -c 4096 /dev/urandom >"$work/share/small.bin"
# nginx's workers drop root: let them read the share.
chmod 755 "$work" "$work/share" && chmod 644 "$work/share/"*

VPORT=$(free_port)
NPORT=$(free_port)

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

for port in "$VPORT" "$NPORT"; do wait_for "http://127.0.0.1:$port/shared/small.bin"; done

for port in "$VPORT" "$NPORT"; do
  got=$(curl -s "http://127.0.0.1:$port/shared/small.bin" | cmp - "$work/share/small.bin" && echo same)
  [ "$got" = same ] || { echo "server on port $port does not serve the file" >&2; exit 1; }
done

download() { curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/shared/big.bin"; }
rps() {
  local out
  out=$(wrk -t1 -c64 -d"${DURATION}s" "http://127.0.0.1:$1/shared/small.bin")
  if grep -q "Non-2xx" <<<"$out"; then echo "wrk saw failed requests on port $1" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
# The median of several rounds, alternating the servers so that both see the same machine state.
vd=() nd=() vr=() nr=()
for _ in $(seq "$ROUNDS"); do
  vd+=("$(download "$VPORT")"); nd+=("$(download "$NPORT")")
  vr+=("$(rps "$VPORT")"); nr+=("$(rps "$NPORT")")
done
VD=$(median "${vd[@]}") ND=$(median "${nd[@]}") VR=$(median "${vr[@]}") NR=$(median "${nr[@]}")

awk -v vd="$VD" -v nd="$ND" -v vr="$VR" -v nr="$NR" 'BEGIN {
  printf "1 GiB download (curl):   vexo %.0f MB/s   nginx %.0f MB/s   ratio vexo/nginx %.3f (goal >= 0.95)\n", vd/1e6, nd/1e6, vd/nd
  printf "4 KiB file (wrk, 64 c):  vexo %.0f req/s  nginx %.0f req/s  ratio vexo/nginx %.3f (goal >= 1.0)\n", vr, nr, vr/nr
}'
