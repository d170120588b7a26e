#!/usr/bin/env bash
# Builds and runs the benchmarks and prints one table: per row the figure,
# its baseline measured in the same run, the ratio, the target and whether it
# is met. Each figure is a ratio against a baseline measured alternately with
# it, as the median over repeated rounds (bench/bench_common.hpp).
#
#   tools/bench.sh [--rows 1,2,...,11] [--rounds N]
#
# Every row (1 to 11) by default. Needs the README's set-up (tools/setup.sh);
# installs valgrind for the instruction counts of row 10 if it is missing.
# Uses build folders of its own (build/bench-win, build/bench-native) and a
# private Wine prefix in the first; ends every Wine process it started. Raw
# output: build/bench-win/bench-output.txt.
#
# While it runs, the threads of other programs ready to run are counted every
# two seconds; a run is marked "taken under load" when they averaged more
# than 0.25 per core (0.5 on 2 cores) in any part of it after the build
# (native rows, service rows, runner). The load average is printed too.
#
# Exit status: 0 when every asked row was measured, whether its target was
# met or missed; 1 when a program failed or an asked row printed no ROW line.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

all_rows=(1 2 3 4 5 6 7 8 9 10 11)
usage() { echo "usage: tools/bench.sh [--rows 1,2,...,11] [--rounds N]" >&2; exit 2; }
rows=$(IFS=,; echo "${all_rows[*]}")
rounds=
while (($#)); do
  case $1 in
    --rows) [[ $# -ge 2 ]] || usage; rows=$2; shift 2 ;;
    --rounds) [[ $# -ge 2 ]] || usage; rounds=$2; shift 2 ;;
    *) usage ;;
  esac
done
[[ $rows =~ ^[0-9]+(,[0-9]+)*$ ]] || usage
[[ -z $rounds || $rounds =~ ^[1-9][0-9]*$ ]] || usage
IFS=, read -r -a asked <<<"$rows"
for row in "${asked[@]}"; do
  ((row >= 1 && row <= 11)) || { echo "bench: there is no row $row" >&2; exit 2; }
done
wants() {
  local row
  for row in "${asked[@]}"; do [[ $row == "$1" ]] && return 0; done
  return 1
}
# The asked rows among the given ones, comma-separated ("" for none).
asked_of() {
  local row out=()
  for row in "$@"; do wants "$row" && out+=("$row"); done
  (IFS=,; echo "${out[*]}")
}

win=${BENCH_WIN_DIR:-$root/build/bench-win}
native=${BENCH_NATIVE_DIR:-$root/build/bench-native}
output=$win/bench-output.txt
mkdir -p "$win"
: >"$output"

# ---------------------------------------------------------------- load
# The load average counts this run's own programs too (the helper, its
# clients, Wine's server, Xvfb, the build), so it cannot tell whether anyone
# else was busy. Every second the sampler counts the threads ready to run
# that belong to other programs: neither descendants of this script nor
# processes of its Wine prefix (Wine's server leaves the process tree but
# keeps WINEPREFIX in its environment), every two seconds. The load average
# is kept beside it for the record.
load_samples=$win/bench-load.txt
others_samples=$win/bench-others.txt
load_log=()
load_now() { cut -d' ' -f1-3 /proc/loadavg; }
# Also starts a new part of the others' samples: each part is judged alone.
load_mark() {
  load_log+=("$1: $(load_now)")
  echo "# $1" >>"$others_samples"
}
bench_pid=$$
bench_prefix=$win/bench-prefix
# Sets `parent` to the parent of process $1 (empty once it is gone); no
# subshell, since the sampler must stay light.
parent_of() {
  local line fields
  parent=
  read -r line 2>/dev/null <"/proc/$1/stat" || return 0
  read -r -a fields <<<"${line##*) }"
  parent=${fields[1]}
}
# Whether task $1, child of $2 when the list was taken, is this run's. The
# parent comes from the list because a task may be gone by now (the
# sampler's own ps always is).
is_ours() {
  local pid=$2 parent
  ((${1} == bench_pid)) && return 0
  while [[ -n $pid ]] && ((pid > 1)); do
    ((pid == bench_pid)) && return 0
    parent_of "$pid"
    pid=$parent
  done
  tr '\0' '\n' 2>/dev/null <"/proc/$1/environ" | grep -qxF "WINEPREFIX=$bench_prefix"
}
# Kernel threads (kthreadd, 2, and its children) are left out: they work for
# whoever does I/O, this run included.
others_running() {
  local pid ppid count=0
  while read -r pid ppid; do
    is_ours "$pid" "$ppid" || count=$((count + 1))
  done < <(ps -eLo pid=,ppid=,stat= | awk '$3 ~ /^R/ && $1 != 2 && $2 != 2 { print $1, $2 }')
  echo "$count"
}
: >"$load_samples"
: >"$others_samples"
(
  tick=0
  while :; do
    others_running >>"$others_samples"
    ((tick++ % 3 == 0)) && cut -d' ' -f1 /proc/loadavg >>"$load_samples"
    sleep 2
  done
) &
load_sampler=$!
failures=()
prefix=
machine_env_set=
cleanup() {
  kill "$load_sampler" 2>/dev/null || true
  if [[ -n $prefix && -d $prefix ]]; then
    [[ -z $machine_env_set ]] || clear_machine_env HELPER_AUTH_KEY
    stop_prefix
  fi
}
trap cleanup EXIT

# Runs one benchmark program, its output appended to the raw output; a
# failure is recorded, and the other parts still run.
run_part() {
  local name=$1 status
  shift
  set +e
  "$@" 2>"$win/bench-$name.err" | tr -d '\r' | tee -a "$output" >/dev/null
  status=${PIPESTATUS[0]}
  set -e
  if ((status != 0)); then
    failures+=("$name exited with $status (see $win/bench-$name.err)")
    tail -n 5 "$win/bench-$name.err" >&2 || true
  fi
}

load_mark "start"
tools/setup.sh
if wants 10 && ! command -v valgrind >/dev/null; then
  sudo=""
  [[ $EUID -ne 0 ]] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends valgrind >/dev/null ||
    echo "bench: valgrind not installed; row 10 without instruction counts" >&2
  command -v valgrind >/dev/null || failures+=("row 10's instruction counts: valgrind could not be installed")
fi

echo "== build" >&2
native_rows=$(asked_of 6 10)
if [[ -n $native_rows ]]; then
  [[ -f $native/CMakeCache.txt ]] || cmake --preset native -B "$native" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$native" -j2 --target protocol_bench >/dev/null
fi

service_rows=$(asked_of 1 2 3 4 5 7 8 11)
if [[ -n $service_rows ]] || wants 9; then
  [[ -f $win/CMakeCache.txt ]] || cmake --preset windows -B "$win" >/dev/null 2>&1
fi
if [[ -n $service_rows ]]; then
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
  cmake --build "$win" -j2 --target helper service_bench bare_pipe_server minimal_service corvia_client >/dev/null
fi
if wants 9; then
  cmake --build "$win" -j2 --target CorviaTasvel bare_window runner_bench >/dev/null
fi
load_mark "after the build"

# ------------------------------------------------------------- rows 6, 10
if [[ -n $native_rows ]]; then
  echo "== rows $native_rows (native)" >&2
  run_part protocol_bench "$native/bench/protocol_bench" --rows "$native_rows"
  if wants 10 && command -v valgrind >/dev/null; then
    count() {
      local file=$native/callgrind.$1.out
      # A count left by an earlier run must not stand in for this one.
      rm -f "$file"
      valgrind --tool=callgrind --callgrind-out-file="$file" --toggle-collect="*run_side_$1*" \
        "$native/bench/protocol_bench" "$1" 1000 >/dev/null 2>&1
      awk '/^(summary|totals):/ {print $2; exit}' "$file"
    }
    if figure_ir=$(count figure) && baseline_ir=$(count baseline) &&
      [[ $figure_ir =~ ^[1-9][0-9]*$ && $baseline_ir =~ ^[1-9][0-9]*$ ]]; then
      awk -v f="$figure_ir" -v b="$baseline_ir" 'BEGIN {
        printf "ROW|10|instructions per request (callgrind)|%.0f Ir|%.0f Ir HMAC alone|%.3f|<= 1.25|%s\n",
               f / 1000, b / 1000, f / b, (f / b <= 1.25 ? "met" : "missed") }' >>"$output"
    else
      failures+=("the callgrind counts of row 10 could not be taken")
    fi
  fi
  load_mark "after rows $native_rows"
fi

# ------------------------------------------- Wine: rows 1-5, 7, 8, 11 and 9
prefix=$win/bench-prefix
source tools/wine-env.sh "$prefix"

if [[ -n $service_rows ]]; then
  echo "== rows $service_rows (helper service under Wine)" >&2
  prepare_prefix
  # The helper admits only CorviaTasvel.exe from its own folder: the client
  # takes that name there.
  run=$win/bench-run
  rm -rf "$run"
  mkdir -p "$run"
  cp "$win/helper/service/helper.exe" "$run/helper.exe"
  cp "$win/helper/service/helper.exe" "$run/helperDev.exe"
  cp "$core" "$run/CorviaTasvelCore.exe"
  cp "$win/bench/service_bench.exe" "$run/CorviaTasvel.exe"
  cp "$win/bench/bare_pipe_server.exe" "$win/bench/minimal_service.exe" "$win/client/dll/corvia_client.dll" "$run/"
  # A fresh key for this run. Wine's service control manager gives services
  # the machine environment as the wineserver read it at its start.
  HELPER_AUTH_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
  export HELPER_AUTH_KEY
  unset HELPER_PIPE_NAME HELPER_SERVICE_NAME HELPER_WORKER_THREADS
  machine_env_set=1
  set_machine_env HELPER_AUTH_KEY="$HELPER_AUTH_KEY"
  load_mark "before rows $service_rows"
  run_part service_bench timeout -k 10 2400 wine "$run/CorviaTasvel.exe" --rows "$service_rows" ${rounds:+--rounds $rounds}
  load_mark "after rows $service_rows"
  clear_machine_env HELPER_AUTH_KEY
  machine_env_set=
  stop_prefix
  unset HELPER_AUTH_KEY
fi

if wants 9; then
  echo "== row 9 (runner under Wine and Xvfb)" >&2
  prepare_prefix
  stop_prefix
  winpath() { echo "Z:${1//\//\\}"; }
  load_mark "before row 9"
  run_part runner_bench timeout -k 10 900 xvfb-run -a -s "-screen 0 1920x1080x24" \
    wine "$win/bench/runner_bench.exe" "$(winpath "$win/runner/bin/CorviaTasvel.exe")" \
    "$(winpath "$win/bench/bare_window.exe")" "$(winpath "$win/bench-work")" ${rounds:-}
  load_mark "after row 9"
  stop_prefix
fi
load_mark "end"
kill "$load_sampler" 2>/dev/null || true
wait "$load_sampler" 2>/dev/null || true

# ------------------------------------------------------------------ table
echo
echo "Benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(wine --version 2>/dev/null || echo 'no Wine')"
echo
echo "| Row | Figure | Measured | Baseline (same run) | Ratio | Target | Met |"
echo "|---|---|---|---|---|---|---|"
awk -F'|' '$1 == "ROW" { printf "| %s | %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7, $8 }' "$output" |
  sort -s -t'|' -k2,2n
notes=$(awk -F'|' '$1 == "NOTE" { printf "%s|- row %s: %s\n", $2, $2, $3 }' "$output" | sort -s -t'|' -k1,1n | cut -d'|' -f2-)
if [[ -n $notes ]]; then
  echo
  echo "$notes"
fi

# A row asked for and not printed could not be measured.
for row in "${asked[@]}"; do
  if ! awk -F'|' -v row="$row" '$1 == "ROW" && $2 == row { found = 1 } END { exit !found }' "$output"; then
    failures+=("row $row printed no figure")
  fi
done

limit=$(awk -v cores="$(nproc)" 'BEGIN { printf "%.2f", 0.25 * cores }')
echo
echo "Load average (1, 5, 15 min), this run's own programs included:"
for mark in "${load_log[@]}"; do echo "- $mark"; done
echo "- highest 1-minute load average sampled (every 6 s): $(sort -g "$load_samples" | tail -n 1)"
echo
echo "Other programs' threads ready to run, sampled every 2 s, per part (limit $limit on average, 0.25 per core;" \
  "the set-up and build are not judged):"
# One line per part, then the verdict naming the parts taken under load.
awk -v limit="$limit" '
  function close_part() {
    if (part == "" || part == "start" || n == 0) return
    loaded_part = sum / n > limit
    printf "- from \"%s\": %.2f on average, at most %d, over %d samples%s\n", part, sum / n, max, n,
           (loaded_part ? ": under load" : "")
    if (loaded_part) loaded = loaded (loaded == "" ? "" : ", ") "from \"" part "\""
  }
  /^# / { close_part(); part = substr($0, 3); sum = 0; n = 0; max = 0; next }
  { sum += $1; n++; if ($1 > max) max = $1 }
  END {
    close_part()
    print "- verdict: " (loaded == "" ? "quiet" : "taken under load (" loaded ")")
  }' "$others_samples"

if ((${#failures[@]})); then
  echo
  echo "Not measured:"
  for failure in "${failures[@]}"; do echo "- $failure"; done
  exit 1
fi
exit 0
