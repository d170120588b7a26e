#!/usr/bin/env bash
# Reads CTest's JUnit results (ctest --output-junit): prints each test's
# duration, longest first, and fails on a skipped test that the list of
# known skips does not name. A listed test that ran is reported, so that the
# list keeps only what still skips.
#   tools/test-results.sh KNOWN_SKIPS RESULTS.xml...
set -euo pipefail
known=$1
shift
# status (run, fail, notrun), seconds and name of every test case, one a
# line; the name last, as a parameterised case's name may hold spaces.
results=$(sed -n '/^[[:space:]]*<testcase /{
  s/^[[:space:]]*<testcase name="\([^"]*\)".* time="\([^"]*\)" status="\([^"]*\)">.*/\3 \2 \1/
  s/&quot;/"/g; s/&apos;/'"'"'/g; s/&lt;/</g; s/&gt;/>/g; s/&amp;/\&/g
  p
}' "$@")
if [[ -z $results ]]; then
  echo "test-results: no test in $*" >&2
  exit 1
fi
# A case line this reading did not take apart would pass every check below
# unseen: its outcome must be one CTest writes.
if unread=$(grep -vE '^(run|fail|notrun) ' <<<"$results"); then
  echo "test-results: cannot read these test cases of $*:" >&2
  echo "$unread" >&2
  exit 1
fi

echo "== durations (seconds), longest first"
sort -k2,2gr <<<"$results" |
  awk '{ name = $0; sub(/^[^ ]+ [^ ]+ /, "", name)
         printf "%9.1f  %s%s\n", $2, name, ($1 == "run" ? "" : "  (" $1 ")"); total += $2 }
       END { printf "%9.1f  in all, %d tests\n", total, NR }'

listed() { grep -v '^[[:space:]]*#' "$known" | awk 'NF { print $1 }' | grep -qxF -- "$1"; }
status=0
while read -r outcome _ name; do
  if [[ $outcome == notrun ]] && ! listed "$name"; then
    echo "test-results: $name was skipped and is not a known skip (see $known)" >&2
    status=1
  elif [[ $outcome == run ]] && listed "$name"; then
    echo "test-results: $name is listed as a known skip but ran: take it off $known"
  fi
done <<<"$results"
exit $status
