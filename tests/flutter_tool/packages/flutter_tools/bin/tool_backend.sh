#!/usr/bin/env bash
# The stand-in SDK's build backend, run by the application's flutter_assemble
# target before anything is compiled:
#
#   tool_backend.sh <platform> <Debug|Profile|Release>
#
# with FLUTTER_ROOT and PROJECT_DIR in the environment (FLUTTER_TOOL_ENVIRONMENT
# of generated_config.cmake). It does what the real backend does for the files
# the build needs: the engine's artifacts into windows/flutter/ephemeral, the
# application's assets into build/flutter_assets, and for Profile and Release
# the compiled application build/windows/app.so (a stand-in file: there is no
# Dart compiler here).
set -euo pipefail

fail() { echo "tool_backend: $*" >&2; exit 1; }
[[ $# -eq 2 ]] || fail "usage: tool_backend.sh <platform> <Debug|Profile|Release>"
platform=$1 config=$2
flutter_root=${FLUTTER_ROOT:-$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../../.." && pwd)}
source "$flutter_root/packages/flutter_tools/bin/tool_common.sh"

case $platform in
  windows-x64) ;;
  *) fail "unknown target platform '$platform' (this SDK has engine artifacts for windows-x64 only)" ;;
esac
case $config in
  Debug) artifacts=$platform ;;
  Profile) artifacts=$platform-profile ;;
  Release) artifacts=$platform-release ;;
  *) fail "unknown build configuration '$config' (Debug, Profile or Release)" ;;
esac
[[ -n ${PROJECT_DIR:-} ]] || fail "PROJECT_DIR is not set: run through the application's flutter_assemble target"
[[ -f $PROJECT_DIR/package.yaml ]] || fail "PROJECT_DIR=$PROJECT_DIR holds no package.yaml"
engine=$flutter_root/bin/cache/artifacts/engine/$artifacts
[[ -d $engine ]] || fail "the SDK has no engine artifacts for $config in $engine"
ephemeral=${FLUTTER_EPHEMERAL_DIR:-$PROJECT_DIR/windows/flutter/ephemeral}

say() { [[ -z ${VERBOSE_SCRIPT_LOGGING:-} ]] || echo "tool_backend: $*"; }

# Copies a file only when its content differs: the engine's headers and the
# wrapper's sources keep their time, so a second build compiles nothing again.
copy_if_changed() {  # SOURCE TARGET
  if ! cmp -s "$1" "$2"; then
    mkdir -p "$(dirname "$2")"
    cp -f "$1" "$2.partial" && mv -f "$2.partial" "$2"
    say "updated ${2#"$PROJECT_DIR"/}"
  fi
}

engine_files=(flutter_windows.dll flutter_windows.dll.lib flutter_export.h flutter_messenger.h
              flutter_plugin_registrar.h flutter_texture_registrar.h flutter_windows.h icudtl.dat)
for file in "${engine_files[@]}"; do
  [[ -f $engine/$file ]] || fail "the engine artifacts in $engine lack $file"
  copy_if_changed "$engine/$file" "$ephemeral/$file"
done
[[ -d $engine/cpp_client_wrapper ]] || fail "the engine artifacts in $engine lack cpp_client_wrapper/"
while IFS= read -r -d '' file; do
  copy_if_changed "$engine/cpp_client_wrapper/$file" "$ephemeral/cpp_client_wrapper/$file"
done < <(cd "$engine/cpp_client_wrapper" && find . -type f -printf '%P\0')

# flutter_assets: the asset manifests and the assets package.yaml lists (a file, or a
# folder's files when the entry ends in /). Made afresh, as a build does.
assets=$PROJECT_DIR/build/flutter_assets
mkdir -p "$PROJECT_DIR/build"
staged=$(mktemp -d "$PROJECT_DIR/build/.flutter_assets.XXXXXX")
trap 'rm -rf "$staged"' EXIT
listed=()
while IFS= read -r entry; do
  [[ -n $entry ]] || continue
  [[ $entry != /* && /$entry/ != */../* ]] || fail "package.yaml: asset '$entry' lies outside the application"
  if [[ $entry == */ ]]; then
    [[ -d $PROJECT_DIR/$entry ]] || fail "package.yaml: asset folder '$entry' does not exist"
    while IFS= read -r -d '' file; do listed+=("$entry$file"); done \
      < <(cd "$PROJECT_DIR/$entry" && find . -maxdepth 1 -type f -printf '%P\0' | sort -z)
  else
    [[ -f $PROJECT_DIR/$entry ]] || fail "package.yaml: asset '$entry' does not exist"
    listed+=("$entry")
  fi
done < <(sed -n 's/^L flutter\.assets=//p' <<<"$(flatten_yaml "$PROJECT_DIR/package.yaml")")
for file in "${listed[@]}"; do
  mkdir -p "$staged/$(dirname "$file")"
  cp "$PROJECT_DIR/$file" "$staged/$file"
done
{
  printf '{'
  separator=
  for file in "${listed[@]}"; do printf '%s"%s":["%s"]' "$separator" "$file" "$file"; separator=,; done
  printf '}'
} >"$staged/AssetManifest.json"
printf '[]' >"$staged/FontManifest.json"
# What the engine runs from in Debug, in place of app.so.
[[ $config != Debug ]] || printf 'stand-in kernel of %s\n' "${FLUTTER_TARGET:-lib/main.dart}" >"$staged/kernel_blob.bin"
rm -rf "$assets"
mv "$staged" "$assets"
chmod 755 "$assets"
trap - EXIT
say "wrote build/flutter_assets (${#listed[@]} asset(s))"

if [[ $config != Debug ]]; then
  mkdir -p "$PROJECT_DIR/build/windows"
  printf 'stand-in compiled application %s (%s)\n' "${FLUTTER_TARGET:-lib/main.dart}" "${config,,}" |
    write_if_changed "$PROJECT_DIR/build/windows/app.so"
  say "wrote build/windows/app.so"
fi
