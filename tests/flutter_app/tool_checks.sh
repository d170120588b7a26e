#!/usr/bin/env bash
# The stand-in flutter tool on its own, without compiling anything: what
# `pub get` writes, what `build windows` hands to CMake and the backend (on a
# small windows/ project that builds nothing), and its refusals.
#
# usage: tool_checks.sh SOURCE_DIR WORK_DIR
set -uo pipefail
root=$1 work=$2
source "$root/tests/flutter_app/application.sh"

check_suite="flutter tool"
source "$root/tests/support/checks.sh"

rm -rf "$work"
mkdir -p "$work"
# An SDK with placeholder engine files: nothing here links against them.
printf 'placeholder engine\n' >"$work/flutter_windows.dll"
printf 'placeholder import library\n' >"$work/flutter_windows.dll.lib"
sdk=$work/sdk
"$root/tests/flutter_tool/make-sdk.sh" "$sdk" "$work/flutter_windows.dll" "$work/flutter_windows.dll.lib" \
  "$root/standins" >/dev/null || die "the SDK could not be assembled"
flutter=$sdk/bin/flutter
backend=$sdk/packages/flutter_tools/bin/tool_backend.sh
packages=$root/standins/plugins/packages
generated=(generated_plugins.cmake generated_plugin_registrant.cc generated_plugin_registrant.h)

# --- pub get for the application's fourteen plug-ins ---------------------------
app=$work/app
names=()
for entry in "${application_plugins[@]}"; do names+=("${entry%% *}"); done
write_application "$app" "$packages" "${names[@]}"
mkdir -p "$app/windows/flutter"
(cd "$app" && "$flutter" pub get >"$work/pub-get.log" 2>&1)
status=$?
check "pub get for the fourteen succeeds" eval '[ $status -eq 0 ] || { sed "s/^/     /" "$work/pub-get.log"; false; }'
for file in "${generated[@]}"; do
  check "pub get writes $file as committed, byte for byte" \
    eval 'cmp -s "$root/flutter/$file" "$app/windows/flutter/$file" || { diff "$root/flutter/$file" "$app/windows/flutter/$file" | head -20 | sed "s/^/     /"; false; }'
done
# A file whose content would not change is left alone, time included.
touch -d '2001-01-01 00:00' "${generated[@]/#/$app/windows/flutter/}"
(cd "$app" && "$flutter" pub get >/dev/null 2>&1)
for file in "${generated[@]}"; do
  check "a second pub get leaves $file untouched" eval '[ "$(stat -c %Y "$app/windows/flutter/$file")" = "$(date -d "2001-01-01 00:00" +%s)" ]'
done

# --- an FFI plug-in and a relative path ------------------------------------------
# An FFI plug-in is built and bundled but has no class to register.
ffi_app=$work/ffi-app
mkdir -p "$work/deps/native_sum/windows"
printf 'name: native_sum\n\nflutter:\n  plugin:\n    platforms:\n      windows:\n        ffiPlugin: true\n' \
  >"$work/deps/native_sum/package.yaml"
write_application "$ffi_app" ../deps native_sum
sed -i "s|  native_sum:|  tray_manager:\n    path: $packages/tray_manager\n  native_sum:|" "$ffi_app/package.yaml"
mkdir -p "$ffi_app/windows/flutter"
(cd "$ffi_app" && "$flutter" pub get >"$work/ffi.log" 2>&1)
status=$?
check "pub get with an FFI plug-in succeeds" eval '[ $status -eq 0 ] || { sed "s/^/     /" "$work/ffi.log"; false; }'
plugin_list() {  # FILE LIST: the entries of one list in generated_plugins.cmake
  awk -v list="$2" '$0 == "list(APPEND " list { inside = 1; next } inside && $0 == ")" { exit } inside { print $1 }' "$1" |
    tr '\n' ' '
}
check "the FFI plug-in is only in the FFI list" \
  eval '[ "$(plugin_list "$ffi_app/windows/flutter/generated_plugins.cmake" FLUTTER_PLUGIN_LIST)" = "tray_manager " ] &&
        [ "$(plugin_list "$ffi_app/windows/flutter/generated_plugins.cmake" FLUTTER_FFI_PLUGIN_LIST)" = "native_sum " ]'
