#!/usr/bin/env bash
# Every test: set-up, both flavours built and tested (native with ASan and
# UBSan), the fuzz targets replayed over their corpora, then the Windows
# programs under Wine (with a virtual display for the runner). Ends with each
# test's duration and fails on a skip that tests/known-skips.txt does not list.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh native-asan fuzz windows
status=0

echo "== native (ASan, UBSan)"
cmake --build --preset native-asan
native_results=$PWD/build/native-asan/test-results.xml
rm -f "$native_results"
# Each case has its limit; the run as a whole has one too, as its cases are many.
timeout -k 10 240 ctest --preset native-asan --output-junit "$native_results" || status=1

echo "== fuzz targets over their corpora"
cmake --build --preset fuzz
tools/fuzz.sh --replay || status=1

echo "== windows under Wine"
cmake --build --preset windows
source tools/wine-env.sh "$PWD/build/windows/wineprefix"
stop_prefix_on_exit
windows_results=$PWD/build/windows/test-results.xml
rm -f "$windows_results"
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --preset windows --output-junit "$windows_results" || status=1

tools/test-results.sh tests/known-skips.txt "$native_results" "$windows_results" || status=1
exit $status
