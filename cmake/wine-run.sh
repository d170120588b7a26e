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
exec wine "$@"
