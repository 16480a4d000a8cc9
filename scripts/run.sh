#!/usr/bin/env bash
# Builds the server and shares DIRECTORY on PORT: scripts/run.sh DIRECTORY PORT [more options]
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 DIRECTORY PORT [options]" >&2
  exit 1
fi
dir=$1 port=$2
shift 2
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/build.sh"
exec "$here/build/vexo" --path="$dir" --port="$port" "$@"
