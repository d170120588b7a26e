#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) and either replays every
# seed and kept regression once (--replay, as CI does) or fuzzes each target
# for a bounded time: tools/fuzz.sh [--seconds N] [target...]
# New inputs go to build/fuzz/corpus/<target>; crashes to fuzz/findings/.
# Fails when a target crashes, after the other targets had their turn.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=fuzz
seconds=60
targets=()
while (($#)); do
  case $1 in
    --replay) mode=replay ;;
    --seconds) seconds=$2; shift ;;
    *) targets+=("$1") ;;
  esac
  shift
done
[[ -f build/fuzz/CMakeCache.txt ]] || cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
if ((${#targets[@]} == 0)); then
  for exe in build/fuzz/fuzz/fuzz_*; do targets+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi
mkdir -p fuzz/findings
crashed=()
for target in "${targets[@]}"; do
  exe=build/fuzz/fuzz/fuzz_$target
  seeds=(fuzz/corpus/$target)
  [[ -d fuzz/regressions/$target ]] && seeds+=(fuzz/regressions/$target)
  if [[ $mode == replay ]]; then
    echo "replay $target"
    "$exe" -runs=0 "${seeds[@]}" 2>&1 | tail -1
  else
    work=build/fuzz/corpus/$target
    mkdir -p "$work"
    echo "fuzz $target for ${seconds}s"
    status=0
    "$exe" -max_total_time="$seconds" -max_len=4096 -artifact_prefix=fuzz/findings/"$target"- \
      -print_final_stats=1 "$work" "${seeds[@]}" >"$work.log" 2>&1 || status=$?
    grep -E "stat::number_of_executed_units|ERROR|SUMMARY" "$work.log" || true
    if ((status != 0)); then
      echo "fuzz $target: the target failed (exit status $status); its input is in fuzz/findings/, its output in $work.log"
      crashed+=("$target")
    fi
  fi
done
if ((${#crashed[@]})); then
  echo "fuzz: crashes in ${crashed[*]}" >&2
  exit 1
fi
