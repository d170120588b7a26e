#!/usr/bin/env bash
# The helper's folders are layers: each may include only the folders below
# it. Prints every include that reaches up or sideways and fails if any does.
set -uo pipefail
cd "$(dirname "$0")/../helper"
layers=(common protocol core ipc service)
status=0
for i in "${!layers[@]}"; do
  folder=${layers[$i]}
  allowed="${layers[*]:0:$((i + 1))}"
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -n 's/.*#include "\([a-z_0-9]*\)\/.*/\1/p' <<<"${line#*:}")
    [ -z "$target" ] && continue
    [ "$target" = win32 ] && continue
    if ! grep -qw -- "$target" <<<"$allowed"; then
      echo "$file includes $target/, which is not below $folder/"
      status=1
    fi
  done < <(grep -Hn '#include "' "$folder"/*.* 2>/dev/null)
done
[ $status -eq 0 ] && echo "layers: ${layers[*]}, no include reaches up"
exit $status
