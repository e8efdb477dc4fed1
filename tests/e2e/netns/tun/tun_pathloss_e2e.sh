#!/usr/bin/env bash
# A live tunnel whose path dies under it: the client's address changes, its link goes down and
# comes back with another address, or the uplink silently drops everything while traffic is
# sent. Each time /status must leave "connected" within seconds (not after the keepalive's 90 s
# of silence), and once the path is back the tunnel is dialled again and comes up within
# seconds.
#
#   client ns                      server ns
#   upc0 172.31.41.2/24 ---------- ups0 172.31.41.1/24 (and .3, .4 on the client's side later)
#   default via 172.31.41.1        lo 172.31.42.1 (the VPN server)
#   utun99 10.98.0.2/24            utun98 10.98.0.1/24 (tunnel end; answers pings)
#
# Usage: tun_pathloss_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU   (root; exit 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3
. "$(dirname "$0")/../lib/harness.sh"
nv_need_root "the TUN path-loss test"
nv_need_tools ip nft curl ping

ID=$$
NSC=nvpl-c-$ID NSS=nvpl-s-$ID
WORK=$(mktemp -d /tmp/nv-pathloss-e2e.XXXXXX)
KEY=$(printf '%064x' 14)
NET=172.31.41
LEFT_WITHIN=20  # seconds from the fault until /status is no longer "connected"
BACK_WITHIN=30  # seconds from the path's return until the tunnel is up again
SERVER_PID= CLIENT_PID= PING_PID=

cleanup() {
  local rc=$?
  nv_kill $PING_PID $SERVER_PID $CLIENT_PID
  nv_del_netns "$NSC" "$NSS"
  nv_end $rc "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

nv_add_netns "$NSC" "$NSS"
nv_uplink "$NSC" upc0 "$NSS" ups0 "$NET"
ip -n "$NSS" addr add 172.31.42.1/32 dev lo
ip netns exec "$NSS" sysctl -qw net.ipv4.ip_forward=1

touch "$WORK/server.out" "$WORK/server.log" "$WORK/client.log"
ip netns exec "$NSS" "$SERVER" -key "$KEY" -listen 172.31.42.1:9447 -token tok -tun \
  -tun-dev utun98 -tun-cidr 10.98.0.1/24 -tun-assign "10.98.0.2/24 gw=10.98.0.1" \
  >>"$WORK/server.out" 2>>"$WORK/server.log" &
SERVER_PID=$!
wait_line "$WORK/server.out" "listening tcp" 10

"$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
  ip netns exec "$NSC" "$CLIENT" -mode tun -server 172.31.42.1:9447 -key "$KEY" -token tok \
  -tun-dev utun99 >>"$WORK/client.log" 2>&1 &
CLIENT_PID=$!
wait_line "$WORK/client.log" "stats: listening on " 30
API=$(grep -oE 'stats: listening on [0-9.]+:[0-9]+' "$WORK/client.log" | head -1 | awk '{print $4}')
wait_line "$WORK/client.log" "tun: connected — 10.98.0.2/24" 30

# Traffic through the tunnel all along: the server's end answers, so a live tunnel hears back.
ip netns exec "$NSC" ping -q -i 0.2 10.98.0.1 >/dev/null 2>&1 &
PING_PID=$!

state() {
  ip netns exec "$NSC" curl -s --max-time 2 "http://$API/status" |
    grep -oE '"state":"[a-z]+"' | cut -d'"' -f4 || true
}

# wait_state WANT SECONDS: until /status says WANT (or, with !WANT, anything else).
wait_state() {
  local want=$1 secs=$2 end=$((SECONDS + $2)) s
  while [ $SECONDS -lt $end ]; do
    s=$(state)
    case $want in
      !*) [ -n "$s" ] && [ "$s" != "${want#!}" ] && return 0 ;;
      *) [ "$s" = "$want" ] && return 0 ;;
    esac
    sleep 0.2
  done
  return 1
}

# The uplink's address becomes ADDR (the old one gone), with the default route a DHCP client
# would put back.
readdress() {
  ip -n "$NSC" addr flush dev upc0
  ip -n "$NSC" addr add "$1/24" dev upc0
  ip -n "$NSC" route replace default via "$NET.1" dev upc0
}

nft_drop() {
  ip netns exec "$NSC" nft "add table inet nvpl; \
    add chain inet nvpl in { type filter hook input priority -300; policy accept; }; \
    add chain inet nvpl out { type filter hook output priority -300; policy accept; }; \
    add rule inet nvpl in iifname \"upc0\" drop; \
    add rule inet nvpl out oifname \"upc0\" drop"
}

# Each row: what breaks the path, then (once /status has left "connected") what brings it back.
fault_readdress() { readdress "$NET.3"; }
back_readdress() { :; }
fault_linkdown() { ip -n "$NSC" link set upc0 down; ip -n "$NSC" addr flush dev upc0; }
back_linkdown() { ip -n "$NSC" link set upc0 up; readdress "$NET.4"; }
fault_silent() { nft_drop; }
back_silent() { ip netns exec "$NSC" nft delete table inet nvpl; }

for row in readdress linkdown silent; do
  wait_state connected 30 || fail "$row: not connected to begin with (state: $(state))"
  mark=$(lines "$WORK/client.log")
  t0=$SECONDS
  "fault_$row"
  wait_state '!connected' "$LEFT_WITHIN" ||
    fail "$row: /status still says connected $LEFT_WITHIN s after the path died"
  echo "ok: $row: /status left \"connected\" after $((SECONDS - t0)) s ($(state))"
  if [ "$row" = linkdown ]; then
    # The link stays down a while, as a cable pulled and plugged in again.
    sleep 6
  fi
  "back_$row"
  t1=$SECONDS
  wait_line "$WORK/client.log" "tun: connected — 10.98.0.2/24" "$BACK_WITHIN" "$mark"
  wait_state connected 10 || fail "$row: /status did not say connected again"
  echo "ok: $row: the tunnel was dialled again and up $((SECONDS - t1)) s after the path returned"
done

kill -TERM "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
[ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
echo "PASS"