check "the registrant names only the method-channel plug-in" \
  eval '! grep -q native_sum "$ffi_app/windows/flutter/generated_plugin_registrant.cc" &&
        grep -qx "#include <tray_manager/tray_manager_plugin.h>" "$ffi_app/windows/flutter/generated_plugin_registrant.cc" &&
        grep -q "registry->GetRegistrarForPlugin(\"TrayManagerPlugin\")" "$ffi_app/windows/flutter/generated_plugin_registrant.cc"'

# Without a Windows desktop project there is nothing of Windows to write.
no_windows=$work/no-windows
write_application "$no_windows" "$packages" app_links
(cd "$no_windows" && "$flutter" pub get >/dev/null 2>&1)
status=$?
check "pub get without windows/ succeeds and makes none (status $status)" eval '[ $status -eq 0 ] && [ ! -e "$no_windows/windows" ]'

# --- build windows on a small project ---------------------------------------------
# A windows/ folder that compiles nothing: it reads generated_config.cmake as
# the template's flutter/ folder does, runs the backend as flutter_assemble
# does, and installs a stand-in executable into the bundle's place. The
# application's folder has a blank in its name.
mini="$work/mini app"
write_application "$mini" "$packages" tray_manager
mkdir -p "$mini/windows/flutter" "$mini/windows/cmake"
: >"$mini/windows/cmake/mingw-w64-x86_64.cmake"
cat >"$mini/windows/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.14)
project(mini NONE)
set(BINARY_NAME "Mini")
set(CMAKE_INSTALL_PREFIX "${CMAKE_BINARY_DIR}" CACHE PATH "" FORCE)
add_subdirectory(flutter)
file(WRITE "${CMAKE_BINARY_DIR}/seen.txt"
     "${FLUTTER_VERSION}|${FLUTTER_VERSION_MAJOR}|${FLUTTER_VERSION_MINOR}|${FLUTTER_VERSION_PATCH}|${FLUTTER_VERSION_BUILD}\n")
add_custom_target(flutter_assemble ALL
  COMMAND ${CMAKE_COMMAND} -E env ${FLUTTER_TOOL_ENVIRONMENT}
          "${FLUTTER_ROOT}/packages/flutter_tools/bin/tool_backend.sh" windows-x64 $<CONFIG>
  VERBATIM)
install(FILES CMakeLists.txt DESTINATION runner/$<CONFIG> RENAME Mini.exe)
EOF
cat >"$mini/windows/flutter/CMakeLists.txt" <<'EOF'
include(${CMAKE_CURRENT_SOURCE_DIR}/ephemeral/generated_config.cmake)
set(FLUTTER_ROOT "${FLUTTER_ROOT}" PARENT_SCOPE)
set(FLUTTER_TOOL_ENVIRONMENT "${FLUTTER_TOOL_ENVIRONMENT}" PARENT_SCOPE)
EOF
ephemeral=$mini/windows/flutter/ephemeral
mkdir -p "$ephemeral/.plugin_symlinks"
ln -s "$packages/app_links" "$ephemeral/.plugin_symlinks/app_links"  # from an earlier dependency list

(cd "$mini" && "$flutter" build windows --verbose >"$work/mini-release.log" 2>&1)
status=$?
check "build windows --verbose succeeds (status $status)" eval '[ $status -eq 0 ] || { tail -20 "$work/mini-release.log" | sed "s/^/     /"; false; }'
check "it names the bundle's executable" grep -qx "Built build/windows/x64/runner/Release/Mini.exe" "$work/mini-release.log"
check "it configured with Ninja Multi-Config and the mingw toolchain" \
  grep -qE '^CMAKE_(GENERATOR:INTERNAL=Ninja Multi-Config|TOOLCHAIN_FILE:.*=.*/windows/cmake/mingw-w64-x86_64.cmake)$' \
  "$mini/build/windows/x64/CMakeCache.txt"
