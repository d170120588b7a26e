#!/usr/bin/env bash
# Assembles a stand-in Flutter SDK folder from a Windows build of this
# repository: the stand-in flutter tool and backend beside this script, and
# for each engine configuration the stand-in engine (built as
# flutter_windows.dll with its import library), the C headers, icudtl.dat and
# cpp_client_wrapper/ of standins/.
#
#   make-sdk.sh SDK_DIR ENGINE_DLL ENGINE_IMPORT_LIBRARY STANDINS_DIR
set -euo pipefail
[[ $# -eq 4 ]] || { echo "usage: make-sdk.sh SDK_DIR ENGINE_DLL ENGINE_IMPORT_LIBRARY STANDINS_DIR" >&2; exit 64; }
sdk=$1 dll=$2 import_library=$3 standins=$4
here=$(cd "$(dirname "$0")" && pwd)
for needed in "$dll" "$import_library" "$standins/icudtl.dat" "$standins/cpp_client_wrapper"; do
  [[ -e $needed ]] || { echo "make-sdk.sh: $needed does not exist (build flutter_windows_standin first)" >&2; exit 1; }
done

rm -rf "$sdk"
mkdir -p "$sdk/bin" "$sdk/packages/flutter_tools/bin"
cp "$here/bin/flutter" "$sdk/bin/flutter"
cp "$here"/packages/flutter_tools/bin/*.sh "$sdk/packages/flutter_tools/bin/"
"$sdk/bin/flutter" --version | sed -E 's/^Flutter ([^ ]+).*/\1/' >"$sdk/version"

# The real SDK ships one engine build per configuration; the stand-in engine
# is the same library for all three.
for artifacts in windows-x64 windows-x64-profile windows-x64-release; do
  engine=$sdk/bin/cache/artifacts/engine/$artifacts
  mkdir -p "$engine"
  cp "$dll" "$engine/flutter_windows.dll"
  cp "$import_library" "$engine/flutter_windows.dll.lib"
  cp "$standins"/flutter_export.h "$standins"/flutter_messenger.h "$standins"/flutter_plugin_registrar.h \
     "$standins"/flutter_texture_registrar.h "$standins"/flutter_windows.h "$standins"/icudtl.dat "$engine/"
  cp -R "$standins/cpp_client_wrapper" "$engine/cpp_client_wrapper"
done
echo "stand-in Flutter SDK $(cat "$sdk/version") in $sdk"
