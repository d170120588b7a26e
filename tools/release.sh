#!/usr/bin/env bash
# A release from this checkout, in one step: a fresh Release build (mingw-w64,
# no test suites), every shipped image signed, the package made from them and
# signed, and SHA256SUMS over all of it, in the output folder.
#
# usage: tools/release.sh [--out DIR] [--build DIR | --from-build DIR] [--test-core]
#                         [--sign-pkcs12 FILE [--password-file FILE] [--timestamp-url URL]]
#
#   --out DIR            the release folder (default build/release/out); emptied first
#   --build DIR          the build folder (default build/release/build); made afresh
#   --from-build DIR     release what an application's `flutter build windows --release`
#                        built in DIR (<app>/build/windows/x64), with the real engine,
#                        instead of building here; the core is the one it pinned
#   --test-core          pin and ship the test core (tests/testcore): for tests only,
#                        never for shipping. Otherwise CORVIA_CORE_FILE names the core.
#   --sign-pkcs12 FILE   the code-signing certificate and its key (PKCS#12)
#   --password-file FILE its password, the file's first line; or the environment
#                        variable CORVIA_SIGN_PASSWORD. Never on a command line.
#   --timestamp-url URL  an RFC 3161 time-stamp server for the signatures
#
# SOURCE_DATE_EPOCH (default: the commit's time) is the one time that reaches
# the package; two runs on the same commit give the same bytes before signing.
set -euo pipefail
umask 022

die() { echo "release: $*" >&2; exit 1; }
loud() {  # a warning nobody scrolls past
  {
    echo
    echo "######################################################################"
    for line in "$@"; do echo "##  $line"; done
    echo "######################################################################"
    echo
  } >&2
}

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/release/out
build=$root/build/release/build
test_core=0 from_build=""
pkcs12="" password_file="" timestamp_url=""
while (($#)); do
  case $1 in
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    --from-build) from_build=${2:?--from-build needs a folder}; shift 2 ;;
    --test-core) test_core=1; shift ;;
    --sign-pkcs12) pkcs12=${2:?--sign-pkcs12 needs a file}; shift 2 ;;
    --password-file) password_file=${2:?--password-file needs a file}; shift 2 ;;
    --timestamp-url) timestamp_url=${2:?--timestamp-url needs a URL}; shift 2 ;;
    --password | --pass | --password=* | --pass=*)
      die "a password is never taken on the command line: use --password-file or CORVIA_SIGN_PASSWORD" ;;
    -h | --help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument '$1' (see --help)" ;;
  esac
done
if [[ -n $password_file || -n $timestamp_url ]] && [[ -z $pkcs12 ]]; then
  die "--password-file and --timestamp-url go with --sign-pkcs12"
fi
if [[ -n $pkcs12 ]]; then
  [[ -f $pkcs12 ]] || die "no certificate file $pkcs12"
  if [[ -z $password_file && -z ${CORVIA_SIGN_PASSWORD+set} ]]; then
    die "signing needs the certificate's password: --password-file FILE or CORVIA_SIGN_PASSWORD"
  fi
  [[ -z $password_file || -f $password_file ]] || die "no password file $password_file"
  command -v osslsigncode >/dev/null || die "osslsigncode is not installed (tools/setup.sh installs it)"
  pkcs12=$(realpath "$pkcs12")
fi
# Private room for the password; gone on any exit. The password moves there
# at once, so that no build step, compiler or packager inherits it.
private=$(mktemp -d)
chmod 700 "$private"
trap 'rm -rf "$private"' EXIT
if [[ -n $pkcs12 ]]; then
  password=$private/password
  if [[ -n $password_file ]]; then
    # The first line, without its end.
    (umask 077 && head -n 1 "$password_file" | tr -d '\r\n' >"$password")
  else
    (umask 077 && printf '%s' "$CORVIA_SIGN_PASSWORD" >"$password")
  fi
fi
unset CORVIA_SIGN_PASSWORD

if [[ -z $from_build && -f $root/flutter/ephemeral/generated_config.cmake ]]; then
  die "a flutter tool has prepared this checkout as an application's windows/ folder: release that build with --from-build"
