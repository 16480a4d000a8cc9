#!/usr/bin/env bash
# Lists and uploads through vexo and through nginx on loopback, side by side, and prints vexo/nginx
# ratios for: listing a directory of 100,000 files (vexo's JSON listing against nginx's autoindex
# in JSON, time per listing), and uploading a 1 GiB file with curl (vexo's POST /upload against
# nginx's WebDAV PUT into the same disk, throughput). Needs a build in build/ (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
FILES=${FILES:-100000}
LISTINGS=${LISTINGS:-10}  # listings per round and server
ROUNDS=${ROUNDS:-3}

need nginx:nginx-light curl:curl python3:python3
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
"$NGINX" -V 2>&1 | grep -q with-http_dav_module || install_packages nginx-extras

# On the disk, not in memory: uploads must reach the same file system for both servers.
make_work "${BENCH_DIR:-/var/tmp}"

mkdir -p "$work/share/many" "$work/share/up" "$work/nginx/body"
python3 - "$work/share/many" "$FILES" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open(os.path.join(root, f"file-{i:06d}.txt"), "wb") as f:
        f.write(b"x" * (i % 100))
PY
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/big.bin"
# nginx's workers drop root: let them read the share and write into the upload folder.
chmod 755 "$work" "$work/share" "$work/share/many" && chmod 777 "$work/share/up" "$work/nginx/body"

VPORT=$(free_port)
NPORT=$(free_port)

"$VEXO" --path="$work/share" --port="$VPORT" >/dev/null 2>&1 &
pids+=($!)

# nginx with its defaults, no access log (vexo keeps none), autoindex in JSON on the same
# directory, and WebDAV PUT without a size cap, its body buffer on the same disk as the share.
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
    location /shared/ { alias $work/share/; autoindex on; autoindex_format json; }
    location /up/ { root $work/share; dav_methods PUT; client_max_body_size 0; }
  }
}
CONF
"$NGINX" -c "$work/nginx/nginx.conf"

VLIST="http://127.0.0.1:$VPORT/do?dowhat=list&filepath=many"
NLIST="http://127.0.0.1:$NPORT/shared/many/"
for url in "$VLIST" "$NLIST"; do wait_for "$url"; done

# Both listings must name every file.
for url in "$VLIST" "$NLIST"; do
  got=$(curl -s "$url" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(len(d["files"] if isinstance(d, dict) else d))')
  [ "$got" = "$FILES" ] || { echo "$url lists $got entries, not $FILES" >&2; exit 1; }
done

# Seconds for LISTINGS listings, one after the other on one connection.
listing() {
  local args=() i
  for i in $(seq "$LISTINGS"); do args+=(-o /dev/null "$1"); done
  local start end
  start=$(date +%s.%N)
  curl -s "${args[@]}"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v n="$LISTINGS" 'BEGIN { print (e - s) / n }'
}
vexo_upload() {
  rm -f "$work/share/up/big.bin"
  curl -s -o /dev/null -w '%{speed_upload} %{http_code}' -F "folder=up" -F "file=@$work/big.bin;filename=big.bin" \
    "http://127.0.0.1:$VPORT/upload"
}
nginx_upload() {
  rm -f "$work/share/up/big.bin"
  curl -s -o /dev/null -w '%{speed_upload} %{http_code}' -T "$work/big.bin" "http://127.0.0.1:$NPORT/up/big.bin"
}
checked() {  # "speed code" -> speed, failing on a wrong status or a wrong file
  local speed=${1% *} code=${1#* }
  [ "$code" = 201 ] || { echo "upload answered $code" >&2; exit 1; }
  cmp -s "$work/big.bin" "$work/share/up/big.bin" || { echo "uploaded file differs" >&2; exit 1; }
  echo "$speed"
}
# The median of several rounds, alternating the servers so that both see the same machine state.
vl=() nl=() vu=() nu=()
for _ in $(seq "$ROUNDS"); do
  vl+=("$(listing "$VLIST")"); nl+=("$(listing "$NLIST")")
  sync; vu+=("$(checked "$(vexo_upload)")")
  sync; nu+=("$(checked "$(nginx_upload)")")
done
VL=$(median "${vl[@]}") NL=$(median "${nl[@]}") VU=$(median "${vu[@]}") NU=$(median "${nu[@]}")

awk -v vl="$VL" -v nl="$NL" -v vu="$VU" -v nu="$NU" -v n="$FILES" 'BEGIN {
  printf "listing %d files:       vexo %.1f ms   nginx %.1f ms   ratio vexo/nginx %.3f (goal <= 1.0)\n", n, vl*1e3, nl*1e3, vl/nl
  printf "1 GiB upload (curl):     vexo %.0f MB/s   nginx %.0f MB/s   ratio vexo/nginx %.3f (goal >= 0.9)\n", vu/1e6, nu/1e6, vu/nu
}'
