#!/usr/bin/env bash
# The package end to end under Wine, in a prefix of its own: a failed
# install rolled back; a silent install (files, service running and started
# at boot, a signed ping from the admitted client with the machine's key
# file, the installed core started and stopped, the key file and the service
# key's access lists as far as Wine shows them); a repair that leaves the
# service's registration alone; an upgrade (one service,
# one set of files, the same key); and a silent uninstall that leaves no
# file, service, key or registry value behind.
#
# Wine's service manager ignores a service's own Environment value; to let
# the installed service answer a signed request, the test copies that value
# into the machine environment (which Wine's services see), restarts the
# service, and removes the copy again before anything is judged as left over.
#
# usage: install_cycle.sh BUILD_DIR PREFIX WORK_DIR SHOW_SECURITY_EXE VERSION HOLD_PIPE_EXE
set -uo pipefail
build=$1 prefix=$2 work=$3 show_security=$4 version=$5 hold_pipe=$6
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/wine-env.sh" "$prefix"
unset HELPER_AUTH_KEY HELPER_PIPE_NAME HELPER_SERVICE_NAME HELPER_WORKER_THREADS

core_ok=no booted=no service_process=
check_suite=installer
source "$root/tests/support/checks.sh"
finish_hook() {
  clear_machine_env HELPER_AUTH_KEY
  stop_prefix
}
# However the script ends, the prefix's processes end with it: a persistent
# server would keep the test's output open.
stop_prefix_on_exit

service=CorviaTasvelHelperService
service_key="HKLM\\System\\CurrentControlSet\\Services\\$service"
folder="$prefix/drive_c/Program Files/CorviaTasvel"
key_file="$prefix/drive_c/ProgramData/CorviaTasvel/helper.key"
win_folder='C:\Program Files\CorviaTasvel'

rm -rf "$work" "$prefix" "$prefix.lock"
mkdir -p "$work"
prepare_prefix || die "cannot create the Wine prefix"

# This version and the next two patch levels of the same build.
IFS=. read -r major minor patch <<<"$version"
versions=("$version" "$major.$minor.$((patch + 1))" "$major.$minor.$((patch + 2))")
for v in "${versions[@]}"; do
  cmake -DBUILD_DIR="$build" -DVERSION="$v" -DOUTPUT="$work/CorviaTasvel-$v.msi" \
        -P "$root/installer/make-msi.cmake" >"$work/package-$v.log" 2>&1 || die "cannot build the $v package (see $work/package-$v.log)"
done
stage="$work/CorviaTasvel-$version-stage"
product_code() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'; }

# Services end with the last ordinary Wine process: a persistent server
# keeps the installed service alive between the commands.
stop_prefix
wineserver -p
# In the script's process group, so that the script's own time limit ends them too.
msiexec() { timeout --foreground -k 10 300 wine msiexec "$@" >>"$work/msiexec.log" 2>&1; }
ctl() { timeout --foreground -k 10 60 wine "$folder/helperctl.exe" "$@"; }

# --- what an installed version must show ---------------------------------

same_files() {  # exactly the staged files, byte for byte
  local expected actual
  expected=$(cd "$stage" && find . -type f | sort)
  actual=$(cd "$folder" 2>/dev/null && find . -type f | sort)
  [ "$expected" = "$actual" ] || { diff <(echo "$expected") <(echo "$actual") | sed 's/^/     /'; return 1; }
  while IFS= read -r file; do cmp -s "$stage/$file" "$folder/$file" || { echo "     differs: $file"; return 1; }; done <<<"$expected"
}
service_running() {
  local status; status=$(ctl service-status | tr -d '\r')
  echo "     $status"
  service_process=$(sed -n 's/.*running, process \([0-9]*\).*/\1/p' <<<"$status")
  [[ $status == "$service: running, process "[1-9]* && $status != *"its process has ended"* ]]
}
started_at_boot() { wine reg query "$service_key" /v Start 2>/dev/null | tr -d '\r' | grep -qE 'Start +REG_DWORD +0x2$'; }
one_service() { [ "$(wine reg query 'HKLM\System\CurrentControlSet\Services' | tr -d '\r' | grep -ci corviatasvel)" = 1 ]; }
file_key() { tr -d '\r\n' <"$key_file"; }
service_env_key() {
  wine reg query "$service_key" /v Environment 2>/dev/null | tr -d '\r' | grep -o 'HELPER_AUTH_KEY=[0-9a-f]*' | cut -d= -f2
}
key_file_sound() {
  # 32 bytes of hexadecimal, then what Wine shows of the list: it keeps no
  # lists on files and derives one from the Unix mode, so only "no one but
  # the owner may write" can be seen.
  grep -qxE '[0-9a-f]{64}' "$key_file" || return 1
  local sddl; sddl=$(wine "$show_security" 'C:\ProgramData\CorviaTasvel\helper.key' | tr -d '\r')
  echo "     key file: $sddl"
  [ -n "$sddl" ] && ! grep -qE '\((A;[^;]*;(FA|FW|0x1f01ff)[^)]*;(WD|BU|AU|IU))\)' <<<"$sddl" &&
    [ -z "$(find "$key_file" -perm /o+w)" ]
}
service_key_restricted() {
  local sddl; sddl=$(wine "$show_security" --registry "$service_key" | tr -d '\r')
  echo "     service key: $sddl"
  [[ $sddl == *"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)" ]]
}
keys_agree() { local a b; a=$(file_key); b=$(service_env_key); [ -n "$a" ] && [ "$a" = "$b" ]; }

