#!/usr/bin/env bash
# The application's whole build through the stand-in flutter tool, as a
# developer runs it: an application folder with a copy of this repository as
# its windows/ folder, `flutter build windows`, and then what came out:
#   - the plug-in list and registrant the tool wrote, against the committed ones;
#   - the bundle: runner, engine, plug-ins, data/, helper, helperctl, client
#     DLL and the pinned (test) core; the plug-ins delay-loaded by the runner;
#   - the bundle's runner under Wine: its window shows and every plug-in
#     registers, in the registrant's order;
#   - the package built from that build installs and is removed again;
#   - tools/release.sh releases that build (--from-build);
#   - a plug-in added to the application's dependencies alone is built,
#     bundled, delay-loaded and registered on the next build.
#
# usage: full_flow.sh SOURCE_DIR WORK_DIR ENGINE_DLL ENGINE_IMPORT_LIBRARY OBJDUMP
set -uo pipefail
if [[ -z ${CORVIA_FLOW_OWN_DISPLAY:-} ]]; then
  # A virtual display of its own, so that the runner's window shows there only.
  export CORVIA_FLOW_OWN_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi
root=$1 work=$2 engine_dll=$3 engine_import_library=$4 objdump=$5
source "$root/tests/flutter_app/application.sh"
source "$root/tools/wine-env.sh" "$work/prefix"
unset HELPER_AUTH_KEY HELPER_PIPE_NAME HELPER_SERVICE_NAME CORVIA_CORE_FILE CORVIA_CORE_SHA256 CORVIA_CORE_SIZE

check_suite="flutter application"
source "$root/tests/support/checks.sh"
stop_prefix_on_exit

rm -rf "$work"
mkdir -p "$work"
sdk=$work/sdk
app=$work/app
build=$app/build/windows/x64
bundle=$build/runner/Release
generated=(generated_plugins.cmake generated_plugin_registrant.cc generated_plugin_registrant.h)

"$root/tests/flutter_tool/make-sdk.sh" "$sdk" "$engine_dll" "$engine_import_library" "$root/standins" >/dev/null ||
  die "the stand-in SDK could not be assembled"

# The repository's tracked files, copied: the tool writes into windows/, and
# none of that may reach the source tree.
mkdir -p "$app/windows"
tracked() { git -C "$root" ls-files -z; }
tracked >/dev/null 2>&1 || die "$root is not a git checkout: its tracked files make the application's windows/ folder"
(cd "$root" && tracked | while IFS= read -r -d '' file; do [[ -e $file ]] && printf '%s\0' "$file"; done |
  tar --null -T - -cf -) | tar -xf - -C "$app/windows" || die "cannot copy the repository into $app/windows"
# Their time is old, so that a rewrite of an unchanged file shows.
touch -d '2001-01-01 00:00' "${generated[@]/#/$app/windows/flutter/}"
old_time=$(date -d '2001-01-01 00:00' +%s)

application_names=() application_classes=()
for entry in "${application_plugins[@]}"; do
  application_names+=("${entry%% *}") application_classes+=("${entry##* }")
done
write_application "$app" windows/standins/plugins/packages "${application_names[@]}"
# A link left from an earlier dependency list: the build removes it.
mkdir -p "$app/windows/flutter/ephemeral/.plugin_symlinks"
ln -s "$app/windows/standins/plugins/packages/lantern" "$app/windows/flutter/ephemeral/.plugin_symlinks/lantern"

flutter_build() {  # LOG: the tool's build as the application's developer runs it
  (cd "$app" && CORVIA_PIN_TEST_CORE=ON CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} \
     timeout -k 10 900 "$sdk/bin/flutter" build windows) >"$1" 2>&1 ||
    { tail -30 "$1" | sed 's/^/     /'; die "flutter build windows failed (see $1)"; }
  grep -qx "Built build/windows/x64/runner/Release/CorviaTasvel.exe" "$1" || die "the tool did not name the bundle's runner"
}

