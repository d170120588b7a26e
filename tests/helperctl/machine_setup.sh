#!/usr/bin/env bash
# helperctl's install and machine set-up under Wine, in a prefix of its own:
# a helper that others can change is refused, and the machine set-up follows
# no link a user planted at the key folder's place, neither when it installs
# nor when it removes. (Wine's service manager knows no failure actions.)
#
# Wine shows "others can change" only as the Unix mode (o+w), and a link
# only as a Unix symbolic link to a folder, which Wine follows on every open;
# see README's installer section for what that means on Windows.
#
# usage: machine_setup.sh HELPERCTL_EXE HELPER_EXE PREFIX WORK_DIR
set -uo pipefail
helperctl=$1 helper=$2 prefix=$3 work=$4
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/wine-env.sh" "$prefix"
unset HELPER_AUTH_KEY HELPER_PIPE_NAME HELPER_SERVICE_NAME HELPER_WORKER_THREADS

check_suite="machine set-up"
source "$root/tests/support/checks.sh"
stop_prefix_on_exit

rm -rf "$work" "$prefix" "$prefix.lock"
mkdir -p "$work"
prepare_prefix || { fail "cannot create the Wine prefix"; finish; }

# Wine's service manager ignores a service's own Environment value: the
# helper gets a key through the machine environment, read when the server
# starts; a persistent server keeps the service between the commands.
set_machine_env HELPER_AUTH_KEY="$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')"
wineserver -p

service=CorviaTasvelHelperService
services='HKLM\System\CurrentControlSet\Services'
installed="$prefix/drive_c/Program Files/CorviaTasvel"
win_installed='C:\Program Files\CorviaTasvel'
data="$prefix/drive_c/ProgramData"
key_folder="$data/CorviaTasvel"
mkdir -p "$installed"
cp "$helperctl" "$installed/helperctl.exe" && cp "$helper" "$installed/helper.exe"
# Output through a file: the prefix's services, started by the first
# command, keep what it writes to open, and a pipe would never end. In the
# script's process group, so that the script's own time limit ends it too.
run() {
  timeout --foreground -k 10 120 wine "$@" >"$work/out" 2>&1
  local status=$?
  tr -d '\r' <"$work/out"
  return $status
}
ctl() { run "$installed/helperctl.exe" "$@"; }
# install takes its key from the environment; machine-install makes its own.
install_key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
registered() { wine reg query "$services\\$1" >/dev/null 2>&1; }
clean_machine() {
  ctl machine-uninstall >/dev/null
  ctl uninstall --name Corvia.Dev >/dev/null
  ctl uninstall --name Corvia.Unprotected >/dev/null
  rm -rf "$key_folder" "$data"/CorviaTasvel.removed-* "$work/target"
}

