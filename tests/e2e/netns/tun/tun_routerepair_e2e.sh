#!/usr/bin/env bash
# A route taken away under a live TUN tunnel comes back because the kernel said so: both
# half-default routes are deleted in the client's namespace and must be on the tunnel device
# again, with "tun: repaired routes under the live tunnel" logged. The client follows the kernel's
# routing notices (its "nv-tun-routes" thread reads them) and then looks at the table only when a
# notice comes, never on a period (the session loop's unit test holds its clock still for that),
# so a repair at all is the notice's. How long it took is printed, not bounded: speed is a
# benchmark's concern, and a loaded machine stretches the repair's own table reads.
#
#   client ns                     server ns
#   upc0 172.30.6.2/24 ---------- ups0 172.30.6.1/24
#   default via 172.30.6.1        utun96 10.96.0.1/24 (tunnel end)
#   utun97 10.96.0.2/24
#
# Usage: tun_routerepair_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU   (root; exit 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3
. "$(dirname "$0")/../lib/harness.sh"
nv_need_root "the TUN route repair test"
nv_need_tools ip python3

# Only a client that never repairs ends the wait: far beyond the notices' merge (300 ms) and
# their spacing (2 s) plus the repair's table reads, however loaded the machine.
REPAIR_WAIT_S=60
ID=$$
NSC=nvr-c-$ID NSS=nvr-s-$ID
WORK=$(mktemp -d /tmp/nv-tun-repair.XXXXXX)
KEY=$(printf '%064x' 6)
SERVER_ADDR=172.30.6.1:9443
SERVER_PID= CLIENT_PID=

cleanup() {
  local rc=$?
  nv_kill $SERVER_PID $CLIENT_PID
  nv_del_netns "$NSC" "$NSS"
  nv_end $rc "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

nv_add_netns "$NSC" "$NSS"
nv_uplink "$NSC" upc0 "$NSS" ups0 172.30.6
touch "$WORK/server.out" "$WORK/client.log"

ip netns exec "$NSS" "$SERVER" -key "$KEY" -listen "$SERVER_ADDR" -token tok -tun \
  -tun-dev utun96 -tun-cidr 10.96.0.1/24 -tun-assign "10.96.0.2/24 gw=10.96.0.1" \
  >"$WORK/server.out" 2>"$WORK/server.log" &
SERVER_PID=$!
wait_line "$WORK/server.out" "listening tcp" 10
"$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
  ip netns exec "$NSC" "$CLIENT" -mode tun -server "$SERVER_ADDR" -key "$KEY" -token tok \
  -tun-dev utun97 >"$WORK/client.log" 2>&1 &
CLIENT_PID=$!
wait_line "$WORK/client.log" "tun: connected — " 30

# The client reads the kernel's routing notices: without them its repair would only look on a
# period, and a repair after the delete would prove nothing about the notices.
grep -qx nv-tun-routes /proc/"$CLIENT_PID"/task/*/comm ||
  fail "the client follows no routing notices (threads: $(cat /proc/"$CLIENT_PID"/task/*/comm | sort | uniq -c | tr -s ' \n' ' '))"

halves() { ip -n "$NSC" -4 route show | grep -cE '^(0\.0\.0\.0|128\.0\.0\.0)/1 dev utun97' || true; }
[ "$(halves)" = 2 ] || fail "the half-default routes are not on utun97: $(ip -n "$NSC" route)"

from=$(lines "$WORK/client.log")
start=$(date +%s%N)
ip -n "$NSC" route del 0.0.0.0/1
ip -n "$NSC" route del 128.0.0.0/1
# Both deletes may fall on either side of a repair: done when both routes are back and said so.
repaired() {
  [ "$(halves)" = 2 ] &&
    tail -n +"$((from + 1))" "$WORK/client.log" | grep -qF "tun: repaired routes under the live tunnel"
}
for ((i = 0; i < REPAIR_WAIT_S * 20; i++)); do
  repaired && break
  sleep 0.05
done
took_ms=$((($(date +%s%N) - start) / 1000000))
repaired || fail "the half-default routes did not come back: $(ip -n "$NSC" route)"
grep -qF "tun: repaired 0/1 via utun97" "$WORK/client.log" || fail "no repair line for 0/1"
grep -qF "tun: repaired 128.0/1 via utun97" "$WORK/client.log" || fail "no repair line for 128.0/1"
echo "PASS: routes repaired on the kernel's notice (${took_ms} ms after the delete)"
