#!/usr/bin/env bash
# Builds and runs every benchmark and prints one table: per row the figure,
# its baseline measured in the same run, the ratio, the target and whether it
# is met. Each figure is a ratio against a baseline measured alternately with
# it, as the median over repeated rounds (bench/bench_common.hpp).
#
#   tools/bench.sh [--rows 12345678] [--rounds N]
#
# Every row by default. Needs the README's set-up (tools/setup.sh); installs
# valgrind for the instruction counts of row 3 if it is missing. Uses build
# folders of its own (build/bench-win, build/bench-native) and a private Wine
# prefix in the first; ends every Wine process it started. Raw output:
# build/bench-win/bench-output.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

rows=12345678
rounds=
while (($#)); do
  case $1 in
    --rows) rows=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: tools/bench.sh [--rows 12345678] [--rounds N]" >&2; exit 2 ;;
  esac
done
wants() { [[ $rows == *$1* ]]; }

win=${BENCH_WIN_DIR:-$root/build/bench-win}
native=${BENCH_NATIVE_DIR:-$root/build/bench-native}
output=$win/bench-output.txt
mkdir -p "$win"
: >"$output"

tools/setup.sh
if ! command -v valgrind >/dev/null; then
  sudo=""
  [[ $EUID -ne 0 ]] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends valgrind >/dev/null ||
    echo "bench: valgrind not installed; row 3 without instruction counts" >&2
fi

echo "== build" >&2
if wants 3 || wants 6; then
  [[ -f $native/CMakeCache.txt ]] || cmake --preset native -B "$native" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$native" -j2 --target protocol_bench >/dev/null
fi

if wants 1 || wants 2 || wants 4 || wants 5 || wants 7 || wants 8; then
  [[ -f $win/CMakeCache.txt ]] || cmake --preset windows -B "$win" >/dev/null 2>&1
  # The helper pins its core's digest when it is built: a 32 MiB core (the
  # test core padded with random bytes after its image) is made first.
  cmake --build "$win" -j2 --target testcore >/dev/null
  testcore=$win/tests/testcore/testcore.exe
  core=$win/bench-core/CorviaTasvelCore.exe
  if [[ ! -f $core || $testcore -nt $core ]]; then
    mkdir -p "$(dirname "$core")"
    size=$(stat -c %s "$testcore")
    { cat "$testcore"; head -c $((32 * 1048576 - size)) /dev/urandom; } >"$core.new"
    mv "$core.new" "$core"
  fi
  if ! grep -q "^CORVIA_CORE_FILE:FILEPATH=$core\$" "$win/CMakeCache.txt"; then
    cmake -B "$win" -DCORVIA_CORE_FILE="$core" -DCORVIA_PIN_TEST_CORE=OFF >/dev/null 2>&1
  fi
  targets=(helper service_bench bare_pipe_server minimal_service)
  wants 5 && targets+=(CorviaTasvel bare_window runner_bench)
  cmake --build "$win" -j2 --target "${targets[@]}" >/dev/null
fi

# ------------------------------------------------------------- rows 3, 6
if wants 3 || wants 6; then
  echo "== rows 3, 6 (native)" >&2
  "$native/bench/protocol_bench" --rows "$(tr -cd '36' <<<"$rows")" | tee -a "$output" >/dev/null
  if wants 3 && command -v valgrind >/dev/null; then
    count() {
      local file=$native/callgrind.$1.out
      valgrind --tool=callgrind --callgrind-out-file="$file" --toggle-collect="*run_side_$1*" \
        "$native/bench/protocol_bench" "$1" 1000 >/dev/null 2>&1
      awk '/^(summary|totals):/ {print $2; exit}' "$file"
    }
    figure_ir=$(count figure)
    baseline_ir=$(count baseline)
    awk -v f="$figure_ir" -v b="$baseline_ir" 'BEGIN {
      printf "ROW|3|instructions per request (callgrind)|%.0f Ir|%.0f Ir HMAC alone|%.3f|<= 1.25|%s\n",
             f / 1000, b / 1000, f / b, (f / b <= 1.25 ? "met" : "missed") }' >>"$output"
  fi
fi

# ------------------------------------------------ Wine: rows 1, 2, 4, 5, 7, 8
prefix=$win/bench-prefix
source tools/wine-env.sh "$prefix"
cleanup() {
  if [[ -d $prefix ]]; then
    clear_machine_env HELPER_AUTH_KEY
    stop_prefix
  fi
}

if wants 1 || wants 2 || wants 4 || wants 7 || wants 8; then
  echo "== rows 1, 2, 4, 7, 8 (helper service under Wine)" >&2
  prepare_prefix
  trap cleanup EXIT
  # The helper admits only CorviaTasvel.exe from its own folder: the client
  # takes that name there.
  run=$win/bench-run
  rm -rf "$run"
  mkdir -p "$run"
  cp "$win/helper/service/helper.exe" "$run/helper.exe"
  cp "$win/helper/service/helper.exe" "$run/helperDev.exe"
  cp "$core" "$run/CorviaTasvelCore.exe"
  cp "$win/bench/service_bench.exe" "$run/CorviaTasvel.exe"
  cp "$win/bench/bare_pipe_server.exe" "$win/bench/minimal_service.exe" "$run/"
  # A fresh key for this run. Wine's service control manager gives services
  # the machine environment as the wineserver read it at its start.
  HELPER_AUTH_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
  export HELPER_AUTH_KEY
  unset HELPER_PIPE_NAME HELPER_SERVICE_NAME HELPER_WORKER_THREADS
  set_machine_env HELPER_AUTH_KEY="$HELPER_AUTH_KEY"
  service_rows=$(tr -cd '12478' <<<"$rows")
  timeout -k 10 1500 wine "$run/CorviaTasvel.exe" --rows "$service_rows" ${rounds:+--rounds $rounds} |
    tr -d '\r' | tee -a "$output" >/dev/null
  cleanup
  trap - EXIT
  unset HELPER_AUTH_KEY
fi

if wants 5; then
  echo "== row 5 (runner under Wine and Xvfb)" >&2
  prepare_prefix
  stop_prefix_on_exit
  stop_prefix
  winpath() { echo "Z:${1//\//\\}"; }
  timeout -k 10 900 xvfb-run -a -s "-screen 0 1920x1080x24" \
    wine "$win/bench/runner_bench.exe" "$(winpath "$win/runner/bin/CorviaTasvel.exe")" \
    "$(winpath "$win/bench/bare_window.exe")" "$(winpath "$win/bench-work")" ${rounds:-} |
    tr -d '\r' | tee -a "$output" >/dev/null
  stop_prefix
  trap - EXIT
fi

# ------------------------------------------------------------------ table
echo
echo "Benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(wine --version 2>/dev/null || echo 'no Wine')"
echo
echo "| Row | Figure | Measured | Baseline (same run) | Ratio | Target | Met |"
echo "|---|---|---|---|---|---|---|"
awk -F'|' '$1 == "ROW" { printf "| %s | %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7, $8 }' "$output" | sort -s -t'|' -k2,2n
notes=$(awk -F'|' '$1 == "NOTE" { printf "- row %s: %s\n", $2, $3 }' "$output")
if [[ -n $notes ]]; then
  echo
  echo "$notes"
fi