check "generated_config.cmake gives the application's version and its parts" \
  eval '[ "$(cat "$mini/build/windows/x64/seen.txt")" = "1.0.0+1|1|0|0|1" ]'
config_file=$ephemeral/generated_config.cmake
for line in "FLUTTER_ROOT=$sdk" "PROJECT_DIR=$mini" "FLUTTER_TARGET=lib/main.dart" "BUILD_MODE=release"; do
  check "the tool's environment holds $line" grep -qxF "  \"$line\"" "$config_file"
done
check "the plug-in links are the dependencies' only, made afresh" \
  eval '[ "$(ls -A "$ephemeral/.plugin_symlinks")" = tray_manager ] &&
        [ "$(readlink "$ephemeral/.plugin_symlinks/tray_manager")" = "$packages/tray_manager" ]'
engine_files=(flutter_windows.dll flutter_windows.dll.lib flutter_export.h flutter_messenger.h flutter_plugin_registrar.h
              flutter_texture_registrar.h flutter_windows.h icudtl.dat cpp_client_wrapper/flutter_engine.cc
              cpp_client_wrapper/include/flutter/plugin_registrar_windows.h)
for file in "${engine_files[@]}"; do
  check "the backend put $file in the ephemeral folder" test -f "$ephemeral/$file"
done
check "the backend wrote the asset manifest and the asset" \
  eval 'grep -q "\"assets/greeting.txt\"" "$mini/build/flutter_assets/AssetManifest.json" &&
        cmp -s "$mini/assets/greeting.txt" "$mini/build/flutter_assets/assets/greeting.txt"'
check "the backend wrote app.so for Release" test -f "$mini/build/windows/app.so"
check "--verbose reaches the backend" grep -q "^tool_backend: updated windows/flutter/ephemeral/flutter_windows.dll$" "$work/mini-release.log"

# A second build copies no engine file again: their times stay.
touch -d '2001-01-01 00:00' "$ephemeral/flutter_windows.dll" "$ephemeral/cpp_client_wrapper/flutter_engine.cc"
rm -f "$mini/build/windows/app.so"
(cd "$mini" && "$flutter" build windows --debug >"$work/mini-debug.log" 2>&1)
status=$?
check "build windows --debug succeeds (status $status)" eval '[ $status -eq 0 ] || { tail -20 "$work/mini-debug.log" | sed "s/^/     /"; false; }'
check "it names the Debug bundle's executable" grep -qx "Built build/windows/x64/runner/Debug/Mini.exe" "$work/mini-debug.log"
check "the backend leaves unchanged engine files alone" \
  eval '[ "$(stat -c %Y "$ephemeral/flutter_windows.dll" "$ephemeral/cpp_client_wrapper/flutter_engine.cc" | sort -u)" = "$(date -d "2001-01-01 00:00" +%s)" ]'
check "Debug has no app.so but a kernel in flutter_assets" \
  eval '[ ! -e "$mini/build/windows/app.so" ] && [ -f "$mini/build/flutter_assets/kernel_blob.bin" ]'
check "generated_config.cmake says BUILD_MODE=debug" grep -qxF '  "BUILD_MODE=debug"' "$config_file"