fi
if [[ -n $from_build ]]; then
  [[ -f $from_build/CMakeCache.txt ]] || die "$from_build is no configured build folder"
  build=$from_build
  # Its core was pinned when it was built: the release says which.
  if grep -qx 'CORVIA_PIN_TEST_CORE:BOOL=ON' "$build/CMakeCache.txt"; then test_core=1; fi
fi
# The folders are emptied: only ones this script made, or empty ones.
marker=.corvia-release
folders=("$out")
[[ -n $from_build ]] || folders+=("$build")
for folder in "${folders[@]}"; do
  if [[ -d $folder && -n $(ls -A "$folder") && ! -e $folder/$marker ]]; then
    die "$folder is not empty and was not made by this script: name a new or empty folder"
  fi
done
mkdir -p "$out" "$build"
touch "$out/$marker"
[[ -n $from_build ]] || touch "$build/$marker"
out=$(realpath "$out")
build=$(realpath "$build")
case "$out/" in "$build/"*) die "the output folder must not lie inside the build folder" ;; esac
case "$build/" in "$out/"*) die "the build folder must not lie inside the output folder" ;; esac

# The core: the helper pins its digest, so it ships as it is, never signed.
core_settings=()
if ((test_core)); then
  core_settings=(-DCORVIA_PIN_TEST_CORE=ON)
  loud "THE TEST CORE IS PINNED: this release is for tests, NOT FOR SHIPPING."
elif [[ -z $from_build ]]; then
  [[ -n ${CORVIA_CORE_FILE:-} ]] || die "CORVIA_CORE_FILE must name the core executable (or --test-core for a test release)"
  [[ -f $CORVIA_CORE_FILE ]] || die "no core file $CORVIA_CORE_FILE"
  core_settings=(-DCORVIA_CORE_FILE="$(realpath "$CORVIA_CORE_FILE")")
fi


cd "$root"
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || die "not a git checkout: set SOURCE_DATE_EPOCH"
fi
[[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]] || die "SOURCE_DATE_EPOCH must be seconds since 1970, got '$SOURCE_DATE_EPOCH'"
export SOURCE_DATE_EPOCH
if [[ -n $(git status --porcelain --untracked-files=no 2>/dev/null) ]]; then
  loud "The checkout has uncommitted changes: nobody else can rebuild this release."
fi

install_config=()
if [[ -z $from_build ]]; then
  echo "== configure ($build)"
  find "$build" -mindepth 1 ! -name "$marker" -delete
  # Only the settings given here decide: none from the environment, no compiler
  # cache (a release is built from nothing).
  env -u CORVIA_CORE_SHA256 -u CORVIA_CORE_SIZE -u CORVIA_CORE_FILE -u CORVIA_PIN_TEST_CORE -u CFLAGS -u CXXFLAGS \
    -u LDFLAGS -u RCFLAGS -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER -u CMAKE_BUILD_PARALLEL_LEVEL \
    cmake -S "$root" -B "$build" --toolchain "$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCORVIA_BUILD_TESTS=OFF "${core_settings[@]}" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; die "configure failed"; }
  echo "== build"
  cmake --build "$build" -j"${CORVIA_RELEASE_JOBS:-2}" >"$build/build.log" 2>&1 ||
    { tail -n 40 "$build/build.log" >&2; die "the build failed (see $build/build.log)"; }
else
  echo "== built by the flutter tool ($build)"
  # A multi-config build holds every mode: the release is its Release.
  if grep -q '^CMAKE_CONFIGURATION_TYPES:' "$build/CMakeCache.txt"; then install_config=(--config Release); fi
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || die "no project version in $build/CMakeCache.txt"

