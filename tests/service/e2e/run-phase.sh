#!/usr/bin/env bash
# Runs one phase of the service end-to-end suite in the suite's own Wine
# prefix: sets the machine environment the service will see (Wine's service
# control manager ignores a service's own Environment value), restarts the
# wineserver so services pick it up, runs the phase's tests and ends every
# process of the prefix again.
# usage: run-phase.sh PREFIX TEST_EXE GTEST_FILTER [NAME=VALUE ...]
set -uo pipefail
prefix=$1 exe=$2 filter=$3
shift 3
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../../cmake/wine-prefix.sh" "$prefix" || exit 2

# Nothing of the caller's helper settings may leak into the services.
unset HELPER_AUTH_KEY HELPER_PIPE_NAME HELPER_SERVICE_NAME HELPER_WORKER_THREADS

machine_env='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
wineserver -k 2>/dev/null; wineserver -w
for name in HELPER_AUTH_KEY HELPER_PIPE_NAME HELPER_SERVICE_NAME; do
  wine reg delete "$machine_env" /v "$name" /f >/dev/null 2>&1
done
for pair in "$@"; do
  wine reg add "$machine_env" /v "${pair%%=*}" /d "${pair#*=}" /f >/dev/null 2>&1 || { echo "cannot set ${pair%%=*}"; exit 2; }
done
wineserver -k 2>/dev/null; wineserver -w

# Bounded here so that a hung phase still ends its Wine processes below.
timeout -k 10 240 wine "$exe" --gtest_filter="$filter"
status=$?
wineserver -k 2>/dev/null; wineserver -w
exit $status