# --- refusals ------------------------------------------------------------------------
# Each case: a name, a set-up run in a fresh application folder, the command
# (run there), and what its message must say. Every one must fail.
no_manifest() { rm -f package.yaml; }
missing_package() { write_manifest package.yaml "$work/nowhere" app_links; }
not_a_windows_plugin() {
  mkdir -p ../deps/web_only/windows
  printf 'name: web_only\n\nflutter:\n  plugin:\n    platforms:\n      web:\n        pluginClass: WebOnly\n' >../deps/web_only/package.yaml
  write_manifest package.yaml ../deps web_only
}
hosted_dependency() { sed -i 's/^dependencies:$/dependencies:\n  http: ^1.2.0/' package.yaml; }
wrong_package_name() {
  mkdir -p ../deps/renamed/windows
  printf 'name: other\n\nflutter:\n  plugin:\n    platforms:\n      windows:\n        pluginClass: Other\n' >../deps/renamed/package.yaml
  write_manifest package.yaml ../deps renamed
}
class_not_identifier() {
  mkdir -p ../deps/odd/windows
  printf 'name: odd\n\nflutter:\n  plugin:\n    platforms:\n      windows:\n        pluginClass: "Odd(); int x"\n' >../deps/odd/package.yaml
  write_manifest package.yaml ../deps odd
}
no_windows_project() { rm -rf windows; }
small_project() {  # CMAKE_BODY: a windows/ project around the given lines
  mkdir -p windows/cmake
  : >windows/cmake/mingw-w64-x86_64.cmake
  printf 'cmake_minimum_required(VERSION 3.14)\nproject(small NONE)\nset(BINARY_NAME "Small")\n%s\n' "$1" >windows/CMakeLists.txt
}
configure_fails() { small_project 'message(FATAL_ERROR "this project does not configure")'; }
build_fails() { small_project 'add_custom_target(broken ALL COMMAND false)'; }
no_executable() {
  small_project 'set(CMAKE_INSTALL_PREFIX "${CMAKE_BINARY_DIR}" CACHE PATH "" FORCE)
install(FILES CMakeLists.txt DESTINATION elsewhere)'
}
no_toolchain() { small_project ''; rm windows/cmake/mingw-w64-x86_64.cmake; }
no_binary_name() { small_project ''; sed -i '/BINARY_NAME/d' windows/CMakeLists.txt; }
nothing() { :; }

refusals=(
  "no manifest|no_manifest|flutter pub get|no package.yaml in"
  "no manifest for build|no_manifest|flutter build windows|no package.yaml in"
  "a dependency without a manifest|missing_package|flutter pub get|dependency app_links: no package.yaml in $work/nowhere/app_links"
  "a package without a Windows plug-in entry|not_a_windows_plugin|flutter pub get|package web_only has no Windows plug-in entry"
  "a dependency not given by path|hosted_dependency|flutter pub get|dependency http has no path"
  "a package whose manifest names another|wrong_package_name|flutter pub get|names the package 'other'"
  "a plug-in class that is no C identifier|class_not_identifier|flutter pub get|is not a C identifier"
  "an application without windows/|no_windows_project|flutter build windows|the application has no Windows desktop project"
  "an unknown option|nothing|flutter build windows --fast|unknown option '--fast'"
  "a target other than windows|nothing|flutter build apk|only the windows target"
  "no toolchain file|no_toolchain|flutter build windows|no mingw-w64 toolchain file"
  "no BINARY_NAME|no_binary_name|flutter build windows|sets no BINARY_NAME"
  "a failed configure|configure_fails|flutter build windows|the CMake configure step failed"
  "a failed build|build_fails|flutter build windows|the CMake build step failed"
  "a build that makes no executable|no_executable|flutter build windows|made no build/windows/x64/runner/Release/Small.exe"
  "the backend for another platform|nothing|backend windows-arm64 Release|unknown target platform 'windows-arm64'"
  "the backend for another configuration|nothing|backend windows-x64 release|unknown build configuration 'release'"
  "the backend without PROJECT_DIR|nothing|env -u PROJECT_DIR $backend windows-x64 Release|PROJECT_DIR is not set"
)
flutter() { "$sdk/bin/flutter" "$@"; }
backend() { PROJECT_DIR=$PWD "$backend" "$@"; }
case_number=0
for row in "${refusals[@]}"; do
  IFS='|' read -r name setup command expected <<<"$row"
  case_number=$((case_number + 1))
  dir=$work/refusals/$case_number/app
  write_application "$dir" "$packages" app_links
  mkdir -p "$dir/windows/flutter"
  output=$(cd "$dir" && $setup && eval "$command" 2>&1)
  status=$?
  check "refused: $name (status $status)" \
    eval '[ $status -ne 0 ] && [[ $output == *"$expected"* ]] || { echo "     expected \"$expected\" in:"; sed "s/^/     /" <<<"$output" | tail -5; false; }'
done

finish
