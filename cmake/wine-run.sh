#!/usr/bin/env bash
# Runs a Windows program under Wine in the build folder's private prefix.
# The prefix is the one named by WINEPREFIX, else <build>/wineprefix, where
# <build> is the nearest parent of the current directory holding CMakeCache.txt.
set -euo pipefail
prefix=${WINEPREFIX:-}
if [[ -z "$prefix" ]]; then
  dir=$PWD
  while [[ "$dir" != / && ! -f "$dir/CMakeCache.txt" ]]; do dir=$(dirname "$dir"); done
  [[ -f "$dir/CMakeCache.txt" ]] || { echo "wine-run: no build folder above $PWD and no WINEPREFIX" >&2; exit 2; }
  prefix="$dir/wineprefix"
fi
source "$(dirname "$0")/../tools/wine-env.sh" "$prefix"
prepare_prefix
# The prefix's server and its background programs (services, devices) start
# with the first program and inherit that program's output: a test runner
# reading it would then wait until every other program in the prefix has
# ended. They start here, with no output of ours, and stay a minute after
# the last program ends.
(
  flock 9
  wineserver -p 60 </dev/null >/dev/null 2>&1 9>&- || true
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&- || true
) 9>"$WINEPREFIX.run.lock"
exec wine "$@"
