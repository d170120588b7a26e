#!/usr/bin/env bash
# Runs one runner suite under Wine in the runner's own prefix at a given DPI:
#   run-suite.sh <prefix> <dpi> <program.exe> [arguments...]
# The prefix is separate from the build's shared one because the DPI is a
# per-prefix setting that needs a fresh wineserver. Each suite has a virtual
# display of its own, so that no other program's windows take the focus or
# the foreground. The wineserver is ended afterwards.
set -euo pipefail
prefix=$1 dpi=$2
shift 2
if [[ -z "${CORVIA_RUNNER_OWN_DISPLAY:-}" ]]; then
  export CORVIA_RUNNER_OWN_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$prefix" "$dpi" "$@"
fi
source "$(dirname "$0")/../../tools/wine-env.sh" "$prefix"
prepare_prefix

stop_prefix_on_exit
stop_prefix
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
stop_prefix  # the new DPI holds from the next start of the wineserver
export CORVIA_TEST_DPI=$dpi
rm -rf "${CORVIA_TEST_WORK_DIR:?}"
mkdir -p "$CORVIA_TEST_WORK_DIR"
timeout --kill-after=10 "${PHASE_TIME_LIMIT_S:-60}" wine "$@"
