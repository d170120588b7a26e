#!/usr/bin/env bash
# The helper as a service, end to end: builds helper.exe and helperctl,
# prepares a Wine prefix of its own, installs and starts the helper through
# the service control manager, talks to it as the desktop runner would
# (ping, logs, a refused and a started core), stops and removes the service, and leaves no
# service or Wine process behind.
set -euo pipefail
cd "$(dirname "$0")/.."

# MAIN_JOB_BUILD_DIR: another build folder than the preset's, if wanted.
build=${MAIN_JOB_BUILD_DIR:-$PWD/build/windows}
tools/setup.sh
[[ -f $build/CMakeCache.txt ]] || cmake --preset windows -B "$build" >/dev/null
echo "== build"
cmake --build "$build" -j2 --target helper helperctl testcore >/dev/null
demo=$build/main-job
source tools/wine-env.sh "$build/main-job-prefix"
prepare_prefix

# The helper admits only CorviaTasvel.exe from its own folder: a copy of
# helperctl under that name plays the desktop runner.
mkdir -p "$demo"
cp "$build/helper/service/helper.exe" "$demo/helper.exe"
cp "$build/helperctl/helperctl.exe" "$demo/CorviaTasvel.exe"
helperctl=$build/helperctl/helperctl.exe
runner=$demo/CorviaTasvel.exe
winpath() { echo "Z:${1//\//\\}"; }

# A fresh key for this run; it lives only in this shell's environment and in
# the prefix, and is never printed.
HELPER_AUTH_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
export HELPER_AUTH_KEY
unset HELPER_PIPE_NAME HELPER_SERVICE_NAME

# Wine's service control manager ignores a service's own Environment value
# (which helperctl writes, as Windows needs): services see the machine
# environment, read when the wineserver starts.
cleanup() {
  wine "$helperctl" uninstall >/dev/null 2>&1 || true
  clear_machine_env HELPER_AUTH_KEY
  stop_prefix
}
trap cleanup EXIT
set_machine_env HELPER_AUTH_KEY="$HELPER_AUTH_KEY"
# Services end with the last ordinary Wine process; a persistent server
# keeps the helper alive between the commands below.
wineserver -p

step() { echo; echo "== $*"; }
step "install the service"
wine "$helperctl" uninstall >/dev/null 2>&1 || true
wine "$helperctl" install --binary "$(winpath "$demo/helper.exe")"
# Run only once Wine's own services are up: a process that races their
# start-up can be taken for one of them by Wine's dispatcher.
step "helper.exe started from a console (refused: it runs only as a service)"
wine "$demo/helper.exe" || echo "exit code $?"
step "start it through the service control manager"
wine "$helperctl" service-start
# It reports running once its pipe listens; the runner may still wait its turn.
for _ in $(seq 50); do wine "$runner" ping >/dev/null 2>&1 && break; sleep 0.2; done

step "ping: the core digest this helper accepts"
wine "$runner" ping
step "a client from another folder is refused"
wine "$helperctl" ping || echo "exit code $?"
step "logs"
wine "$runner" logs
step "stop the core (none is running)"
wine "$runner" stop

core_home=$demo/core-home
mkdir -p "$core_home"
printf 'stderr test core started\\n\nwait\n' > "$core_home/testcore.txt"
step "a core on a network path is refused before anything is opened"
wine "$runner" start --path '\\127.0.0.1\share\testcore.exe' --arg 7890 --home-dir "$(winpath "$core_home")" || echo "exit code $?"
step "start the test core (this build pins its digest)"
wine "$runner" start --path "$(winpath "$build/tests/testcore/testcore.exe")" --arg 7890 --home-dir "$(winpath "$core_home")"
step "logs: the core's standard error is in them"
wine "$runner" logs
step "stop the core"
wine "$runner" stop
step "stop the service (stop control)"
wine "$helperctl" service-stop
step "remove the service"
wine "$helperctl" uninstall