# --- only a protected helper is installed ------------------------------------
# Each row: what is opened to everyone, the command, whether it is refused.
echo "== a helper that others can change"
writable="$prefix/drive_c/writable"
win_writable='C:\writable'
protected_rows=(
  "folder|install --binary $win_writable\\helper.exe --name Corvia.Unprotected|refused"
  "file|install --binary $win_writable\\helper.exe --name Corvia.Unprotected|refused"
  "folder|machine-install (from the writable folder)|refused"
  "folder|install --binary $win_writable\\helper.exe --name Corvia.Dev|installed"
  "none|install --binary $win_writable\\helper.exe --name Corvia.Unprotected|installed"
)
for row in "${protected_rows[@]}"; do
  IFS='|' read -r opened command expected <<<"$row"
  clean_machine
  rm -rf "$writable" && mkdir -p "$writable"
  cp "$helperctl" "$writable/helperctl.exe" && cp "$helper" "$writable/helper.exe"
  case $opened in
    folder) chmod o+w "$writable" ;;
    file) chmod o+w "$writable/helper.exe" ;;
  esac
  if [[ $command == machine-install* ]]; then
    output=$(run "$writable/helperctl.exe" machine-install); status=$?
    name=$service
  else
    # shellcheck disable=SC2086
    output=$(HELPER_AUTH_KEY=$install_key ctl $command); status=$?
    name=${command##* }
  fi
  echo "     $output"
  if [ "$expected" = refused ]; then
    check "$opened open to others, $command: refused with its message" \
      eval '[ $status -ne 0 ] && [[ $output == *"refusing to install a helper that others can change: The helper or its folder can be changed by"* ]]'
    check "$opened open to others, $command: nothing registered, no key folder made" \
      eval '! registered "$name" && [ ! -e "$key_folder" ]'
  else
    check "$opened open to others, $command: installed" eval '[ $status -eq 0 ] && registered "$name"'
  fi
done
clean_machine

# --- machine-install creates the key folder anew -------------------------------
# Each row: what a user put at the key folder's place before the install.
echo "== what stands at the key folder's place before machine-install"
key_file_fresh() {  # a real folder holding a new key and nothing else
  [ -d "$key_folder" ] && [ ! -L "$key_folder" ] && grep -qxE '[0-9a-f]{64}' "$key_folder/helper.key" &&
    [ "$(ls -A "$key_folder")" = helper.key ] && [ -z "$(ls -d "$data"/CorviaTasvel.removed-* 2>/dev/null)" ]
}
target_untouched() {  # the folder a link named: as it was, and no key in it
  [ -d "$work/target" ] && [ "$(ls -A "$work/target")" = "$1" ] && [ ! -e "$work/target/helper.key" ]
}
plant_rows=(
  "a link to an empty folder"
  "a link to a folder with a file"
  "a file"
  "a folder with a file in it"
)
for planted in "${plant_rows[@]}"; do
  clean_machine
  mkdir -p "$work/target"
  case $planted in
    "a link to an empty folder") ln -s "$work/target" "$key_folder" ;;
    "a link to a folder with a file") echo keep >"$work/target/kept" && ln -s "$work/target" "$key_folder" ;;
    "a file") echo planted >"$key_folder" ;;
    "a folder with a file in it") mkdir "$key_folder" && echo planted >"$key_folder/planted" ;;
  esac
  output=$(ctl machine-install); status=$?
  echo "     $output"
  case $planted in
    "a link to an empty folder") check "$planted: the folder it names is untouched" target_untouched "" ;;
    "a link to a folder with a file") check "$planted: the folder it names is untouched" target_untouched kept ;;
    *) check "$planted: moved away, a new key folder with only the key" eval '[ $status -eq 0 ] && key_file_fresh' ;;
  esac
done

# --- a reinstall keeps the key ---------------------------------------------------
echo "== machine-install over the installer's own folder"
clean_machine
ctl machine-install >/dev/null
first_key=$(cat "$key_folder/helper.key" 2>/dev/null)
ctl machine-install >/dev/null
check "a reinstall keeps the key, in a new folder holding only it" \
  eval '[ -n "$first_key" ] && [ "$(cat "$key_folder/helper.key")" = "$first_key" ] && key_file_fresh'

# --- machine-uninstall removes nothing a link names ------------------------------
echo "== machine-uninstall"
clean_machine
ctl machine-install >/dev/null
mkdir -p "$key_folder/logs" && echo line >"$key_folder/logs/error.log"
ctl machine-uninstall >/dev/null
check "the key folder goes with what is in it" eval '[ ! -e "$key_folder" ] && ! registered "$service"'

clean_machine
ctl machine-install >/dev/null
mkdir -p "$work/target" && echo other >"$work/target/helper.key" && echo other >"$work/target/kept"
rm -rf "$key_folder" && ln -s "$work/target" "$key_folder"
output=$(ctl machine-uninstall); echo "     $output"
check "a link at the key folder's place: nothing in the folder it names is removed" \
  eval '[ "$(cat "$work/target/helper.key" 2>/dev/null)" = other ] && [ -e "$work/target/kept" ] && ! registered "$service"'
rm -f "$key_folder"
clean_machine
finish
