#!/usr/bin/env bash
# Holds 10,000 idle, 1,000 slowloris and 40 stalled-login connections open against vexo, with 200
# clients that send whole 1 MB logins and go away at once, over and over, and 600 connections
# that ask for the listing of a 10,000-file folder and read nothing, and 40 that send a chunked
# login whose first chunk line never ends (ABANDONED=0 UNREAD=0 CHUNKED=0 leave
# those out), and, at the same time, the same attack against nginx serving the same directory;
# meanwhile measures a fresh client's GET of a 4 KiB file (a new connection each time, with curl),
# asking the two servers in turn so that both see the same machine. Prints each server's latencies under attack
# (and without it, for reference), the ratios vexo/nginx, and the largest resident memory.
# Needs a build in build/ (scripts/build.sh). Runs as root or with enough descriptors allowed.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
IDLE=${IDLE:-10000}
SLOWLORIS=${SLOWLORIS:-1000}
STALLED=${STALLED:-40}
ABANDONED=${ABANDONED:-200}
UNREAD=${UNREAD:-600}
CHUNKED=${CHUNKED:-40}
UNREAD_FILES=${UNREAD_FILES:-10000}
DURATION=${DURATION:-45}  # seconds under attack; past vexo's 30 s head time-out
BASELINE=${BASELINE:-5}

# SERVER_NOFILE (say 4096): both servers run with this many descriptors, far fewer than the attack
# opens, so that what is measured is how each admits a fresh client while its table is full.
SERVER_NOFILE=${SERVER_NOFILE:-}
limit_server() { [ -z "$SERVER_NOFILE" ] || ulimit -n "$SERVER_NOFILE"; }

need nginx:nginx-light curl:curl node:nodejs
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
# Each server and each attacker holds some 11,000 connections.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((IDLE + SLOWLORIS + STALLED + ABANDONED + UNREAD + CHUNKED + 1000)) ]; then
  echo "need $((IDLE + SLOWLORIS + STALLED + ABANDONED + UNREAD + CHUNKED + 1000)) descriptors, have $(ulimit -n)" >&2
  exit 1
fi

make_work

mkdir -p "$work/share" "$work/nginx"
head -c 4096 /dev/urandom >"$work/share/small.bin"
chmod 755 "$work" "$work/share" && chmod 644 "$work/share/small.bin"
# The folder whose listing the unread clients ask for.
mkdir -p "$work/share/big"
(cd "$work/share/big" && seq -f 'file-%05g.txt' "$UNREAD_FILES" | xargs touch)

VPORT=$(free_port)
NPORT=$(free_port)
(limit_server && exec "$VEXO" --path="$work/share" --port="$VPORT") >/dev/null 2>"$work/vexo.err" &
VPID=$!
pids+=("$VPID")

# nginx with its defaults (time-outs included), allowed as many connections as the attack opens.
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile ${SERVER_NOFILE:-$(ulimit -n)};
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $(( ${SERVER_NOFILE:-$(ulimit -n)} - 100 )); }
http {
  include /etc/nginx/mime.types;
  sendfile on;
  access_log off;
$(nginx_temp_paths)
  server {
    listen 127.0.0.1:$NPORT;
    location /shared/ { alias $work/share/; }
  }
}
CONF
"$NGINX" -c "$work/nginx/nginx.conf"
for port in "$VPORT" "$NPORT"; do wait_for "http://127.0.0.1:$port/shared/small.bin"; done

