#!/usr/bin/env bash
# Runs one phase of an end-to-end suite in the suite's own Wine prefix. The
# machine environment is what the service sees (Wine's service control
# manager ignores a service's own Environment value), so the wineserver is
# restarted after it is set. Every process of the prefix is ended afterwards.
#
# With HELPER_EXE the test program is copied beside helper.exe as
# CorviaTasvel.exe, so the helper admits it in every mode; with "-" it runs
# where it is. PHASE_TIME_LIMIT_S bounds the program, so that a hung phase
# still ends its Wine processes.
# usage: run-phase.sh PREFIX WORK_DIR TEST_EXE HELPER_EXE|- GTEST_FILTER [NAME=VALUE ...]
set -uo pipefail
prefix=$1 work=$2 test_exe=$3 helper_exe=$4 filter=$5
shift 5
source "$(dirname "$0")/../../tools/wine-env.sh" "$prefix"
prepare_prefix || exit 2
stop_prefix_on_exit

# Nothing of the caller's helper settings may leak into the services.
unset HELPER_AUTH_KEY HELPER_PIPE_NAME HELPER_SERVICE_NAME HELPER_WORKER_THREADS

mkdir -p "$work"
program=$test_exe
if [ "$helper_exe" != "-" ]; then
  bin="$work/bin"
  mkdir -p "$bin"
  chmod 0755 "$bin"  # a test may have opened it to everyone
  cp -f "$helper_exe" "$bin/helper.exe" && cp -f "$test_exe" "$bin/CorviaTasvel.exe" || exit 2
  program="$bin/CorviaTasvel.exe"
fi

stop_prefix
# N: is a drive the prefix declares a network drive (Wine then reports it as
# remote), over a folder of its own: Wine names a file by the drive that
# reaches it most directly, so nothing else may live below it.
mkdir -p "$work/network-drive"
ln -sfn "$work/network-drive" "$prefix/dosdevices/n:"
wine reg add 'HKLM\Software\Wine\Drives' /v n: /d network /f >/dev/null 2>&1 || { echo "cannot declare N:"; exit 2; }
clear_machine_env HELPER_AUTH_KEY HELPER_PIPE_NAME HELPER_SERVICE_NAME
set_machine_env "$@" || exit 2

timeout -k 10 "${PHASE_TIME_LIMIT_S:-540}" wine "$program" --gtest_filter="$filter"
status=$?
stop_prefix
exit $status
