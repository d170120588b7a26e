# Sourced by the flutter tool's tests: the application that uses this
# repository as its windows/ folder.
# shellcheck shell=bash

# The application's plug-ins in the order it registers them (package and
# registered class), then lantern, which only the tests add to show that a
# plug-in named in the dependencies alone is built, bundled and registered.
application_plugins=(
  "app_links AppLinksPluginCApi"
  "connectivity_plus ConnectivityPlusWindowsPlugin"
  "dynamic_color DynamicColorPluginCApi"
  "file_selector_windows FileSelectorWindows"
  "flutter_secure_storage_windows FlutterSecureStorageWindowsPlugin"
  "hotkey_manager_windows HotkeyManagerWindowsPluginCApi"
  "netva NetvaPluginCApi"
  "restart_app RestartAppPluginCApi"
  "screen_retriever_windows ScreenRetrieverWindowsPluginCApi"
  "tray_manager TrayManagerPlugin"
  "url_launcher_windows UrlLauncherWindows"
  "kestro KestroPluginCApi"
  "framora FramoraPluginCApi"
  "window_manager WindowManagerPlugin"
)
added_plugin="lantern LanternPluginCApi"

# write_manifest FILE PACKAGES_DIR PACKAGE...: an application depending on the
# packages, in this order, by path (relative paths are taken from FILE's folder).
write_manifest() {
  local file=$1 packages=$2 package
  shift 2
  {
    printf 'name: corvia_tasvel\ndescription: The CorviaTasvel desktop client.\npublish_to: none\nversion: 1.0.0+1\n\n'
    printf 'environment:\n  sdk: ^3.5.0\n\ndependencies:\n  flutter:\n    sdk: flutter\n'
    for package in "$@"; do printf '  %s:\n    path: %s/%s\n' "$package" "$packages" "$package"; done
    printf '\nflutter:\n  uses-material-design: true\n  assets:\n    - assets/\n'
  } >"$file"
}

# write_application DIR PACKAGES_DIR PACKAGE...: package.yaml, lib/main.dart
# and one asset.
write_application() {
  local dir=$1
  mkdir -p "$dir/lib" "$dir/assets"
  write_manifest "$dir/package.yaml" "${@:2}"
  printf "import 'package:flutter/widgets.dart';\n\nvoid main() => runApp(const SizedBox());\n" >"$dir/lib/main.dart"
  printf 'CorviaTasvel\n' >"$dir/assets/greeting.txt"
}
