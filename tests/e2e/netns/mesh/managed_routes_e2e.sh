#!/usr/bin/env bash
# Managed routes under the full tunnel: a coordinator that publishes four /2 routes via the LAN
# gateway must not take the client's traffic out of the tunnel; a route to private networks
# via the LAN gateway is still applied; a set that fails half-way leaves nothing behind; SIGTERM
# takes the applied routes away, in TUN mode and in SOCKS mode.
#
#   client ns                      server ns                       internet ns
#   upc0 172.31.51.2/24 ---------- ups0 172.31.51.1/24 (LAN gateway; nv-fakecoord)
#   default via 172.31.51.1        utun52 10.94.0.1/24 (tunnel end)
#   utun53 10.94.0.2/24            upi0 172.31.52.1/24 ------------ inet0 172.31.52.2/24
#
# The server forwards only what comes out of its tunnel, so the internet host answers the
# client only through the tunnel.
#
# Usage: managed_routes_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU NV_FAKECOORD  (root; 77 = skip)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3 FAKECOORD=$4
. "$(dirname "$0")/../lib/harness.sh"
nv_need_root "the managed routes test"
nv_need_tools ip nft curl python3

ID=$$
NSC=nvmr-c-$ID NSS=nvmr-s-$ID NSI=nvmr-i-$ID
WORK=$(mktemp -d /tmp/nv-managed-routes-e2e.XXXXXX)
KEY=$(printf '%064x' 15)
SERVER_ADDR=172.31.51.1:9449
PIDS=()
CLIENT_PID=

cleanup() {
  local rc=$?
  nv_kill "${PIDS[@]}" $CLIENT_PID
  nv_del_netns "$NSC" "$NSS" "$NSI"
  nv_end $rc "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inc() { ip netns exec "$NSC" "$@"; }
ins() { ip netns exec "$NSS" "$@"; }

nv_add_netns "$NSC" "$NSS" "$NSI"
nv_link "$NSC" upc0 172.31.51.2/24 "$NSS" ups0 172.31.51.1/24
nv_link "$NSS" upi0 172.31.52.1/24 "$NSI" inet0 172.31.52.2/24
ip -n "$NSC" route add default via 172.31.51.1
inc sysctl -qw net.ipv6.conf.upc0.disable_ipv6=1
ip -n "$NSI" route add 10.94.0.0/24 via 172.31.52.1
ins sysctl -qw net.ipv4.ip_forward=1
ins nft -f - <<'NFT'
table inet nvtest {
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "ups0" drop
  }
}
NFT

touch "$WORK/server.out" "$WORK/server.log" "$WORK/client.log" "$WORK/coord.out"
ins "$SERVER" -key "$KEY" -listen "$SERVER_ADDR" -token tok -tun -tun-dev utun52 \
  -tun-cidr 10.94.0.1/24 -tun-assign "10.94.0.2/24 gw=10.94.0.1" \
  >>"$WORK/server.out" 2>>"$WORK/server.log" &
PIDS+=($!)
wait_line "$WORK/server.out" "listening tcp" 10
ins python3 "$FAKECOORD" --listen 172.31.51.1:0 --port-file "$WORK/coord.port" --routes-hold 2 \
  >"$WORK/coord.out" 2>"$WORK/coord.log" &
PIDS+=($!)
wait_line "$WORK/coord.out" "listening http" 20
COORD=http://172.31.51.1:$(cat "$WORK/coord.port")
publish() { ins curl -s -X POST -d "{\"network\":\"mesh1\",\"routes\":$1}" "$COORD/control/routes" >/dev/null; }

printf '[mesh]\nstun_servers = []\n' >"$WORK/client.toml"
"$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
  ip netns exec "$NSC" "$CLIENT" -config "$WORK/client.toml" -mode tun -server "$SERVER_ADDR" \
  -key "$KEY" -token tok -network-id mesh1 -coord-url "$COORD" -peer-key "$WORK/peer.key" \
  -tun-dev utun53 -allow-managed-routes >>"$WORK/client.log" 2>&1 &
CLIENT_PID=$!
wait_line "$WORK/client.log" "tun: connected — 10.94.0.2/24" 60

