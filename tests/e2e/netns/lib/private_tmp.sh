#!/usr/bin/env bash
# private_tmp.sh DIR CMD...: runs CMD (exec'd: the process that started this script becomes CMD)
# in a mount namespace of its own whose /tmp is DIR/tmp and whose /run/norvane-tunnel is
# DIR/records.
#
# The client keeps its crash-recovery records in fixed places (/run/norvane-tunnel, and the
# earlier names in /tmp that it still reads), and its start-up acts on what it finds there:
# clients of tests that run side by side must not share them. Starts of one test that pass the
# same DIR share them, as the restarts on one machine do. DIR itself and every path under /tmp
# that an argument names (also as the value of NAME=PATH) stay visible where they were.
set -euo pipefail
dir=$1; shift
mkdir -p "$dir/tmp"; chmod 1777 "$dir/tmp"
# The records folder as root's client makes it; a test may mount its own file system there.
mkdir -p "$dir/records"; chmod 0700 "$dir/records"
# The place to mount it on, as the client would make it on the host.
mkdir -p -m 0700 /run/norvane-tunnel
keep=()
for a in "$dir" "$@"; do
  v=${a#*=}
  case $v in /tmp/?*) v=${v#/tmp/}; keep+=("${v%%/*}") ;; esac
done
exec unshare -m --propagation private sh -c '
  set -e
  dir=$1; n=$2; shift 2
  i=0
  while [ "$i" -lt "$n" ]; do
    e=$1; shift; i=$((i + 1))
    if [ -d "/tmp/$e" ]; then mkdir -p "$dir/tmp/$e"; else touch "$dir/tmp/$e"; fi
    mount --bind "/tmp/$e" "$dir/tmp/$e"
  done
  mount --bind "$dir/records" /run/norvane-tunnel
  mount --rbind "$dir/tmp" /tmp
  exec "$@"' sh "$dir" "${#keep[@]}" ${keep[@]+"${keep[@]}"} "$@"
