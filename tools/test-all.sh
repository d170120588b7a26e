#!/usr/bin/env bash
# Every test: set-up, both flavours built and tested (native with ASan and
# UBSan), the fuzz targets replayed over their corpora, then the Windows
# programs under Wine (with a virtual display for the runner).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh native-asan fuzz windows

echo "== native (ASan, UBSan)"
cmake --build --preset native-asan
ctest --preset native-asan

echo "== fuzz targets over their corpora"
cmake --build --preset fuzz
tools/fuzz.sh --replay

echo "== windows under Wine"
cmake --build --preset windows
export WINEPREFIX="$PWD/build/windows/wineprefix"
trap 'wineserver -k 2>/dev/null || true' EXIT
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --preset windows
