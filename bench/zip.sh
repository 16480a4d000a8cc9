#!/usr/bin/env bash
# Directory download as ZIP, on three trees made in the same run:
#   mixed   1 GiB in about 10,000 files, half compressible text, half random data
#   random  one 1 GiB file of random data (as media and archives, it cannot shrink)
#   small   10,000 small text files
# For each: vexo's streamed archive against `zip -r -5 -` of the same tree and against vexo's
# single-core way (VEXO_ZIP_SERIAL=1: one Deflate stream per file on the producer's thread, as
# older versions did), printing the time ratios, the archive sizes and each server's peak memory
# (VmHWM). vexo's times are counted without its fixed one-second start delay. The peak for a tree
# a tenth of the mixed one shows whether memory stays flat in the size of the tree.
# Needs a build in build/ (scripts/build.sh). TREES, ROUNDS, TREE_MIB, FILES and SMALL_FILES
# choose what runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
ROUNDS=${ROUNDS:-3}
TREE_MIB=${TREE_MIB:-1024}
FILES=${FILES:-10000}
SMALL_FILES=${SMALL_FILES:-10000}
TREES=${TREES:-mixed random small}

need zip:zip curl:curl unzip:unzip

work=$(mktemp -d /tmp/vexo-bench-zip.XXXXXX)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/share" "$work/tmp"

# make_mixed DIR MIB FILES: text made of words (deflate finds as much to remove as in prose) and
# random bytes, in alternating files of varied sizes, 100 files to a directory.
make_mixed() {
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

make_random() {
  mkdir -p "$1"
  head -c $(($2 << 20)) /dev/urandom >"$1/random.bin"
}

# make_small DIR FILES: text files of 512 bytes to 8 KiB, 100 to a directory.
make_small() {
  python3 - "$@" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9))) for _ in range(3000)]
for i in range(files):
    d = os.path.join(root, f's{i // 100:03d}')
    os.makedirs(d, exist_ok=True)
    size = rng.randint(512, 8192)
    text = ' '.join(rng.choice(words) for _ in range(size // 4)).encode()[:size]
    with open(os.path.join(d, f'n{i:05d}.txt'), 'wb') as f:
        f.write(text)
PY
}

# start_vexo VAR [ENV=VALUE...]: a server on a free port, its port in VAR and its pid in VAR_PID.
start_vexo() {
  local var=$1 port
  shift
  port=$(free_port)
  env "$@" TMPDIR="$work/tmp" "$VEXO" --path="$work/share" --port="$port" >/dev/null \
    2>>"$work/vexo.log" &
  servers+=($!)
  printf -v "$var" %s "$port"
  printf -v "${var}_PID" %s "$!"
  wait_for "http://127.0.0.1:$port/"
}
stop_vexo() { kill "$1"; wait "$1" 2>/dev/null || true; }
peak_mib() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
now() { date +%s.%N; }

# vexo_zip PORT TREE OUT: seconds for one download, less the one-second delay before the first byte.
vexo_zip() {
  local t0 t1
  t0=$(now)
  curl -s -o "$3" "http://127.0.0.1:$1/downloaddir/$2.zip"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a - 1}'
}
zip_zip() {
  local t0 t1
  t0=$(now)
  (cd "$work/share" && zip -q -r -5 - "$1" >"$2")
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}'
}
mib_of() { awk -v s="$(stat -c %s "$1")" 'BEGIN {printf "%.1f", s / 1048576}'; }

echo "load before: $(uptime)" >&2
results=()
for tree in $TREES; do
  echo "making the $tree tree..." >&2
  case $tree in
    mixed)
      make_mixed "$work/share/mixed" "$TREE_MIB" "$FILES"
      make_mixed "$work/share/tenth" $((TREE_MIB / 10)) $((FILES / 10))
      ;;
    random) make_random "$work/share/random" "$TREE_MIB" ;;
    small) make_small "$work/share/small" "$SMALL_FILES" ;;
    *) echo "unknown tree $tree" >&2; exit 2 ;;
  esac
  # Every side reads from the page cache.
  tar -C "$work/share" -cf - "$tree" | cat >/dev/null

  if [ "$tree" = mixed ]; then
    start_vexo TENTH
    vexo_zip "$TENTH" tenth "$work/tenth.zip" >/dev/null
    TENTH_PEAK=$(peak_mib "$TENTH_PID")
    stop_vexo "$TENTH_PID"
  fi
  start_vexo PAR
  start_vexo SER VEXO_ZIP_SERIAL=1
  vt=() st=() zt=()
  for _ in $(seq "$ROUNDS"); do
    vt+=("$(vexo_zip "$PAR" "$tree" "$work/vexo.zip")")
    st+=("$(vexo_zip "$SER" "$tree" "$work/serial.zip")")
    zt+=("$(zip_zip "$tree" "$work/zip.zip")")
  done
  PAR_PEAK=$(peak_mib "$PAR_PID") SER_PEAK=$(peak_mib "$SER_PID")
  stop_vexo "$PAR_PID"
  stop_vexo "$SER_PID"
  for archive in vexo serial; do
    unzip -tq "$work/$archive.zip" >/dev/null || { echo "$archive.zip of $tree does not test clean" >&2; exit 1; }
  done
  results+=("$tree $(median "${vt[@]}") $(median "${st[@]}") $(median "${zt[@]}") $(mib_of "$work/vexo.zip") $(mib_of "$work/serial.zip") $(mib_of "$work/zip.zip") $PAR_PEAK $SER_PEAK")
  rm -rf "${work:?}/share/$tree" "$work"/*.zip
done

echo "load after: $(uptime)" >&2
printf '%s\n' "${results[@]}" | awk -v tenth="${TENTH_PEAK:-}" -v mib="$TREE_MIB" '
BEGIN {
  printf "%-7s %9s %9s %9s %9s %12s   %-26s %s\n", "tree", "vexo s", "serial s", "zip s", "vexo/zip", "serial/vexo", "archive MiB vexo/serial/zip", "peak MiB vexo/serial"
}
{
  printf "%-7s %9.2f %9.2f %9.2f %9.3f %12.2f   %8.1f %8.1f %8.1f   %8.1f %8.1f\n", $1, $2, $3, $4, $2 / $4, $3 / $2, $5, $6, $7, $8, $9
  v[$1] = $2; s[$1] = $3; z[$1] = $4; size[$1] = $5; ssize[$1] = $6; peak[$1] = $8
}
END {
  print "goals:"
  if ("mixed" in v) {
    printf "  mixed: vexo/zip %.3f (at most 0.55); archive %.2f%% of the single-core one (within 2%%)\n", v["mixed"] / z["mixed"], 100 * size["mixed"] / ssize["mixed"]
    printf "  memory: peak %.1f MiB for the %d MiB tree, %.1f MiB for a tenth of it (alike)\n", peak["mixed"], mib, tenth
  }
  if ("random" in v) printf "  random: %.2f times as fast as the single-core way (at least 3)\n", s["random"] / v["random"]
  if ("small" in v) printf "  small: %.2f times as fast as the single-core way (at least 1)\n", s["small"] / v["small"]
}'