# Fresh-client GETs for $1 seconds, vexo and nginx in turn: one line per request and server, the
# time in ms or "fail", into $2.vexo and $2.nginx.
get_ms() {
  local out
  out=$(curl -s -o /dev/null --max-time 10 -w '%{http_code} %{time_total}' \
    "http://127.0.0.1:$1/shared/small.bin" || true)
  if [ "${out%% *}" = 200 ]; then awk '{ printf "%.3f\n", $2 * 1000 }' <<<"$out"; else echo fail; fi
}
measure() {
  local end=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$end" ]; do
    get_ms "$VPORT" >>"$2.vexo"
    get_ms "$NPORT" >>"$2.nginx"
  done
}
# "median p99 max failures count" of a measure output.
summary() {
  grep -v fail "$1" | sort -g | awk -v fails="$(grep -c fail "$1" || true)" '
    { v[NR] = $1 }
    END { if (NR == 0) { print "- - - " fails " " fails; exit }
          p = int(NR * 0.99); if (p < 1) p = 1
          print v[int((NR + 1) / 2)], v[p], v[NR], fails, NR + fails }'
}
# Resident memory in KiB of a process and its children, every half second, into a file.
sample_rss() {
  while kill -0 "$1" 2>/dev/null; do
    ps -o rss= -p "$1" --ppid "$1" | awk '{ s += $1 } END { print s }'
    sleep 0.5
  done >"$2"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
measure "$BASELINE" "$work/base"
NPID=$(cat "$work/nginx.pid")
sample_rss "$VPID" "$work/vexo.rss" &
pids+=($!)
sample_rss "$NPID" "$work/nginx.rss" &
pids+=($!)
EXTRA=(--abandoned="$ABANDONED" --unread="$UNREAD" --unread-path=big --chunked="$CHUNKED")
node bench/attack.mjs "$VPORT" "$IDLE" "$SLOWLORIS" "$STALLED" "${EXTRA[@]}" >"$work/vexo.attack" &
VATTACK=$!
pids+=("$VATTACK")
node bench/attack.mjs "$NPORT" "$IDLE" "$SLOWLORIS" "$STALLED" "${EXTRA[@]}" >"$work/nginx.attack" &
NATTACK=$!
pids+=("$NATTACK")
for _ in $(seq 600); do
  grep -q ready "$work/vexo.attack" && grep -q ready "$work/nginx.attack" && break
  sleep 0.1
done
measure "$DURATION" "$work/load"
kill "$VATTACK" "$NATTACK"
wait "$VATTACK" "$NATTACK" || true

read -r vb _ _ _ _ <<<"$(summary "$work/base.vexo")"
read -r nb _ _ _ _ <<<"$(summary "$work/base.nginx")"
read -r vm vp vx vf vn <<<"$(summary "$work/load.vexo")"
read -r nm np nx nf nn <<<"$(summary "$work/load.nginx")"
vrss=$(sort -g "$work/vexo.rss" | tail -1)
nrss=$(sort -g "$work/nginx.rss" | tail -1)
echo "attack: $IDLE idle + $SLOWLORIS slowloris + $STALLED stalled logins + $ABANDONED abandoned 1 MB logins" \
  "+ $CHUNKED endless chunk lines" \
  "+ $UNREAD unread listings of $UNREAD_FILES files, $DURATION s"
[ -z "$SERVER_NOFILE" ] || echo "servers limited to $SERVER_NOFILE descriptors each (nginx: each worker)"
echo "vexo attacker:  $(tail -1 "$work/vexo.attack")"
echo "nginx attacker: $(tail -1 "$work/nginx.attack")"
awk -v vb="$vb" -v nb="$nb" -v vm="$vm" -v vp="$vp" -v vx="$vx" -v vf="$vf" -v vn="$vn" \
    -v nm="$nm" -v np="$np" -v nx="$nx" -v nf="$nf" -v nn="$nn" -v vrss="$vrss" -v nrss="$nrss" 'BEGIN {
  printf "4 KiB GET, fresh client, no attack:  vexo median %.2f ms   nginx median %.2f ms\n", vb, nb
  printf "under attack, vexo:  median %.2f ms  p99 %.2f ms  max %.2f ms  failed %d of %d\n", vm, vp, vx, vf, vn
  printf "under attack, nginx: median %.2f ms  p99 %.2f ms  max %.2f ms  failed %d of %d\n", nm, np, nx, nf, nn
  printf "ratio vexo/nginx under attack: median %.3f  p99 %.3f (goal <= 1.0)\n", vm / nm, vp / np
  printf "largest resident memory under attack: vexo %.0f MiB, nginx %.0f MiB (all processes)\n", vrss / 1024, nrss / 1024
}'
