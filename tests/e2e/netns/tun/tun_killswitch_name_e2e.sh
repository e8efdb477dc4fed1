#!/usr/bin/env bash
# The kill switch with a server given by name, on a first start (no resolver cache): the name is
# looked up once through the LAN's resolver before the block goes up, and the dial takes the
# address the block lets through instead of a lookup the block would drop, so the first attempt
# connects. Counters on the uplink (after every filter: what really leaves) see nothing but the
# tunnel and that one lookup.
#
#   client ns                      server ns (the LAN: router, resolver, VPN server)
#   upc0 172.31.41.2/24 ---------- ups0 172.31.41.1/24, dnsmasq: vpn.test = 172.31.42.1
#   default via 172.31.41.1        lo 172.31.42.1 (the VPN server)
#   utun89 10.89.0.2/24            utun88 10.89.0.1/24 (tunnel end)
#
# Usage: tun_killswitch_name_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU   (root; exit 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3
. "$(dirname "$0")/../lib/harness.sh"
nv_need_root "the kill switch by name test"
nv_need_tools ip nft dnsmasq dig

ID=$$
NSC=nvkn-c-$ID NSS=nvkn-s-$ID
WORK=$(mktemp -d /tmp/nv-ksname-e2e.XXXXXX)
KEY=$(printf '%064x' 17)
SERVER_PID= CLIENT_PID= DNS_PID=

cleanup() {
  local rc=$?
  nv_kill $CLIENT_PID $SERVER_PID $DNS_PID
  nv_del_netns "$NSC" "$NSS"
  rm -rf "/etc/netns/$NSC"
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
    echo "---- dnsmasq log"; cat "$WORK/dnsmasq.log" 2>/dev/null || true
  fi
  nv_end $rc "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

nv_add_netns "$NSC" "$NSS"
mkdir -p "/etc/netns/$NSC"
printf 'nameserver 172.31.41.1\noptions timeout:1 attempts:2\n' >"/etc/netns/$NSC/resolv.conf"
printf '127.0.0.1 localhost\n' >"/etc/netns/$NSC/hosts"
nv_uplink "$NSC" upc0 "$NSS" ups0 172.31.41
ip -n "$NSS" addr add 172.31.42.1/32 dev lo

ip netns exec "$NSS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --user=root --bind-interfaces --listen-address=172.31.41.1 --address=/vpn.test/172.31.42.1 \
  --pid-file="$WORK/dnsmasq.pid" --log-queries --log-facility="$WORK/dnsmasq.log" &
DNS_PID=$!
for _ in $(seq 100); do
  ip netns exec "$NSC" dig +short +time=1 +tries=1 vpn.test 2>/dev/null | grep -qx 172.31.42.1 && break
  sleep 0.1
done
ip netns exec "$NSC" getent hosts vpn.test | grep -q 172.31.42.1 ||
  fail "the LAN resolver does not answer for vpn.test"

touch "$WORK/server.out" "$WORK/server.log" "$WORK/client.log"
ip netns exec "$NSS" "$SERVER" -key "$KEY" -listen 172.31.42.1:9449 -token tok -tun \
  -tun-dev utun88 -tun-cidr 10.89.0.1/24 -tun-assign "10.89.0.2/24 gw=10.89.0.1" \
  >>"$WORK/server.out" 2>>"$WORK/server.log" &
SERVER_PID=$!
wait_line "$WORK/server.out" "listening tcp" 10

# What leaves the uplink, counted after every other hook of postrouting.
ip netns exec "$NSC" nft -f - <<'EOF'
table inet nv_count {
  counter tunnel {}
  counter lookup {}
  counter other {}
  chain post {
    type filter hook postrouting priority 1000; policy accept;
    oifname "upc0" ip daddr 172.31.42.1 tcp dport 9449 counter name tunnel accept
    oifname "upc0" ip daddr 172.31.41.1 udp dport 53 counter name lookup accept
    oifname "upc0" counter name other
  }
}
EOF
packets() { ip netns exec "$NSC" nft -j list counter inet nv_count "$1" |
  python3 -c 'import json,sys; print([o["counter"]["packets"] for o in json.load(sys.stdin)["nftables"] if "counter" in o][0])'; }

# A fresh temporary folder: no resolver cache from any earlier run.
mkdir -m 700 "$WORK/tmpdir"
"$NV_PRIVATE_TMP" "$WORK" env TMPDIR="$WORK/tmpdir" NV_MACEMU="$MACEMU" \
  NV_MACEMU_STATE_DIR="$WORK/macemu" \
  ip netns exec "$NSC" "$CLIENT" -mode tun -server vpn.test:9449 -key "$KEY" -token tok \
  -tun-dev utun89 -kill-switch -stats-addr "" >>"$WORK/client.log" 2>&1 &
CLIENT_PID=$!
wait_line "$WORK/client.log" "tun: kill switch enabled" 30
wait_line "$WORK/client.log" "tun: connected — 10.89.0.2/24" 60
ip netns exec "$NSC" ping -c 2 -W 5 10.89.0.1 >/dev/null || fail "no ping through the tunnel"

log=$(cat "$WORK/client.log")
if grep -qE "resolve: vpn.test .*(unresolved|both failed)|tun: dial: " <<<"$log"; then
  fail "the first attempt did not connect: $(grep -E 'resolve:|tun: dial' <<<"$log")"
fi
grep -qF "norvane-debug: resolve: vpn.test -> 172.31.42.1 kept from the kill switch" <<<"$log" ||
  fail "the dial did not take the kill switch's address: $(grep -F 'resolve:' <<<"$log")"
[ "$(grep -c 'tun: connecting\|tun: connected —' <<<"$log")" -ge 1 ] || fail "no connection"

other=$(packets other) tunnel=$(packets tunnel) lookup=$(packets lookup)
echo "uplink packets: tunnel=$tunnel lookup=$lookup other=$other"
[ "$tunnel" -gt 0 ] || fail "no tunnel packets counted on the uplink"
[ "$other" = 0 ] || fail "$other packets left the uplink outside the tunnel"

kill -TERM "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
[ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
ip netns exec "$NSC" nft list table inet nv_pf >/dev/null 2>&1 && fail "the rules stayed after SIGTERM"
echo "PASS"
