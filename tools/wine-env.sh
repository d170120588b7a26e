# Sourced by every script that runs Wine: the environment of a private
# prefix, ending the prefix's processes, and the machine environment that
# Wine's services see.
#
#   source tools/wine-env.sh PREFIX
#
# Wine's own menu builder is off in every prefix: it would write menu
# entries, MIME types and desktop links into the home folder.
# shellcheck shell=bash

wine_env_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=$1
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
[[ $WINEDLLOVERRIDES == *winemenubuilder* ]] || WINEDLLOVERRIDES+=";winemenubuilder.exe=d"

# The key under which Wine's service control manager keeps the machine
# environment.
machine_env='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'

# Creates the prefix once (concurrent callers wait for the first).
prepare_prefix() { "$wine_env_root/cmake/wine-prefix.sh" "$WINEPREFIX"; }

# Ends every process of the prefix and waits for them. The server leaves its
# socket folder (named by the prefix's device and inode) in the temporary
# folder: it goes too.
stop_prefix() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  local id dir
  id=$(stat -c '%d %i' "$WINEPREFIX" 2>/dev/null) || return 0
  id=$(printf 'server-%x-%x' $id)
  for dir in "${TMPDIR:-/tmp}"/wine-*/"$id"; do
    [[ -d $dir ]] || continue
    rm -rf "$dir"
    rmdir "${dir%/*}" 2>/dev/null || true
  done
}

# However the script ends, the prefix's processes end with it.
stop_prefix_on_exit() { trap stop_prefix EXIT; }

# set_machine_env NAME=VALUE...: services see the machine environment as the
# wineserver read it at its start (Wine ignores a service's own Environment
# value), so the server is restarted around the change.
set_machine_env() {
  local pair
  stop_prefix
  for pair in "$@"; do
    wine reg add "$machine_env" /v "${pair%%=*}" /d "${pair#*=}" /f >/dev/null 2>&1 ||
      { echo "cannot set ${pair%%=*} in the machine environment" >&2; return 1; }
  done
  stop_prefix
}

# clear_machine_env NAME...: removes the values (missing ones are fine).
clear_machine_env() {
  local name
  for name in "$@"; do
    wine reg delete "$machine_env" /v "$name" /f >/dev/null 2>&1 || true
  done
}
