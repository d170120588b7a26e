#!/usr/bin/env bash
# Creates the Wine prefix given as $1 once; concurrent callers wait for the first.
set -euo pipefail
prefix=$1
[[ -f "$prefix/.ready" ]] && exit 0
mkdir -p "$prefix"
exec 9>"$prefix.lock"
flock 9
[[ -f "$prefix/.ready" ]] && exit 0
source "$(dirname "$0")/../tools/wine-env.sh" "$prefix"
wineboot -i >/dev/null 2>&1 || true
wineserver -w
touch "$prefix/.ready"
