#!/usr/bin/env bash
# Checks that no source file includes a header of a higher layer. The layers, bottom to top:
# core (settings, text and POSIX helpers, request paths), http (a generic HTTP platform), access,
# files, dav (WebDAV over the files layer), web, server (start-up and the route table). Also checks
# that each folder's README.md names every file of the folder (as "name.ext" or "name.*"), so that
# the README stays a true map. Exits non-zero and names each offending line or file.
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
unnamed=0
for dir in "${layers[@]}"; do
  for path in src/"$dir"/*; do
    file=$(basename "$path")
    [ "$file" = README.md ] && continue
    if ! grep -qF -e "$file" -e "${file%.*}.*" src/"$dir"/README.md; then
      echo "src/$dir/README.md does not name $file"
      unnamed=1
    fi
  done
done
[ "$unnamed" -eq 0 ] && echo "folders: each README names every file"
exit $((bad | unnamed))