# A signed ping from the admitted client (a helperctl named CorviaTasvel.exe
# in the install folder, with no key but the machine's key file), answered
# with the digest of the installed core; helperctl under its own name is
# refused. The service gets its key through the machine environment first.
ping_admitted() {
  local key answer status
  core_ok=no
  key=$(service_env_key)
  [ -n "$key" ] || { echo "     no key in the service's environment"; return 1; }
  set_machine_env HELPER_AUTH_KEY="$key"
  wineserver -p
  # A new server is the prefix's boot: the service starts by itself.
  booted=no
  for _ in $(seq 50); do service_running >/dev/null && { booted=yes; break; }; sleep 0.2; done
  [ $booted = yes ] || { echo "     the service did not start with the prefix"; return 1; }
  mv "$folder/CorviaTasvel.exe" "$work/runner.exe" && cp "$folder/helperctl.exe" "$folder/CorviaTasvel.exe"
  for _ in $(seq 50); do wine "$folder/CorviaTasvel.exe" ping >"$work/ping.out" 2>&1 && break; sleep 0.2; done
  answer=$(wine "$folder/CorviaTasvel.exe" ping 2>&1); status=$?
  answer=${answer//$'\r'/}
  wine "$folder/helperctl.exe" ping >/dev/null 2>&1; local refused=$?
  # The installed core passes the helper's digest and protected-folder checks.
  core_ok=no
  mkdir -p "$work/core-home" && printf 'wait\n' >"$work/core-home/testcore.txt"
  rm -f "$work/start.out" "$work/stop.out"
  wine "$folder/CorviaTasvel.exe" start --path "$win_folder\testcore.exe" --arg 7890 \
       --home-dir "Z:${work//\//\\}\\core-home" >"$work/start.out" 2>&1 &&
    wine "$folder/CorviaTasvel.exe" stop >"$work/stop.out" 2>&1 && core_ok=yes
  [ $core_ok = yes ] || cat "$work/start.out" "$work/stop.out" 2>/dev/null | sed 's/^/     /'
  mv -f "$work/runner.exe" "$folder/CorviaTasvel.exe"
  clear_machine_env HELPER_AUTH_KEY
  echo "     ping: $answer"
  [ $status -eq 0 ] && [[ $answer == *"$(sha256sum "$folder/testcore.exe" | cut -c1-64)"* ]] && [ $refused -ne 0 ]
}

registered_products() {  # the DisplayVersion of each product named CorviaTasvel
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    grep -A1 -E '^ +DisplayName +REG_SZ +CorviaTasvel$' | sed -n 's/^ *DisplayVersion *REG_SZ *//p'
}
sole_product() { local found; found=$(registered_products); echo "     registered: ${found:-nothing}"; [ "$found" = "$1" ]; }

check_installed() {  # VERSION
  check "$1: the files in their place" same_files
  check "$1: the service registered once" one_service
  check "$1: the service running" service_running
  check "$1: the service started at boot" started_at_boot
  check "$1: the service's registry key only for SYSTEM and Administrators" service_key_restricted
  check "$1: the key file present, hexadecimal, writable only by its owner" key_file_sound
  check "$1: the key file and the service's environment hold the same key" keys_agree
  check "$1: registered as the one installed version" sole_product "$1"
  check "$1: a signed ping from the admitted client answered" ping_admitted
  check "$1: the service started by itself when the prefix booted" eval '[ "$booted" = yes ]'
  check "$1: the installed core started and stopped through the helper" eval '[ "$core_ok" = yes ]'
}

# --- a failed install -------------------------------------------------------
# Two set-ups that fail, each rolled back to nothing: without a ProgramData
# folder (a file at its place) the key folder cannot be made, before the
# service is registered; with the helper's pipe held by another program the
# service, registered with its key file written, cannot start, and only the
# rollback removes them. (The test runs as root, for whom a folder's mode
# forbids nothing.) While msiexec runs, what it got as far as is watched,
# so that a package failing early for another reason cannot pass.
#
# Wine runs the rollback script in the order it was written, not in reverse
# as Windows does: the files are gone before the rollback action runs, which
# then cannot start helperctl. So the package is checked for the rollback
# action Windows runs (helperctl machine-uninstall, as SYSTEM, scheduled
# just before the set-up under the same condition), and after the pipe case
# that same command, run from the staged files, must leave nothing.
program_data="$prefix/drive_c/ProgramData"
stop_holding="$work/stop-holding"
plant_program_data_file() { mv "$program_data" "$program_data.away" && echo planted >"$program_data"; }
remove_program_data_file() { rm -f "$program_data" && mv "$program_data.away" "$program_data"; }
hold_helper_pipe() {
  rm -f "$stop_holding" "$work/hold.out"
  wine "$hold_pipe" '\\.\pipe\CorviaTasvel.Helper' "Z:${stop_holding//\//\\}" >"$work/hold.out" 2>&1 &
  holder=$!
  for _ in $(seq 100); do grep -q holding "$work/hold.out" 2>/dev/null && return 0; sleep 0.1; done
  echo "     the pipe could not be held: $(tr -d '\r' <"$work/hold.out")"; return 1
}
release_helper_pipe() { touch "$stop_holding"; wait "$holder"; }
table_row() { msiinfo export "$work/CorviaTasvel-${versions[0]}.msi" "$1" | tr -d '\r' | grep -m1 "^$2"$'\t'; }
rollback_scheduled() {  # Type: 0x100 rollback, 0x200 commit, 0x400 in the script, 0x800 not impersonated
  local action setup rollback_at setup_at
  action=$(table_row CustomAction RollBackHelper) setup=$(table_row CustomAction SetUpHelper)
  IFS=$'\t' read -r _ type source target _ <<<"$action"
  echo "     $action"
  [ -n "$action" ] && [ $((type & 0xF00)) -eq $((0xD00)) ] && [ "$target" = machine-uninstall ] &&
    [ "$source" = "$(cut -f3 <<<"$setup")" ] || return 1
  rollback_at=$(table_row InstallExecuteSequence RollBackHelper) setup_at=$(table_row InstallExecuteSequence SetUpHelper)
  echo "     $rollback_at"
  [ "$(cut -f2 <<<"$rollback_at")" = "$(cut -f2 <<<"$setup_at")" ] &&
    [ "$(cut -f3 <<<"$rollback_at")" -lt "$(cut -f3 <<<"$setup_at")" ]
}
check "the package rolls a failed set-up back with helperctl machine-uninstall" rollback_scheduled
# What the rollback action runs, from the staged files (Wine has removed
# the installed ones by now).
run_rollback_action() { timeout -k 10 60 wine "$work/CorviaTasvel-${versions[0]}-stage/helperctl.exe" machine-uninstall >>"$work/rollback.log" 2>&1; }
# failed_install NAME PREPARE UNDO ROLLBACK EXPECTED_SEEN...: ROLLBACK is
# what the rollback action does, where Wine cannot (or true); EXPECTED_SEEN
# names what must have existed during the install: files, key_file.
failed_install() {
  local name=$1 prepare=$2 undo=$3 rollback=$4; shift 4
  echo "== a failed set-up rolls back: $name"
  rm -f "$work/seen-files" "$work/seen-key_file"
  $prepare || { fail "$name: prepared"; return; }
  msiexec /i "$work/CorviaTasvel-${versions[0]}.msi" /qn &
  local installer=$!
  while kill -0 "$installer" 2>/dev/null; do
    [ -e "$folder/helperctl.exe" ] && touch "$work/seen-files"
    [ -e "$key_file" ] && touch "$work/seen-key_file"
    sleep 0.05
  done
  wait "$installer"; local status=$?
  $undo
  $rollback
  check "$name: msiexec reports the failed set-up (status $status)" eval "[ $status -ne 0 ] && [ $status -ne 124 ]"
  local stage
  for stage in "$@"; do check "$name: the install got as far as its $stage" eval "[ -e '$work/seen-$stage' ]"; done
  check "$name: rolled back: no installed file" eval '[ ! -e "$folder" ]'
  check "$name: rolled back: no key file or key folder" eval '[ ! -e "$(dirname "$key_file")" ]'
  check "$name: rolled back: no service" eval '! wine reg query "$service_key" >/dev/null 2>&1'
  check "$name: rolled back: no product registered" eval '[ -z "$(registered_products)" ]'
}
failed_install "no ProgramData folder" plant_program_data_file remove_program_data_file true files
failed_install "the helper's pipe held" hold_helper_pipe release_helper_pipe run_rollback_action files key_file

# --- install ----------------------------------------------------------------
echo "== install ${versions[0]}"
msiexec /i "$work/CorviaTasvel-${versions[0]}.msi" /qn || die "msiexec /i ${versions[0]} failed (see $work/msiexec.log)"
check_installed "${versions[0]}"
first_key=$(file_key)

# --- repair -------------------------------------------------------------------
# A repair reinstalls the files and starts the service again, but never
# registers it anew: a value added to the service's registry key (which a
# new registration would replace) survives, and so does the key.
# The service is stopped first: running again afterwards shows that the
# repair ran its actions.
echo "== repair ${versions[0]}"
wine reg add "$service_key" /v RepairMark /d kept /f >/dev/null 2>&1
ctl service-stop >/dev/null 2>&1
msiexec /i "$work/CorviaTasvel-${versions[0]}.msi" REINSTALL=ALL REINSTALLMODE=amus /qn ||
  fail "the repair of ${versions[0]} failed (see $work/msiexec.log)"
check "repair: the service not registered anew" \
  eval 'wine reg query "$service_key" /v RepairMark 2>/dev/null | tr -d "\r" | grep -qE "RepairMark +REG_SZ +kept"'
check "repair: the key kept" eval '[ "$(file_key)" = "$first_key" ]'
for _ in $(seq 50); do service_running >/dev/null && break; sleep 0.2; done
check "repair: the service running again" service_running
check "repair: the files in their place" same_files
wine reg delete "$service_key" /v RepairMark /f >/dev/null 2>&1

# --- upgrade ----------------------------------------------------------------
# Windows removes the older version with UPGRADINGPRODUCTCODE set, which
# keeps the key for the newer one. Wine's RemoveExistingProducts does not
# set it, so that path runs here as Windows runs it: the older version's
# removal as part of an upgrade, then the newer version's install.
echo "== upgrade to ${versions[1]} as Windows runs it"
msiexec /x "$work/CorviaTasvel-${versions[0]}.msi" UPGRADINGPRODUCTCODE="$(product_code "$work/CorviaTasvel-${versions[1]}.msi")" /qn ||
  die "the older version's removal for an upgrade failed"
check "removal for an upgrade keeps the key file" eval '[ "$(file_key)" = "$first_key" ]'
msiexec /i "$work/CorviaTasvel-${versions[1]}.msi" /qn || die "msiexec /i ${versions[1]} failed"
stage="$work/CorviaTasvel-${versions[1]}-stage"
check_installed "${versions[1]}"
check "${versions[1]}: the same key as before the upgrade" eval '[ "$(file_key)" = "$first_key" ]'

# Wine's own major upgrade: FindRelatedProducts and RemoveExistingProducts.
echo "== major upgrade to ${versions[2]} through msiexec"
# Process ids are compared within one server session: a new server (the
# prefix's boot in ping_admitted) hands the same ids out again.
service_running >/dev/null
before_process=$service_process
msiexec /i "$work/CorviaTasvel-${versions[2]}.msi" /qn || die "msiexec /i ${versions[2]} failed"
service_running >/dev/null
after_process=$service_process
stage="$work/CorviaTasvel-${versions[2]}-stage"
check_installed "${versions[2]}"
check "${versions[2]}: the older version's service replaced (process $before_process before, $after_process after)" \
  eval '[ -n "$before_process" ] && [ -n "$after_process" ] && [ "$after_process" != "$before_process" ]'
last_key=$(file_key)
# Without UPGRADINGPRODUCTCODE the older version's removal takes the key
# with it, and the newer version makes its own: on Windows it stays.
[ "$last_key" = "$first_key" ] && echo "     the key stayed" || echo "     a new key (Wine: no UPGRADINGPRODUCTCODE)"

# --- uninstall --------------------------------------------------------------
echo "== uninstall"
msiexec /x "$work/CorviaTasvel-${versions[2]}.msi" /qn || die "msiexec /x failed"
stop_prefix  # writes the registry files out
check "no installed file left" eval '[ ! -e "$folder" ]'
check "no key file or key folder left" eval '[ ! -e "$(dirname "$key_file")" ]'
check "no service left" eval '! wine reg query "$service_key" >/dev/null 2>&1'
check "no product registered" eval '[ -z "$(registered_products)" ]'
check "no HELPER_AUTH_KEY in the machine environment" eval '! wine reg query "$machine_env" /v HELPER_AUTH_KEY >/dev/null 2>&1'
stop_prefix
leftover=$(grep -il -e "${first_key:-CorviaTasvel}" -e "${last_key:-CorviaTasvel}" -e 'CorviaTasvel' "$prefix"/*.reg 2>/dev/null)
check "no registry entry names CorviaTasvel or holds a key" eval '[ -z "$leftover" ] || { grep -in -e corviatasvel "$prefix"/*.reg | head -5; false; }'
finish
