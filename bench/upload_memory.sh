#!/usr/bin/env bash
# Sends COUNT uploads of SIZE MiB at once to vexo (the page's POST /upload) and then the same
# bytes to nginx (WebDAV PUT into the same disk), one server after the other, and prints each
# server's largest resident memory during the uploads and what it still holds AFTER seconds later,
# beside the bound that README gives for vexo. Needs a build in build/ (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
COUNT=${COUNT:-200}
SIZE=${SIZE:-50}    # MiB per upload
AFTER=${AFTER:-10}  # seconds after the last answer
BOUND=${BOUND:-256} # MiB: README's bound on vexo's resident memory under this load

need nginx:nginx-light node:nodejs
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
"$NGINX" -V 2>&1 | grep -q with-http_dav_module || install_packages nginx-extras

# On the disk, not in memory: spilled and stored uploads must not count as anyone's memory.
make_work "${BENCH_DIR:-/var/tmp}"
mkdir -p "$work/share/up" "$work/tmp" "$work/nginx/body"
chmod 755 "$work" "$work/share" && chmod 777 "$work/share/up" "$work/nginx/body"

VPORT=$(free_port)
NPORT=$(free_port)
TMPDIR="$work/tmp" "$VEXO" --path="$work/share" --port="$VPORT" >/dev/null 2>"$work/vexo.err" &
VPID=$!
pids+=("$VPID")
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
$(nginx_temp_paths)
  server {
    listen 127.0.0.1:$NPORT;
    location /up/ { root $work/share; dav_methods PUT; client_max_body_size 0; }
  }
}
CONF
"$NGINX" -c "$work/nginx/nginx.conf"
NPID=$(cat "$work/nginx.pid")
wait_for "http://127.0.0.1:$VPORT/"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NPORT/" && break; sleep 0.05; done

# Resident memory in KiB of a process and its children, summed.
rss() { ps -o rss= -p "$1" --ppid "$1" | awk '{ s += $1 } END { print s + 0 }'; }
# Runs the uploads against one server: "peak_KiB after_KiB idle_KiB ok failed seconds".
run() {
  local pid=$1 port=$2 mode=$3 prefix=$4 idle peak=0 now out
  idle=$(rss "$pid")
  node bench/upload_memory.mjs "$port" "$COUNT" $((SIZE << 20)) "$mode" "$prefix" >"$work/client.out" &
  local client=$!
  while kill -0 "$client" 2>/dev/null; do
    now=$(rss "$pid")
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.2
  done
  wait "$client" || true
  sleep "$AFTER"
  read -r _ ok failed seconds <"$work/client.out"
  echo "$peak $(rss "$pid") $idle $ok $failed $seconds"
  rm -f "$work/share/up/"*
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
read -r vpeak vafter vidle vok vfail vsec <<<"$(run "$VPID" "$VPORT" post up)"
read -r npeak nafter nidle nok nfail nsec <<<"$(run "$NPID" "$NPORT" put /up)"
awk -v c="$COUNT" -v s="$SIZE" -v a="$AFTER" -v b="$BOUND" \
    -v vp="$vpeak" -v va="$vafter" -v vi="$vidle" -v vo="$vok" -v vf="$vfail" -v vs="$vsec" \
    -v np="$npeak" -v na="$nafter" -v ni="$nidle" -v no="$nok" -v nf="$nfail" -v ns="$nsec" 'BEGIN {
  printf "%d concurrent uploads of %d MiB; resident memory of the whole server (MiB):\n", c, s
  printf "vexo  POST /upload: idle %4.0f  peak %4.0f  %d s after %4.0f   (%d ok, %d failed, %.1f s)\n", vi / 1024, vp / 1024, a, va / 1024, vo, vf, vs
  printf "nginx PUT (dav):    idle %4.0f  peak %4.0f  %d s after %4.0f   (%d ok, %d failed, %.1f s)\n", ni / 1024, np / 1024, a, na / 1024, no, nf, ns
  printf "vexo peak against README bound of %d MiB: %.2f (goal <= 1.0); vexo/nginx peak %.1f\n", b, vp / 1024 / b, vp / np
}'
