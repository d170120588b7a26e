# Sourced by the test scripts: counted checks and the script's end.
#   pass TEXT, fail TEXT      one check's outcome, printed as "ok" or "FAIL"
#   check TEXT COMMAND...     runs COMMAND; its status is the check's outcome
#   finish                    ends the script: runs finish_hook when the script
#                             defines one, prints the summary under
#                             $check_suite and exits 0 only when nothing failed
#   die TEXT                  a failed check that ends the script at once
failures=0 checks=0
pass() { checks=$((checks + 1)); echo "ok   $*"; }
fail() { checks=$((checks + 1)); failures=$((failures + 1)); echo "FAIL $*"; }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
finish() {
  if declare -F finish_hook >/dev/null; then finish_hook; fi
  echo "${check_suite:-checks}: $((checks - failures)) passed, $failures failed"
  [ "$failures" -eq 0 ] && exit 0 || exit 1
}
die() { fail "$*"; finish; }
