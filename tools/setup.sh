#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing both flavours:
# installs what is missing, configures the build folders and creates the
# private Wine prefix inside build/windows. Fast when everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake make ninja-build g++ clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  wine wine64 xvfb xauth xdotool x11-utils imagemagick
  libasio-dev googletest libgtest-dev libssl-dev
  wixl msitools
  # Releases: Authenticode signing and the test's throwaway certificate.
  # Debian 12's osslsigncode 2.5 does what tools/release.sh asks, as does
  # bookworm-backports' 2.9.
  osslsigncode openssl
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $EUID -ne 0 ]] && sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

for preset in "$@"; do
  [[ -f "build/$preset/CMakeCache.txt" ]] || cmake --preset "$preset" >/dev/null
done
if [[ " $* " == *" windows "* ]]; then
  cmake/wine-prefix.sh "$PWD/build/windows/wineprefix"
fi
