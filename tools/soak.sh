#!/usr/bin/env bash
# The longer soak of the helper service under Wine: the reliability suite's
# load test (63 clients, each sending signed requests of mixed methods)
# repeated ROUNDS times against one helper process, in a Wine prefix of its
# own. Each round checks that every request was answered once with its id
# and that the helper's handles and working set came back to their level;
# at the end the first round's starting level is compared with the last
# round's final level, so slow growth across rounds shows too.
#
# usage: tools/soak.sh [--rounds N] [--requests N] [--clients N]
#   defaults: 6 rounds of 63 clients x 500 requests (about 5 minutes a round
#   on a busy two-core machine). SOAK_BUILD_DIR picks another build folder.
# It ends by itself (a time limit of 15 minutes a round) and leaves no
# service or Wine process behind.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=6 requests=500 clients=63
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift ;;
    --requests) requests=$2; shift ;;
    --clients) clients=$2; shift ;;
    *) echo "usage: tools/soak.sh [--rounds N] [--requests N] [--clients N]" >&2; exit 2 ;;
  esac
  shift
done

build=${SOAK_BUILD_DIR:-$PWD/build/windows}
tools/setup.sh
[[ -f $build/CMakeCache.txt ]] || cmake --preset windows -B "$build" >/dev/null
echo "== build"
cmake --build "$build" -j2 --target reliability_tests reliability_foreign_core helper testcore >/dev/null

key=$(sed -n 's/^set(reliability_key \([0-9a-f]*\))$/\1/p' tests/reliability/CMakeLists.txt)
suite=$build/tests/reliability
log=$suite/soak.log
export RELIABILITY_LOAD_REQUESTS=$requests RELIABILITY_LOAD_CLIENTS=$clients
export RELIABILITY_TIME_LIMIT_S=$((rounds * 900))
# run-phase.sh ends the program after this; the suite's own limit comes first.
export PHASE_TIME_LIMIT_S=$((RELIABILITY_TIME_LIMIT_S + 60))
# One process, one helper: the environment (the installed service) stays
# across the repetitions.
export GTEST_REPEAT=$rounds

echo "== soak: $rounds rounds of $clients clients x $requests requests (log: $log)"
set +e
bash tests/support/run-phase.sh "$suite/soak-prefix" "$suite/work-soak" "$suite/reliability_tests.exe" \
  "$build/helper/service/helper.exe" "ServicePhase.Load*" "HELPER_AUTH_KEY=$key" 2>&1 | tee "$log" |
  grep -E '^\[ figures|^\[  (FAILED|PASSED)|Failure'
status=${PIPESTATUS[0]}
set -e

# Handles and working set: the level before the first round against the
# level after the last.
first=$(grep -m1 'load: helper before:' "$log" | sed 's/.*before: *//')
last=$(grep 'load: helper after:' "$log" | tail -1 | sed 's/.*after: *//')
echo "== helper at the start of the soak: $first"
echo "== helper at its end:               $last"
handles_first=${first%% handles*}
handles_last=${last%% handles*}
if [[ -n $handles_first && -n $handles_last ]] && ((handles_last > handles_first + 16)); then
  echo "soak: the helper's handle count grew from $handles_first to $handles_last" >&2
  status=1
fi
exit "$status"
