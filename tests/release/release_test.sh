#!/usr/bin/env bash
# Two releases of this checkout with tools/release.sh, in folders of
# different names and depths, one after the other: the first unsigned, the
# second signed with a throwaway certificate. Checks that
#   - both give the same bytes for every file that ships and the package
#     (the second's unsigned release, kept in its build folder);
#   - every image of ours and the package verify against the throwaway CA,
#     the core is left as the helper pins it, and the password is in no
#     output and on no command line;
#   - every image carries the hardening flags, Windows 10 as its subsystem
#     and OS version, and a version resource naming the product;
#   - SHA256SUMS checks and names every file, the pinned core among them.
# usage: release_test.sh SOURCE_DIR WORK_DIR VERSION
set -uo pipefail
root=$1 work=$2 version=$3
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
windres=${WINDRES:-x86_64-w64-mingw32-windres}

check_suite=release
source "$root/tests/support/checks.sh"
for tool in osslsigncode openssl sha256sum "$objdump" "$windres" msiinfo; do
  command -v "$tool" >/dev/null || die "$tool is not installed (tools/setup.sh installs it)"
done

rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")

# --- a throwaway CA and code-signing certificate, the password only in files
cert=$work/cert
mkdir -m 700 "$cert"
password=$(openssl rand -hex 24)
(umask 077 && printf '%s\n' "$password" >"$cert/password")
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$cert/ca.key" -out "$cert/ca.pem" -days 2 \
  -subj "/CN=CorviaTasvel throwaway test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 ||
  die "cannot make the test CA"
openssl req -newkey rsa:2048 -nodes -keyout "$cert/signer.key" -out "$cert/signer.csr" \
  -subj "/CN=CorviaTasvel throwaway test signer" >/dev/null 2>&1 || die "cannot make the signer's request"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$cert/signer.ext"
openssl x509 -req -in "$cert/signer.csr" -CA "$cert/ca.pem" -CAkey "$cert/ca.key" -CAcreateserial -days 2 \
  -extfile "$cert/signer.ext" -out "$cert/signer.pem" >/dev/null 2>&1 || die "cannot sign the signer's certificate"
openssl pkcs12 -export -inkey "$cert/signer.key" -in "$cert/signer.pem" -certfile "$cert/ca.pem" \
  -out "$cert/signer.p12" -passout "file:$cert/password" >/dev/null 2>&1 || die "cannot make the PKCS#12 file"
rm -f "$cert/signer.key"

# osslsigncode as the release finds it on PATH, recording what it was given:
# its arguments and the password file's place and mode.
shim=$work/shim
mkdir "$shim"
real_osslsigncode=$(command -v osslsigncode)
cat >"$shim/osslsigncode" <<EOF
#!/usr/bin/env bash
printf '%s\n' "\$*" >>"$work/osslsigncode-arguments"
previous=""
for argument in "\$@"; do
  if [[ \$previous == -readpass ]]; then
    printf '%s %s %s\n' "\$argument" "\$(stat -c %a "\$argument")" "\$(stat -c %a "\$(dirname "\$argument")")" \
      >>"$work/password-files"
  fi
  previous=\$argument
done
exec "$real_osslsigncode" "\$@"
EOF
chmod +x "$shim/osslsigncode"

