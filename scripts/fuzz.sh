#!/usr/bin/env bash
# Builds the checked build in build-fuzz/ (clang-19 with AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer: the server, the unit tests and one fuzz target per parser of outside input), then
# runs each fuzz target for SECONDS over its seeds in tests/fuzz/corpus/<target>/.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     (SECONDS: default 60; 0 only builds)
# Inputs found on the way are kept in build-fuzz/corpus/<target>/, failing ones in
# build-fuzz/artifacts/; the seeds are never changed. Exits non-zero when a target fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

# -O1 with line tables only, as the sanitizers advise: fast enough, a third quicker to build than
# -O2 -g, and assertions stay on.
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Checked \
  -DCMAKE_CXX_FLAGS_CHECKED="-O1 -gline-tables-only" -DVEXO_FUZZ=ON \
  -DVEXO_WERROR="${VEXO_WERROR:-OFF}" >/dev/null
cmake --build build-fuzz -j "${JOBS:-2}"
[ "$seconds" -gt 0 ] || exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

# Undefined behaviour and leaks end a run like a crash does.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p build-fuzz/artifacts build-fuzz/logs
failed=()
for target in "${targets[@]}"; do
  seeds=tests/fuzz/corpus/$target
  found=build-fuzz/corpus/$target
  log=build-fuzz/logs/$target.log
  mkdir -p "$found" "$seeds"
  start=$(date +%s)
  status=ok
  if ! build-fuzz/"$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -max_len=8192 -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/"$target"- \
      "$found" "$seeds" >"$log" 2>&1; then
    status=FAILED
    failed+=("$target")
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  echo "$target: $status, $runs runs in $(($(date +%s) - start)) s, $(ls "$found" | wc -l) new inputs"
  if [ "$status" != ok ]; then
    grep -E 'ERROR|property broken|runtime error|Test unit written' "$log" | head -20 || true
  fi
done
echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]} (logs in build-fuzz/logs, inputs in build-fuzz/artifacts)"
  exit 1
fi