inc nft -f - <<'NFT'
table inet nvmr {
  chain out {
    type filter hook output priority 0; policy accept;
    oifname "upc0" ip daddr 172.31.52.2 counter
  }
}
NFT
clear_packets() { inc nft list chain inet nvmr out | sed -n 's/.*counter packets \([0-9]*\).*/\1/p'; }

# ---- 1. the whole internet via the LAN gateway: refused, traffic stays in the tunnel
mark=$(lines "$WORK/client.log")
publish '[{"dest":"0.0.0.0/2","via":"172.31.51.1"},{"dest":"64.0.0.0/2","via":"172.31.51.1"},
  {"dest":"128.0.0.0/2","via":"172.31.51.1"},{"dest":"192.0.0.0/2","via":"172.31.51.1"}]'
wait_line "$WORK/client.log" "managed-routes: apply: refused: 0.0.0.0/2 via 172.31.51.1 would carry traffic past the full tunnel (gateway on upc0)" 40 "$mark"
[ -z "$(inc ip -4 route show 128.0.0.0/2)" ] || fail "a /2 route went in: $(inc ip -4 route)"
inc ping -c 2 -W 2 172.31.52.2 >/dev/null || fail "no ping to the internet host through the tunnel"
[ "$(clear_packets)" = 0 ] || fail "$(clear_packets) packets to the internet host left in clear"
echo "ok: four /2 routes via the LAN gateway refused; traffic stayed in the tunnel"

# ---- 2. a private network via the LAN gateway is the coordinator's to route
mark=$(lines "$WORK/client.log")
publish '[{"dest":"10.200.0.0/16","via":"172.31.51.1"}]'
wait_line "$WORK/client.log" "managed-routes: applied 1 routes" 40 "$mark"
inc ip -4 route show 10.200.0.0/16 | grep -q "via 172.31.51.1" || fail "private route not applied"
echo "ok: a private network via the LAN gateway applied"

# ---- 3. a set that fails half-way is taken back whole
mark=$(lines "$WORK/client.log")
# (The second cannot go in: an IPv6 gateway for an IPv4 network.)
publish '[{"dest":"10.201.0.0/16","via":""},{"dest":"10.202.0.0/16","via":"fd00::1"}]'
wait_line "$WORK/client.log" "managed-routes: apply: routes apply 10.202.0.0/16" 40 "$mark"
[ -z "$(inc ip -4 route show 10.201.0.0/16)" ] ||
  fail "the half that went in stayed: $(inc ip -4 route show 10.201.0.0/16)"
echo "ok: a half-applied set was rolled back"

# ---- 4. SIGTERM takes the applied routes away
mark=$(lines "$WORK/client.log")
publish '[{"dest":"10.203.0.0/16","via":"172.31.51.1"}]'
wait_line "$WORK/client.log" "managed-routes: applied 1 routes" 40 "$mark"
kill -TERM "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
[ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
[ -z "$(inc ip -4 route show 10.203.0.0/16)" ] || fail "a managed route outlived the client"
echo "ok: SIGTERM removed the managed routes"

# ---- 5. the same for a client in SOCKS mode, which has no host changes of its own to undo
# (Published first: the client's first poll must not find the set of step 4.)
publish '[{"dest":"10.204.0.0/16","via":"172.31.51.1"}]'
mark=$(lines "$WORK/client.log")
"$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
  ip netns exec "$NSC" "$CLIENT" -config "$WORK/client.toml" -mode socks -socks 127.0.0.1:0 \
  -stats-addr '' -server "$SERVER_ADDR" -key "$KEY" -token tok -network-id mesh1 \
  -coord-url "$COORD" -peer-key "$WORK/peer.key" -allow-managed-routes >>"$WORK/client.log" 2>&1 &
CLIENT_PID=$!
wait_line "$WORK/client.log" "managed-routes: applied 1 routes" 40 "$mark"
inc ip -4 route show 10.204.0.0/16 | grep -q "via 172.31.51.1" || fail "route not applied in SOCKS mode"
kill -TERM "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
[ $rc = 143 ] || fail "SOCKS client exit status $rc after SIGTERM (want 143, ended by the signal)"
[ -z "$(inc ip -4 route show 10.204.0.0/16)" ] || fail "a managed route outlived the SOCKS client"
echo "ok: SIGTERM removed the managed routes of a SOCKS client"
echo "PASS"
