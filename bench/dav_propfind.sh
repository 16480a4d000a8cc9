#!/usr/bin/env bash
# PROPFIND Depth 1 of a folder of 100,000 files: vexo's WebDAV against vexo's own JSON listing of
# the same folder (goal: no slower) and against nginx with its dav modules (dav-ext for PROPFIND),
# side by side on loopback. Prints the median times of ROUNDS rounds and the ratios. Needs a
# build in build/ (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
ROUNDS=${ROUNDS:-5}
ENTRIES=${ENTRIES:-100000}

need nginx:nginx-light curl:curl
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
DAV_EXT=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so
[ -f "$DAV_EXT" ] || install_packages libnginx-mod-http-dav-ext

make_work
mkdir -p "$work/share/big" "$work/nginx"
(cd "$work/share/big" && seq -f 'file-%06g.txt' 1 "$ENTRIES" | xargs touch)
chmod 755 "$work" "$work/share" "$work/share/big"

VPORT=$(free_port)
NPORT=$(free_port)
"$VEXO" --path="$work/share" --port="$VPORT" >/dev/null 2>&1 &
pids+=($!)
cat >"$work/nginx/nginx.conf" <<CONF
load_module $DAV_EXT;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
$(nginx_temp_paths)
  server {
    listen 127.0.0.1:$NPORT;
    location /dav/ { alias $work/share/; dav_methods PUT DELETE MKCOL COPY MOVE; dav_ext_methods PROPFIND OPTIONS; }
  }
}
CONF
"$NGINX" -c "$work/nginx/nginx.conf"
wait_for "http://127.0.0.1:$VPORT/"
wait_for "http://127.0.0.1:$NPORT/dav/"

# What file managers ask for in a folder view.
BODY='<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/><D:getetag/></D:prop></D:propfind>'
propfind() {
  curl -s -o "$work/out" -w '%{time_total}' -X PROPFIND -H 'Depth: 1' \
    -H 'Content-Type: application/xml' --data "$BODY" "http://127.0.0.1:$1/dav/big/"
}
listing() { curl -s -o "$work/out" -w '%{time_total}' "http://127.0.0.1:$VPORT/do?dowhat=list&filepath=big"; }

for port in "$VPORT" "$NPORT"; do
  propfind "$port" >/dev/null
  got=$(grep -o '<D:response>\|<D:response ' "$work/out" | wc -l)
  [ "$got" -eq $((ENTRIES + 1)) ] || { echo "port $port answered $got responses" >&2; exit 1; }
done

vp=() vl=() np=()
for _ in $(seq "$ROUNDS"); do
  vp+=("$(propfind "$VPORT")"); vl+=("$(listing)"); np+=("$(propfind "$NPORT")")
done
VP=$(median "${vp[@]}") VL=$(median "${vl[@]}") NP=$(median "${np[@]}")
awk -v vp="$VP" -v vl="$VL" -v np="$NP" -v n="$ENTRIES" 'BEGIN {
  printf "PROPFIND Depth 1, %d entries: vexo %.3f s   vexo JSON listing %.3f s   nginx dav-ext %.3f s\n", n, vp, vl, np
  printf "ratio vexo PROPFIND / vexo listing %.3f (goal <= 1.0)   ratio vexo / nginx (time) %.3f\n", vp/vl, vp/np
}'
