#!/usr/bin/env bash
# The per-machine package in one step: builds the shipped programs of a
# windows build folder and makes build/<folder>/installer/CorviaTasvel-<version>.msi.
# usage: tools/package.sh [BUILD_DIR]   (default build/windows, the test preset)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/windows}
tools/setup.sh
[[ -f $build/CMakeCache.txt ]] || cmake --preset windows -B "$build" >/dev/null
cmake --build "$build" -j2 --target msi
