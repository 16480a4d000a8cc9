#!/usr/bin/env bash
# Directory download as ZIP: vexo's streamed archive of a 1 GiB tree (about 10,000 files, half
# compressible text, half random data) against `zip -r -5 -` of the same tree in the same run.
# Prints the time ratio vexo/zip, vexo's time counted without its fixed one-second start delay,
# and the server's peak memory (VmHWM) for that tree and for one a tenth of its size: the two
# should be alike. Needs a build in build/ (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
ROUNDS=${ROUNDS:-3}
TREE_MIB=${TREE_MIB:-1024}
FILES=${FILES:-10000}

need zip:zip curl:curl unzip:unzip

work=$(mktemp -d /tmp/vexo-bench-zip.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/share" "$work/tmp"

# make_tree DIR MIB FILES: text made of words (deflate finds as much to remove as in prose) and
# random bytes, in alternating files of varied sizes, 100 files to a directory.
make_tree() {
  python3 - "$@" <<'PY'
import os, random, sys
root, mib, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(5)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9))) for _ in range(5000)]
text = ' '.join(rng.choice(words) for _ in range(400000)).encode()
mean = mib * 1024 * 1024 // files
for i in range(files):
    d = os.path.join(root, f'd{i // 100:03d}')
    os.makedirs(d, exist_ok=True)
    size = rng.randint(mean // 8, 2 * mean - mean // 8)
    with open(os.path.join(d, f'f{i:05d}.{"txt" if i % 2 == 0 else "bin"}'), 'wb') as f:
        if i % 2 == 0:
            start = rng.randrange(0, len(text) - size) if size < len(text) else 0
            f.write(text[start:start + size])
        else:
            f.write(os.urandom(size))
PY
}

start_vexo() {
  VPORT=$(free_port)
  TMPDIR="$work/tmp" "$VEXO" --path="$work/share" --port="$VPORT" >/dev/null 2>"$work/vexo.log" &
  server=$!
  wait_for "http://127.0.0.1:$VPORT/"
}
stop_vexo() { kill "$server"; wait "$server" 2>/dev/null || true; server=""; }
peak_kib() { awk '/VmHWM/ {print $2}' "/proc/$server/status"; }
now() { date +%s.%N; }

# Seconds for one download through vexo, less the one-second delay before the first byte.
vexo_zip() {
  local t0 t1
  t0=$(now)
  curl -s -o "$work/vexo.zip" "http://127.0.0.1:$VPORT/downloaddir/$1.zip"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a - 1}'
}
zip_zip() {
  local t0 t1
  t0=$(now)
  (cd "$work/share" && zip -q -r -5 - "$1" >"$work/zip.zip")
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}'
}

echo "making a ${TREE_MIB} MiB tree of ${FILES} files and one a tenth of its size..." >&2
make_tree "$work/share/big" "$TREE_MIB" "$FILES"
make_tree "$work/share/small" $((TREE_MIB / 10)) $((FILES / 10))
# Both sides read from the page cache.
tar -C "$work/share" -cf - . | cat >/dev/null

start_vexo
vexo_zip small >/dev/null
SMALL_PEAK=$(peak_kib)
stop_vexo

start_vexo
vt=() zt=()
for _ in $(seq "$ROUNDS"); do
  vt+=("$(vexo_zip big)")
  zt+=("$(zip_zip big)")
done
BIG_PEAK=$(peak_kib)
stop_vexo

unzip -tq "$work/vexo.zip" >/dev/null || { echo "vexo's archive does not test clean" >&2; exit 1; }
VT=$(median "${vt[@]}") ZT=$(median "${zt[@]}")
VSIZE=$(stat -c %s "$work/vexo.zip") ZSIZE=$(stat -c %s "$work/zip.zip")
awk -v vt="$VT" -v zt="$ZT" -v vs="$VSIZE" -v zs="$ZSIZE" -v bp="$BIG_PEAK" -v sp="$SMALL_PEAK" \
  -v mib="$TREE_MIB" 'BEGIN {
  printf "ZIP of a %d MiB tree:  vexo %.2f s  zip -r -5 %.2f s  ratio vexo/zip %.3f (goal <= 1.1; vexo without its 1 s delay)\n", mib, vt, zt, vt/zt
  printf "archive sizes:         vexo %.1f MiB  zip %.1f MiB\n", vs/1048576, zs/1048576
  printf "vexo peak memory:      %.1f MiB for the tree, %.1f MiB for a tenth of it (goal: alike)\n", bp/1024, sp/1024
}'
