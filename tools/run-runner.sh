#!/usr/bin/env bash
# Builds CorviaTasvel.exe with the stand-ins, starts it under Wine on a virtual
# display and saves a screenshot:
#   tools/run-runner.sh [screenshot.png] [seconds]
# The stand-in engine paints a placeholder of the application into the view
# and, as the application does, shows the window at its first frame. Uses the
# build folder build/run-runner with its own Wine prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
shot=$(realpath -m "${1:-build/run-runner/runner.png}")
seconds=${2:-5}
build=build/run-runner

[[ -f $build/CMakeCache.txt ]] || cmake --preset windows -B "$build" >/dev/null
cmake --build "$build" -j2 --target CorviaTasvel
source tools/wine-env.sh "$PWD/$build/wineprefix"
prepare_prefix
stop_prefix_on_exit
mkdir -p "$(dirname "$shot")"

cat >"$build/run-runner-inside.sh" <<'INSIDE'
set -euo pipefail
cd "$1"
CORVIA_STANDIN_SHOW_WINDOW=1 wine CorviaTasvel.exe &
sleep "$3"
import -window root "$2"
wineserver -k || true
INSIDE
timeout --kill-after=10 120 xvfb-run -a -s "-screen 0 1920x1080x24" \
  bash "$build/run-runner-inside.sh" "$PWD/$build/runner/bin" "$shot" "$seconds"
stop_prefix
echo "screenshot: $shot"