# --- what every build must show, for the plug-ins given ------------------------
# listed_plugins FILE LIST: one list's entries in generated_plugins.cmake.
listed_plugins() {
  awk -v list="$2" '$0 == "list(APPEND " list { inside = 1; next } inside && $0 == ")" { exit } inside { print $1 }' "$1"
}
registered_classes() {  # the registrant's registrar names, in call order
  sed -n 's/.*registry->GetRegistrarForPlugin("\([^"]*\)"));$/\1/p' "$app/windows/flutter/generated_plugin_registrant.cc"
}
same_lines() {  # WHAT EXPECTED ACTUAL
  [[ $2 == "$3" ]] && return 0
  echo "     $1 differ (expected < > actual):"
  diff <(echo "$2") <(echo "$3") | sed 's/^/     /'
  return 1
}
# The DLLs of the runner's ordinary import table, as objdump shows them.
ordinary_imports() { "$objdump" -p "$bundle/CorviaTasvel.exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z'; }
# mingw's linker writes the delay-import descriptors without setting the
# image's delay-import directory, so objdump shows no delay-import table: a
# plug-in counts as delay-loaded here when the image names its DLL (in its
# descriptor) and the ordinary import table does not. Starting the runner
# without a plug-in's DLL shows the delay itself (runner_starts_without).
delay_loaded() {  # PACKAGE
  local dll=${1}_plugin.dll
  if ordinary_imports | grep -qxF "$dll"; then echo "     $dll is in the ordinary import table"; return 1; fi
  grep -qaF "$dll" "$bundle/CorviaTasvel.exe" || { echo "     the runner names no $dll"; return 1; }
}

# The bundle's runner under Wine with the stand-ins' trace: its window must
# show, and the trace's registrations must be the expected ones, in order.
runner_shows_and_registers() {  # TRACE CLASS...
  local trace=$1 expected="" registered class window=""
  shift
  for class in "$@"; do expected+="plugin_register $class registrar=$class"$'\n'; done
  stop_prefix
  rm -f "$trace"
  CORVIA_STANDIN_SHOW_WINDOW=1 CORVIA_STANDIN_TRACE=$trace \
    timeout -k 10 120 wine "$bundle/CorviaTasvel.exe" >"$trace.out" 2>&1 &
  local runner=$!
  for _ in $(seq 600); do
    window=$(xdotool search --onlyvisible --name '^Corvia Tasvel$' 2>/dev/null | head -n 1)
    [[ -n $window ]] && break
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.1
  done
  registered=$(grep '^plugin_register ' "$trace" 2>/dev/null)
  stop_prefix
  wait "$runner" 2>/dev/null
  check "the runner's window is visible on the display" eval '[ -n "$window" ] ||
    { echo "     no visible window \"Corvia Tasvel\"; the runner said:"; tail -5 "$trace.out" | sed "s/^/     /"; false; }'
  check "the runner registered the $# plug-ins in the registrant's order" same_lines "registrations" "${expected%$'\n'}" "$registered"
}

# The runner started without one plug-in's DLL: a delay-loaded plug-in is
# looked for only at its registration, so the runner starts, registers the
# plug-ins before it and ends there; an ordinary import would stop the
# process before its first line.
runner_starts_without() {  # PACKAGE CLASS_BEFORE...
  local dll=$bundle/${1}_plugin.dll trace=$work/trace-without-$1.txt expected="" class registered ended=no
  shift
  for class in "$@"; do expected+="plugin_register $class registrar=$class"$'\n'; done
  stop_prefix
  mv "$dll" "$dll.away" || return 1
  rm -f "$trace"
  CORVIA_STANDIN_TRACE=$trace timeout -k 10 120 wine "$bundle/CorviaTasvel.exe" >"$trace.out" 2>&1 &
  local runner=$!
  for _ in $(seq 600); do
    kill -0 "$runner" 2>/dev/null || { ended=yes; break; }
    sleep 0.1
  done
  mv "$dll.away" "$dll"
  registered=$(grep '^plugin_register ' "$trace" 2>/dev/null)
  stop_prefix
  wait "$runner" 2>/dev/null
  [[ $ended == yes ]] || { echo "     the runner did not end at the missing plug-in"; return 1; }
  same_lines "registrations" "${expected%$'\n'}" "$registered"
}

check_build() {  # the plug-in packages, then the classes they register
  local count=$(($# / 2)) names classes package file missing
  names=$(printf '%s\n' "${@:1:count}") classes=$(printf '%s\n' "${@:count+1}")
  check "generated_plugins.cmake lists the $count plug-ins in the dependencies' order" same_lines "plug-in lists" \
    "$names" "$(listed_plugins "$app/windows/flutter/generated_plugins.cmake" FLUTTER_PLUGIN_LIST)"
  check "the registrant registers the $count classes in the dependencies' order" same_lines "registrations" \
    "$classes" "$(registered_classes)"
  check "the plug-in links are the $count packages' only" same_lines "links" \
    "$(sort <<<"$names")" "$(ls -A "$app/windows/flutter/ephemeral/.plugin_symlinks" | sort)"
  missing=()
  for file in CorviaTasvel.exe flutter_windows.dll data/icudtl.dat data/app.so data/flutter_assets/AssetManifest.json \
              data/flutter_assets/assets/greeting.txt helper.exe helperctl.exe corvia_client.dll testcore.exe; do
    [[ -f $bundle/$file ]] || missing+=("$file")
  done
  for package in $names; do [[ -f $bundle/${package}_plugin.dll ]] || missing+=("${package}_plugin.dll"); done
  check "the bundle holds the runner, engine, data, helper, helperctl, client DLL, test core and $count plug-ins" \
    eval '[ ${#missing[@]} -eq 0 ] || { echo "     missing: ${missing[*]}"; false; }'
  check "the bundle's engine is the SDK's" cmp -s "$sdk/bin/cache/artifacts/engine/windows-x64-release/flutter_windows.dll" \
    "$bundle/flutter_windows.dll"
  for package in $names; do check "the runner delay-loads ${package}_plugin.dll" delay_loaded "$package"; done
}

# --- the application as it is ------------------------------------------------------
echo "== flutter build windows with the fourteen plug-ins"
flutter_build "$work/build-14.log"
for file in "${generated[@]}"; do
  check "the tool wrote $file as committed, byte for byte" \
    eval 'cmp -s "$root/flutter/$file" "$app/windows/flutter/$file" || { diff "$root/flutter/$file" "$app/windows/flutter/$file" | head -20 | sed "s/^/     /"; false; }'
  check "the tool left $file's time alone: its content was already right" \
    eval '[ "$(stat -c %Y "$app/windows/flutter/$file")" = "$old_time" ]'
done
check_build "${application_names[@]}" "${application_classes[@]}"
check "lantern is neither bundled nor linked before it is a dependency" \
  eval '[ ! -e "$bundle/lantern_plugin.dll" ] && ! grep -qaF lantern_plugin.dll "$bundle/CorviaTasvel.exe"'
prepare_prefix || die "cannot create the Wine prefix"
runner_shows_and_registers "$work/trace-14.txt" "${application_classes[@]}"

# --- the package from that build ------------------------------------------------------
echo "== the package built from the tool's build, installed and removed"
cmake --build "$build" --config Release --target msi >"$work/msi.log" 2>&1 ||
  { tail -20 "$work/msi.log" | sed 's/^/     /'; die "the msi target failed (see $work/msi.log)"; }
msi=$(find "$build/installer" -maxdepth 1 -name 'CorviaTasvel-*.msi' | head -n 1)
stage=${msi%.msi}-stage
[[ -f $msi && -d $stage ]] || die "the msi target made no package in $build/installer"
staged_files=$(cd "$stage" && find . -type f | sort)
staged_from_bundle() {
  local file
  while IFS= read -r file; do
    cmp -s "$stage/$file" "$bundle/$file" || { echo "     not the bundle's: $file"; return 1; }
  done <<<"$staged_files"
}
check "the package holds the bundle's files, byte for byte" staged_from_bundle
check "the package holds the runner and the fourteen plug-ins" \
  eval '[ "$(grep -cE "^\./([a-z_]+_plugin\.dll|CorviaTasvel\.exe)$" <<<"$staged_files")" = 15 ]'
folder="$WINEPREFIX/drive_c/Program Files/CorviaTasvel"
service_key='HKLM\System\CurrentControlSet\Services\CorviaTasvelHelperService'
stop_prefix
# Services end with the last ordinary Wine process: a persistent server keeps
# the installed service's set-up alive between the commands.
wineserver -p
msiexec() { timeout --foreground -k 10 180 wine msiexec "$@" >>"$work/msiexec.log" 2>&1; }
msiexec /i "$msi" /qn
status=$?
check "msiexec installs the package (status $status)" eval '[ $status -eq 0 ]'
check "the installed files are the package's" \
  eval 'same_lines "installed files" "$staged_files" "$(cd "$folder" 2>/dev/null && find . -type f | sort)"'
check "the helper's service is registered" eval 'wine reg query "$service_key" >/dev/null 2>&1'
msiexec /x "$msi" /qn
status=$?
check "msiexec removes the package (status $status)" eval '[ $status -eq 0 ]'
check "no installed file is left" eval '[ ! -e "$folder" ]'
check "no service is left" eval '! wine reg query "$service_key" >/dev/null 2>&1'
stop_prefix

# --- the release of that build -----------------------------------------------------------
echo "== tools/release.sh --from-build on the tool's build"
release_out=$work/release
if "$root/tools/release.sh" --from-build "$build" --out "$release_out" >"$work/release.log" 2>&1; then
  pass "tools/release.sh releases the tool's build"
  released=$release_out/CorviaTasvel-1.0.0
  check "the release holds the bundle's engine, runner and plug-ins" \
    eval 'cmp -s "$released/flutter_windows.dll" "$bundle/flutter_windows.dll" &&
          cmp -s "$released/CorviaTasvel.exe" "$bundle/CorviaTasvel.exe" &&
          [ "$(ls "$released" | grep -c "_plugin\.dll$")" = 14 ]'
  check "the release's SHA256SUMS checks and lists the package" \
    eval '(cd "$release_out" && sha256sum --quiet -c SHA256SUMS) && grep -q "  CorviaTasvel-1.0.0.msi$" "$release_out/SHA256SUMS"'
  check "the release of a test-core build says so, and that it is unsigned" \
    eval '[ -f "$release_out/TEST-CORE-NOT-FOR-SHIPPING" ] && [ -f "$release_out/UNSIGNED" ]'
else
  tail -20 "$work/release.log" | sed 's/^/     /'
  fail "tools/release.sh releases the tool's build (see $work/release.log)"
fi

# --- a fifteenth plug-in, named in the dependencies only -------------------------------
echo "== flutter build windows after adding lantern to the dependencies"
wrapper_library=$(find "$build" -path '*Release*' -name 'libflutter_wrapper_app.a' | head -n 1)
[[ -n $wrapper_library ]] || die "the build has no Release flutter_wrapper_app library"
wrapper_time=$(stat -c %Y "$wrapper_library")
engine_time=$(stat -c %Y "$app/windows/flutter/ephemeral/flutter_windows.dll")
added_name=${added_plugin%% *} added_class=${added_plugin##* }
write_manifest "$app/package.yaml" windows/standins/plugins/packages "${application_names[@]}" "$added_name"
flutter_build "$work/build-15.log"
check_build "${application_names[@]}" "$added_name" "${application_classes[@]}" "$added_class"
check "the registrant includes lantern's public header" \
  grep -qx '#include <lantern/lantern_plugin_c_api.h>' "$app/windows/flutter/generated_plugin_registrant.cc"
check "the engine files were not copied again" eval '[ "$(stat -c %Y "$app/windows/flutter/ephemeral/flutter_windows.dll")" = "$engine_time" ]'
check "the client wrapper was not built again" eval '[ "$(stat -c %Y "$wrapper_library")" = "$wrapper_time" ]'
changed=()
while IFS= read -r -d '' file; do
  [[ $file == flutter/generated_* || ! -e $root/$file ]] && continue
  cmp -s "$root/$file" "$app/windows/$file" || changed+=("$file")
done < <(cd "$root" && tracked)
check "no source file changed but the tool's generated ones" \
  eval '[ ${#changed[@]} -eq 0 ] || { echo "     changed: ${changed[*]}"; false; }'
runner_shows_and_registers "$work/trace-15.txt" "${application_classes[@]}" "$added_class"
check "without lantern_plugin.dll the runner starts and registers the fourteen before it" \
  runner_starts_without "$added_name" "${application_classes[@]}"
finish
