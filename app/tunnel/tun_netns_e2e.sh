#!/usr/bin/env bash
# TUN mode of the application end to end: nv-testserver -tun in a server namespace, and the
# manager (the driver test) in a client namespace, installing nv-client as a daemon through the
# osascript and launchctl stand-ins.
#
#   client ns                     server ns
#   apc0 172.31.1.2/24  -------   aps0 172.31.1.1/24, utun90 10.90.0.1/24
#
# Usage: tun_netns_e2e.sh DRIVER NV_TESTSERVER NV_MACEMU NV_CLIENT   (root; exit 77 = skipped)
set -euo pipefail

DRIVER=$1 SERVER=$2 MACEMU=$3 CLIENT=$4
. "$(dirname "$0")/../../tests/e2e/netns/lib/harness.sh"
nv_need_root "the application's TUN end-to-end test"
nv_need_tools ip nft

ID=$$
NSC=nvapp-c-$ID NSS=nvapp-s-$ID
WORK=$(mktemp -d /tmp/nv-app-tun.XXXXXX)
KEY=$(printf '%064x' 9)
SERVER_PID=
ROOT_BIN=

cleanup() {
  local rc=$?
  # Whatever the driver left running in the stand-in's launchd goes with the test.
  NV_MACEMU_STATE_DIR="$WORK/macemu" python3 - "$WORK/macemu-launchd/launchd.json" <<'PY' || true
import json, os, signal, sys
try:
    for rec in json.load(open(sys.argv[1])).values():
        os.kill(rec["pid"], signal.SIGKILL)
except Exception:
    pass
PY
  nv_kill $SERVER_PID
  nv_del_netns "$NSC" "$NSS"
  if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
    echo "---- server log"; cat "$WORK/server.log" 2>/dev/null || true
    for f in "$WORK"/tmp/*.log; do [ -e "$f" ] && { echo "---- $f"; cat "$f"; }; done
  fi
  rm -rf "$WORK"
  [ -n "$ROOT_BIN" ] && rm -rf "$ROOT_BIN"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

nv_add_netns "$NSC" "$NSS"
nv_link "$NSC" apc0 172.31.1.2/24 "$NSS" aps0 172.31.1.1/24
ip -n "$NSC" route add default via 172.31.1.1
ip netns exec "$NSC" sysctl -qw net.ipv6.conf.apc0.disable_ipv6=1

touch "$WORK/server.out" "$WORK/server.log"
ip netns exec "$NSS" "$SERVER" -key "$KEY" -listen 172.31.1.1:9443 -token tok-1 \
  -renew-token tok-2 -tun -tun-dev utun90 -tun-cidr 10.90.0.1/24 \
  -tun-assign "10.90.0.2/24 gw=10.90.0.1" >"$WORK/server.out" 2>"$WORK/server.log" &
SERVER_PID=$!
wait_line "$WORK/server.out" "listening tcp" 10

# Root runs nv-client only from a path that no one but root can change, which a checkout under
# /tmp is not: a copy goes into a folder of the test's own under /run, as a package puts it
# under /usr.
for base in /run /var/lib; do [ -d "$base" ] && [ -w "$base" ] && break; done
ROOT_BIN=$(mktemp -d "$base/nv-tun-netns.XXXXXX")
install -m 755 "$CLIENT" "$ROOT_BIN/nv-client"

# Root's daemon keeps its crash-recovery records (and reads their earlier names in /tmp) in
# folders of this test's own, so that TUN tests side by side never act on each other's.
"$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
  NV_TUN_WORK="$WORK" NV_TUN_CLIENT="$ROOT_BIN/nv-client" \
  NV_TUN_SERVER=172.31.1.1:9443 NV_TUN_KEY="$KEY" NV_TUN_SERVER_PID=$SERVER_PID \
  ip netns exec "$NSC" "$DRIVER"