# What ships, laid out as it installs, and its package, unsigned: what
# anyone rebuilding this commit gets, byte for byte (make-msi.cmake reads the
# stage from beside the package).
package_dir=$build/release
unsigned_dir=$package_dir/unsigned
stage=$unsigned_dir/CorviaTasvel-$version-stage
msi=$unsigned_dir/CorviaTasvel-$version.msi
rm -rf "$package_dir"
mkdir -p "$unsigned_dir"
cmake --install "$build" --prefix "$stage" "${install_config[@]}" >/dev/null
package() {  # MSI: packages the stage beside it
  cmake -DBUILD_DIR="$build" -DVERSION="$version" -DOUTPUT="$1" -DSTAGED=ON \
    -P "$root/installer/make-msi.cmake" >"$package_dir/package.log" 2>&1 ||
    { cat "$package_dir/package.log" >&2; die "the package could not be made"; }
}

# The pinned digest the helper was built with, and the core it names.
pinned=$(sed -n 's/.*pinned_core_digest() { return "\([0-9a-f]\{64\}\)"; }.*/\1/p' "$build/helper/service/core_digest.cpp")
[[ -n $pinned ]] || die "no pinned core digest in $build/helper/service/core_digest.cpp"
core_name=""
while IFS= read -r -d '' file; do
  if [[ $(sha256sum "$file" | cut -d' ' -f1) == "$pinned" ]]; then core_name=${file#"$stage/"}; fi
done < <(find "$stage" -type f -print0)
[[ -n $core_name ]] || die "the stage holds no core with the pinned digest $pinned"
echo "Pinned core digest: $pinned  $core_name"

echo "== package"
package "$msi"

signed=0
if [[ -n $pkcs12 ]]; then
  sign_options=(-pkcs12 "$pkcs12" -readpass "$password" -h sha256 -n "CorviaTasvel $version")
  [[ -z $timestamp_url ]] || sign_options+=(-ts "$timestamp_url")
  sign() {  # FILE, signed in place
    local unsigned=$private/unsigned
    mv "$1" "$unsigned"
    if ! osslsigncode sign "${sign_options[@]}" -in "$unsigned" -out "$1" >"$private/sign.log" 2>&1; then
      cat "$private/sign.log" >&2
      die "could not sign ${1#"$package_dir/"}"
    fi
    rm -f "$unsigned"
    echo "signed ${1#"$package_dir/"}"
  }
  # Every image this project builds, that is every .exe and .dll but the
  # core, before they are packaged; then the package.
  echo "== sign"
  signed_dir=$package_dir/signed
  mkdir -p "$signed_dir"
  cp -rp "$stage" "$signed_dir/"
  stage=$signed_dir/${stage##*/}
  msi=$signed_dir/${msi##*/}
  while IFS= read -r -d '' image; do
    [[ ${image#"$stage/"} == "$core_name" ]] || sign "$image"
  done < <(find "$stage" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0 | LC_ALL=C sort -z)
  package "$msi"
  sign "$msi"
  signed=1
fi

echo "== output ($out)"
find "$out" -mindepth 1 ! -name "$marker" -delete
cp -p "$msi" "$out/"
cp -rp "$stage" "$out/CorviaTasvel-$version"
if ((test_core)); then
  printf 'This release pins and ships the test core (tests/testcore): it is for tests, not for shipping.\n' \
    >"$out/TEST-CORE-NOT-FOR-SHIPPING"
fi
if ((!signed)); then
  printf 'Nothing in this release is signed: it was made without --sign-pkcs12.\n' >"$out/UNSIGNED"
fi
(cd "$out" && find . -type f ! -name SHA256SUMS -printf '%P\0' | LC_ALL=C sort -z | xargs -0 sha256sum >SHA256SUMS)
grep -qxF "$pinned  CorviaTasvel-$version/$core_name" "$out/SHA256SUMS" ||
  die "SHA256SUMS lacks the pinned core $core_name"
echo "Pinned core digest: $pinned  CorviaTasvel-$version/$core_name"

if ((!signed)); then
  loud "THIS RELEASE IS UNSIGNED: no image and no package carries a signature." \
       "Sign with --sign-pkcs12 FILE and --password-file FILE (or CORVIA_SIGN_PASSWORD)."
fi
if ((test_core)); then
  loud "THE TEST CORE IS PINNED: this release is for tests, NOT FOR SHIPPING."
fi
echo "release: CorviaTasvel $version in $out"