# --- two releases: different folder names and depths, different times -------
first=$work/first
second=$work/the/second/release
[[ ${first##*/} != "${second##*/}" ]] || die "the releases' folders must differ in name"
[[ $(tr -cd / <<<"$first" | wc -c) -ne $(tr -cd / <<<"$second" | wc -c) ]] || die "the releases' folders must differ in depth"
mkdir -p "$first" "$second"

started_first=$(date +%s)
echo "== first release (unsigned) in $first"
"$root/tools/release.sh" --test-core --build "$first/build" --out "$first/out" >"$work/first.log" 2>&1 ||
  { cat "$work/first.log"; die "the first release failed"; }
# The sources' time decides, not the clock: the second starts on another second.
while [[ $(date +%s) == "$started_first" ]]; do sleep 1; done
echo "== second release (signed) in $second"
PATH=$shim:$PATH "$root/tools/release.sh" --test-core --build "$second/build" --out "$second/out" \
  --sign-pkcs12 "$cert/signer.p12" --password-file "$cert/password" >"$work/second.log" 2>&1 ||
  { cat "$work/second.log"; die "the second release failed"; }

a=$first/out
b=$second/out
bundle=CorviaTasvel-$version
msi=CorviaTasvel-$version.msi
unsigned=$second/build/release/unsigned
[[ -f $a/$msi && -d $a/$bundle ]] || die "the first release lacks $msi or $bundle/"
[[ -f $b/$msi && -d $b/$bundle ]] || die "the second release lacks $msi or $bundle/"

# --- reproducible --------------------------------------------------------------
echo "== the same bytes"
(cd "$a/$bundle" && find . -type f | LC_ALL=C sort) >"$work/first.files"
(cd "$unsigned/$bundle-stage" && find . -type f | LC_ALL=C sort) >"$work/second.files"
check "both releases ship the same files" diff "$work/first.files" "$work/second.files"
differing=()
while IFS= read -r file; do
  [[ -f $unsigned/$bundle-stage/$file ]] || continue
  cmp -s "$a/$bundle/$file" "$unsigned/$bundle-stage/$file" || differing+=("${file#./}")
done <"$work/first.files"
cmp -s "$a/$msi" "$unsigned/$msi" || differing+=("$msi")
if ((${#differing[@]})); then
  fail "these differ between the two builds: ${differing[*]}"
else
  pass "every shipped file and the package are the same in both builds ($(wc -l <"$work/first.files") files and the package)"
fi
# Neither build's folder reaches what ships.
for release in "$first" "$second"; do
  if grep -rlaF "$release" "$a" "$unsigned/$bundle-stage" "$unsigned/$msi" >"$work/paths" 2>/dev/null; then
    fail "files naming the build folder $release: $(tr '\n' ' ' <"$work/paths")"
  fi
done
check "the first release says loudly that it is unsigned" grep -q "THIS RELEASE IS UNSIGNED" "$work/first.log"
check "the unsigned release holds UNSIGNED" test -f "$a/UNSIGNED"
check "a test-core release says it is not for shipping" grep -q "NOT FOR SHIPPING" "$work/first.log"

# --- signed ------------------------------------------------------------------
echo "== signatures"
pinned=$(sed -n 's/^Pinned core digest: \([0-9a-f]\{64\}\)  .*/\1/p' "$work/second.log" | tail -n 1)
[[ -n $pinned ]] || fail "the release printed no pinned core digest"
core=""
while IFS= read -r -d '' image; do
  name=${image#"$b/"}
  if [[ $(sha256sum "$image" | cut -d' ' -f1) == "$pinned" ]]; then
    core=$name
    continue
  fi
  check "$name verifies against the test CA" osslsigncode verify -in "$image" -CAfile "$cert/ca.pem" >/dev/null 2>&1
done < <(find "$b/$bundle" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0 | LC_ALL=C sort -z)
check "the package verifies against the test CA" osslsigncode verify -in "$b/$msi" -CAfile "$cert/ca.pem" >/dev/null 2>&1
check "the core keeps the bytes the helper pins, unsigned ($core)" test -n "$core"
check "the signed release holds no UNSIGNED" test ! -e "$b/UNSIGNED"
check "a certificate of another CA does not verify" \
  eval '! osslsigncode verify -in "$b/$bundle/helper.exe" -CAfile /etc/ssl/certs/ca-certificates.crt >/dev/null 2>&1'
images=$(find "$b/$bundle" -type f \( -iname '*.exe' -o -iname '*.dll' \) | wc -l)
check "osslsigncode signed each image but the core once, then the package" \
  test "$(grep -c '^sign ' "$work/osslsigncode-arguments" 2>/dev/null)" -eq "$images"
check "the password is in neither release's output" eval '! grep -qF "$password" "$work/first.log" "$work/second.log"'
check "the password is on no osslsigncode command line" eval '! grep -qF "$password" "$work/osslsigncode-arguments"'
check "osslsigncode read the password from a file" grep -q -- "-readpass " "$work/osslsigncode-arguments"
check "the password file was private (mode 600 in a folder of mode 700)" \
  eval '[ -s "$work/password-files" ] && ! grep -v " 600 700$" "$work/password-files"'
check "the password file is gone" eval '! cut -d" " -f1 "$work/password-files" | xargs -r ls -d 2>/dev/null | grep -q .'

# --- hardened and described ----------------------------------------------------
echo "== image headers and version resources"
# What every image of ours must show in `objdump -p`: the flag, or field and value.
dll_expected=(
  "HIGH_ENTROPY_VA"
  "DYNAMIC_BASE"
  "NX_COMPAT"
  "MajorSubsystemVersion	10"
  "MinorSubsystemVersion	0"
  "MajorOSystemVersion	10"
  "MinorOSystemVersion	0"
)
exe_expected=("${dll_expected[@]}" "TERMINAL_SERVICE_AWARE")
resource_expected=(
  'VALUE "ProductName", "CorviaTasvel"'
  "VALUE \"ProductVersion\", \"$version\""
  "VALUE \"FileVersion\", \"$version\""
  "FILEVERSION ${version//./, }, 0"
)
while IFS= read -r -d '' image; do
  name=${image#"$a/$bundle/"}
  [[ $name != "$core" && $bundle/$name != "$core" ]] || continue
  headers=$("$objdump" -p "$image" 2>/dev/null)
  if [[ $name == *.exe || $name == *.EXE ]]; then expected=("${exe_expected[@]}"); else expected=("${dll_expected[@]}"); fi
  missing=()
  for flag in "${expected[@]}"; do grep -qE "^[[:space:]]*($flag)\$" <<<"$headers" || missing+=("$flag"); done
  if ((${#missing[@]} == 0)); then pass "$name: hardening flags and Windows 10"
  else fail "$name lacks in its headers: ${missing[*]}"; fi
  resource=$("$windres" -J coff -i "$image" -O rc 2>/dev/null)
  missing=()
  for value in "${resource_expected[@]}"; do grep -qF "$value" <<<"$resource" || missing+=("$value"); done
  grep -qF "VALUE \"OriginalFilename\", \"${name##*/}\"" <<<"$resource" || missing+=("OriginalFilename ${name##*/}")
  if ((${#missing[@]} == 0)); then pass "$name: version resource"
  else fail "$name's version resource lacks: ${missing[*]}"; fi
done < <(find "$a/$bundle" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0 | LC_ALL=C sort -z)

# --- SHA256SUMS ----------------------------------------------------------------
echo "== SHA256SUMS"
for release in "$a" "$b"; do
  check "sha256sum -c passes in ${release#"$work/"}" eval '(cd "$release" && sha256sum --quiet -c SHA256SUMS)'
  (cd "$release" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort) >"$work/present"
  sed 's/^[0-9a-f]\{64\}  //' "$release/SHA256SUMS" | LC_ALL=C sort >"$work/listed"
  check "SHA256SUMS names every file of ${release#"$work/"}, and only those" diff "$work/present" "$work/listed"
  check "SHA256SUMS lists the pinned core" grep -q "^$pinned  $bundle/" "$release/SHA256SUMS"
done
# A changed file is caught.
cp -rp "$a" "$work/tampered"
printf 'x' >>"$work/tampered/$bundle/helper.exe"
check "sha256sum -c catches a changed file" eval '! (cd "$work/tampered" && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1)'

finish
