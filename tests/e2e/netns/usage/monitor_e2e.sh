#!/usr/bin/env bash
# The application's traffic monitor against the real nv-client in TUN mode (the client counts
# sites only in TUN mode): monitor_usage_driver runs in the client namespace with an application
# folder of its own, polls the client's loopback API while curl downloads from site-a.test
# through the tunnel, and stores the session when the tunnel goes down; a second run of the
# driver (the next start of the program) finds it in the history. (The world: tun_world.sh.)
#
# Usage: monitor_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU DRIVER   (root; exit 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3 DRIVER=$4
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib/harness.sh"
nv_need_root "the traffic monitor end-to-end test"
nv_need_tools ip nft curl dnsmasq python3 openssl lsof

. "$HERE/tun_world.sh"
world_init nvm
world_up
BYTES=$((8 << 20)) RATE=$((800 << 10))
head -c "$BYTES" /dev/urandom >"$WORK/www/big"
mkdir -p "$WORK/app"
# curl's --limit-rate paces its reads only: a small receive window keeps the sender, and so
# what the tunnel carries, at that pace instead of filling a buffer of megabytes at once.
inc sysctl -qw net.ipv4.tcp_rmem="4096 65536 131072"

start_client
wait_line "$WORK/client.log" "tun: connected — 10.93.0.2/24" 20
rc=0
NV_APP_HOME="$WORK/app" inc timeout 200 "$DRIVER" session "${API##*:}" https://site-a.test/big \
  site-a.test "$BYTES" "$RATE" || rc=$?
[ $rc = 0 ] || check "the monitor during the session (status $rc)"
stop_client

rc=0
NV_APP_HOME="$WORK/app" "$DRIVER" restart site-a.test "$BYTES" || rc=$?
[ $rc = 0 ] || check "the history after a restart (status $rc)"
checks_passed
