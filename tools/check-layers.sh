#!/usr/bin/env bash
# The helper's folders are layers, and the client library sits above its
# protocol: each folder may include only itself and the folders below it.
# Prints every include that reaches up or sideways and fails if any does.
set -uo pipefail
cd "$(dirname "$0")/.."
# folder, then the include roots it may use (win32/ is below everything).
layers=(
  "helper/common:common"
  "helper/protocol:common protocol"
  "helper/core:common protocol core"
  "helper/ipc:common protocol core ipc"
  "helper/service:common protocol core ipc service"
  "client:common protocol client"
  "client/dll:common protocol client"
)
status=0
for layer in "${layers[@]}"; do
  folder=${layer%%:*}
  allowed=${layer#*:}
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
[ $status -eq 0 ] && echo "layers: common < protocol < core < ipc < service; protocol < client < client/dll; no include reaches up"
exit $status
