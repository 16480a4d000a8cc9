#!/usr/bin/env bash
# A 1 GiB upload through /resumable/ (tus) against a plain POST /upload of the same file to the
# same server, in one run, and prints the time ratio resumable/plain (goal: at most 1.10). The
# resumable upload is timed twice: curl (POST, then one PATCH with the whole file) and
# tus-js-client in Node (its defaults: one PATCH). Needs a build in build/ (scripts/build.sh)
# and node_modules (npm ci).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
MIB=${MIB:-1024}
ROUNDS=${ROUNDS:-3}

need curl:curl node:nodejs

# On the disk, not in memory, as a real upload lands.
make_work "${BENCH_DIR:-/var/tmp}"
mkdir -p "$work/share/up"
head -c $((MIB * 1024 * 1024)) /dev/urandom >"$work/big.bin"
SIZE=$(stat -c %s "$work/big.bin")

PORT=$(free_port)
"$VEXO" --path="$work/share" --port="$PORT" >/dev/null 2>&1 &
pids+=($!)
BASE="http://127.0.0.1:$PORT"
wait_for "$BASE/"

b64() { printf %s "$1" | base64 -w0; }
same() {
  cmp -s "$work/big.bin" "$work/share/up/big.bin" || { echo "uploaded file differs" >&2; exit 1; }
  rm -f "$work/share/up/big.bin"
}

plain() {  # seconds
  local out
  out=$(curl -s -o /dev/null -w '%{time_total} %{http_code}' -F "folder=up" \
    -F "file=@$work/big.bin;filename=big.bin" "$BASE/upload")
  [ "${out#* }" = 201 ] || { echo "upload answered ${out#* }" >&2; exit 1; }
  same
  echo "${out% *}"
}

tus_curl() {  # seconds, curl's own for the creation and the PATCH with the whole file
  local created location out
  created=$(curl -s -D - -o /dev/null -w 'TIME %{time_total}\n' -X POST -H 'Tus-Resumable: 1.0.0' \
    -H "Upload-Length: $SIZE" -H "Upload-Metadata: filename $(b64 big.bin),folder $(b64 up)" \
    "$BASE/resumable/" | tr -d '\r')
  location=$(awk -F': ' 'tolower($1) == "location" { print $2 }' <<<"$created")
  out=$(curl -s -o /dev/null -w '%{time_total} %{http_code}' -X PATCH -H 'Tus-Resumable: 1.0.0' \
    -H 'Content-Type: application/offset+octet-stream' -H 'Upload-Offset: 0' \
    -T "$work/big.bin" "$BASE$location")
  [ "${out#* }" = 204 ] || { echo "PATCH answered ${out#* }" >&2; exit 1; }
  same
  awk -v a="$(awk '$1 == "TIME" { print $2 }' <<<"$created")" -v b="${out% *}" 'BEGIN { print a + b }'
}

tus_node() {  # seconds
  local seconds
  seconds=$(node bench/resumable_client.mjs "$BASE/resumable/" "$work/big.bin" up)
  same
  echo "$seconds"
}

# Alternating, and each round in another order, so that all three see the same machine state
# and none always follows the same one; the median of the rounds.
p=() c=() n=()
for round in $(seq "$ROUNDS"); do
  for turn in 0 1 2; do
    sync
    case $(((round + turn) % 3)) in
      0) p+=("$(plain)") ;;
      1) c+=("$(tus_curl)") ;;
      2) n+=("$(tus_node)") ;;
    esac
  done
done
P=$(median "${p[@]}") C=$(median "${c[@]}") N=$(median "${n[@]}")

awk -v p="$P" -v c="$C" -v n="$N" -v mib="$MIB" 'BEGIN {
  printf "%d MiB upload:  plain /upload (curl) %.2f s\n", mib, p
  printf "  resumable, curl          %.2f s   ratio resumable/plain %.3f (goal <= 1.10)\n", c, c / p
  printf "  resumable, tus-js-client %.2f s   ratio resumable/plain %.3f (goal <= 1.10)\n", n, n / p
}'
