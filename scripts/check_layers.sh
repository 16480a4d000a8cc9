#!/usr/bin/env bash
# Checks that no source file includes a header of a higher layer. The layers, bottom to top:
# core (settings, text and POSIX helpers, request paths), http (a generic HTTP platform), access,
# files, dav (WebDAV over the files layer), web, server (start-up and the route table). Exits non-zero and names each offending line.
set -euo pipefail
cd "$(dirname "$0")/.."
layers=(core http access files dav web server)
rank() {
  local i
  for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
bad=0
for dir in "${layers[@]}"; do
  own=$(rank "$dir")
  while IFS=: read -r file line text; do
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$text")
    theirs=$(rank "$target")
    if [ "$theirs" -gt "$own" ]; then
      echo "$file:$line: $dir includes $target, a higher layer: $text"
      bad=1
    fi
  done < <(grep -Hn '^#include "[a-z_]*/' src/"$dir"/* || true)
done
[ "$bad" -eq 0 ] && echo "layers: no include runs upwards"
exit "$bad"
