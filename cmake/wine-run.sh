#!/usr/bin/env bash
# Runs a Windows program under Wine in the build folder's private prefix.
# The prefix is the one named by WINEPREFIX, else <build>/wineprefix, where
# <build> is the nearest parent of the current directory holding CMakeCache.txt.
set -euo pipefail
if [[ -z "${WINEPREFIX:-}" ]]; then
  dir=$PWD
  while [[ "$dir" != / && ! -f "$dir/CMakeCache.txt" ]]; do dir=$(dirname "$dir"); done
  [[ -f "$dir/CMakeCache.txt" ]] || { echo "wine-run: no build folder above $PWD and no WINEPREFIX" >&2; exit 2; }
  export WINEPREFIX="$dir/wineprefix"
fi
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
"$(dirname "$0")/wine-prefix.sh" "$WINEPREFIX"
exec wine "$@"
