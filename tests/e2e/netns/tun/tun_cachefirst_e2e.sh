#!/usr/bin/env bash
# A server given by name, and a tunnel that drops while its full-tunnel routes stay in place:
# the reconnect takes the server's address from the last-known-good cache at once instead of
# first sending DNS-over-HTTPS lookups into the dead tunnel and waiting out their budget.
#
#   client ns                      server ns
#   upc0 172.31.31.2/24 ---------- ups0 172.31.31.1/24
#   default via 172.31.31.1        lo 172.31.32.1 (vpn.test, the VPN server)
#   utun99 10.98.0.2/24            utun98 10.98.0.1/24 (tunnel end)
#   /etc/hosts: vpn.test = 172.31.32.1 (the system resolver's answer; DoH reaches nothing)
#
# Usage: tun_cachefirst_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU   (root; exit 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3
. "$(dirname "$0")/../lib/harness.sh"
nv_need_root "the TUN reconnect-by-name test"
nv_need_tools ip

ID=$$
NSC=nvcf-c-$ID NSS=nvcf-s-$ID
WORK=$(mktemp -d /tmp/nv-cachefirst-e2e.XXXXXX)
KEY=$(printf '%064x' 13)
PIDS=()
SERVER_PID= CLIENT_PID=

cleanup() {
  local rc=$?
  nv_kill "${PIDS[@]}" $SERVER_PID $CLIENT_PID
  nv_del_netns "$NSC" "$NSS"
  rm -rf "/etc/netns/$NSC"
  nv_end $rc "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

nv_add_netns "$NSC" "$NSS"
mkdir -p "/etc/netns/$NSC"
printf 'nameserver 192.0.2.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$NSC/resolv.conf"
printf '127.0.0.1 localhost\n172.31.32.1 vpn.test\n' >"/etc/netns/$NSC/hosts"
nv_uplink "$NSC" upc0 "$NSS" ups0 172.31.31
ip -n "$NSS" addr add 172.31.32.1/32 dev lo

touch "$WORK/server.out" "$WORK/server.log" "$WORK/client.log"
start_server() {
  ip netns exec "$NSS" "$SERVER" -key "$KEY" -listen 172.31.32.1:9447 -token tok -tun \
    -tun-dev utun98 -tun-cidr 10.98.0.1/24 -tun-assign "10.98.0.2/24 gw=10.98.0.1" \
    >>"$WORK/server.out" 2>>"$WORK/server.log" &
  SERVER_PID=$!
  wait_line "$WORK/server.out" "listening tcp" 10 "$1"
}
start_server 0

"$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
  ip netns exec "$NSC" "$CLIENT" -mode tun -server vpn.test:9447 -key "$KEY" -token tok \
  -tun-dev utun99 >>"$WORK/client.log" 2>&1 &
CLIENT_PID=$!
# The first dial finds nothing but the system resolver (DoH is not reachable from here).
wait_line "$WORK/client.log" "norvane-debug: resolve: vpn.test -> 172.31.32.1 via system DNS" 30
wait_line "$WORK/client.log" "tun: connected — 10.98.0.2/24" 20
ip netns exec "$NSC" ip route show 0.0.0.0/1 | grep -q utun99 || fail "no full-tunnel routes"

# The server goes away and comes back: the reconnect dials by name under the old routes.
mark=$(lines "$WORK/client.log")
kill -9 "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=
start_server "$(lines "$WORK/server.out")"
wait_line "$WORK/client.log" "tun: tunnel lost, reconnecting…" 20 "$mark"
wait_line "$WORK/client.log" "tun: connected — 10.98.0.2/24" 30 "$mark"
after=$(tail -n +"$((mark + 1))" "$WORK/client.log")
grep -qF "norvane-debug: resolve: vpn.test -> 172.31.32.1 from last-known-good cache (tunnel down, its routes still in place)" <<<"$after" ||
  fail "the reconnect did not take the cached address first: $(grep -F 'resolve:' <<<"$after")"
if grep -qE "resolve: vpn.test .*(via DoH|via system DNS|both failed)" <<<"$after"; then
  fail "the reconnect looked the server up on the network: $(grep -F 'resolve:' <<<"$after")"
fi
echo "ok: the reconnect to vpn.test used the cached address without a lookup into the tunnel"

kill -TERM "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
[ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
echo "PASS"
