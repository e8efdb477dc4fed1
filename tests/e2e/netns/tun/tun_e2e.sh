#!/usr/bin/env bash
# TUN mode end to end: nv-client -mode tun against nv-testserver -tun in network namespaces.
#
#   client ns                 server ns                          internet ns
#   upc0 172.30.1.2/24 ---- ups0 172.30.1.1/24
#   default via 172.30.1.1    utun90 10.90.0.1/24 (tunnel end)
#   utun91 10.90.0.2/24       upi0 172.30.2.1/24 ------------- inet0 172.30.2.2/24
#                                                              route 10.90.0.0/24 via 172.30.2.1
#
# The server forwards only what comes out of its tunnel device: packets the client sends
# straight at the internet host are dropped (nftables, forward chain), so the internet host is
# reachable from the client only through the tunnel.
#
# Usage: tun_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU   (root; exit 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3
. "$(dirname "$0")/../lib/harness.sh"
nv_need_root "the TUN end-to-end test"
nv_need_tools ip nft ping curl tcpdump python3

ID=$$
NSC=nvt-c-$ID NSS=nvt-s-$ID NSI=nvt-i-$ID
WORK=$(mktemp -d /tmp/nv-tun-e2e.XXXXXX)
KEY=$(printf '%064x' 7)
SERVER_ADDR=172.30.1.1:9443
PIDS=()
SERVER_PID= CLIENT_PID=

cleanup() {
  local rc=$?
  nv_kill "${PIDS[@]}" $SERVER_PID $CLIENT_PID
  nv_del_netns "$NSC" "$NSS" "$NSI"
  nv_end $rc "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inc() { ip netns exec "$NSC" "$@"; }
ins() { ip netns exec "$NSS" "$@"; }
ini() { ip netns exec "$NSI" "$@"; }


# ---- topology
nv_add_netns "$NSC" "$NSS" "$NSI"
nv_link "$NSC" upc0 172.30.1.2/24 "$NSS" ups0 172.30.1.1/24
nv_link "$NSS" upi0 172.30.2.1/24 "$NSI" inet0 172.30.2.2/24
ip -n "$NSC" route add default via 172.30.1.1
# The uplink is IPv4 only: no link-local IPv6 chatter for the leak capture to trip over.
inc sysctl -qw net.ipv6.conf.upc0.disable_ipv6=1
ip -n "$NSI" route add 10.90.0.0/24 via 172.30.2.1
ins sysctl -qw net.ipv4.ip_forward=1
ins nft -f - <<'EOF'
table inet nvtest {
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "ups0" drop
  }
}
EOF

# The internet host: a web server with a 32 MiB file.
head -c $((32 << 20)) /dev/urandom >"$WORK/blob"
(cd "$WORK" && exec ip netns exec "$NSI" python3 -m http.server 8080 --bind 172.30.2.2 \
  >"$WORK/http.log" 2>&1) &
PIDS+=($!)
# The same file served by the server host, for the direct-against-tunnel comparison.
(cd "$WORK" && exec ip netns exec "$NSS" python3 -m http.server 8081 --bind 0.0.0.0 \
  >"$WORK/http-s.log" 2>&1) &
PIDS+=($!)

for ((i = 0; i < 50; i++)); do
  inc curl -s -o /dev/null --max-time 1 http://172.30.1.1:8081/ && break
  sleep 0.1
done

# Without the tunnel the internet host is out of reach.
if inc ping -c 1 -W 1 172.30.2.2 >/dev/null 2>&1; then
  fail "the internet host answers without the tunnel: the topology leaks"
fi

start_server() {
  ip netns exec "$NSS" "$SERVER" -key "$KEY" -listen "$SERVER_ADDR" -token tok -tun \
    -tun-dev utun90 -tun-cidr 10.90.0.1/24 -tun-assign "10.90.0.2/24 gw=10.90.0.1" \
    -tun-control "$WORK/ctl" -tun-http 10.90.0.1:7070 >>"$WORK/server.out" 2>>"$WORK/server.log" &
  SERVER_PID=$!
  wait_line "$WORK/server.out" "listening tcp" 10 "$(lines "$WORK/server.out")"
}
start_client() {
  "$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
    ip netns exec "$NSC" "$CLIENT" -mode tun -server "$SERVER_ADDR" -key "$KEY" -token tok \
    -tun-dev utun91 -status-addr 127.0.0.1:9190 "$@" >>"$WORK/client.log" 2>&1 &
  CLIENT_PID=$!
}
half_routes() { inc ip -4 route show | grep -cE '^(0\.0\.0\.0/1|128\.0\.0\.0/1) ' || true; }

touch "$WORK/server.out" "$WORK/server.log" "$WORK/client.log"
start_server
start_client

# ---- 1. connected, and the internet host answers through the tunnel only
wait_line "$WORK/client.log" "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via $SERVER_ADDR (attempt 1)" 20
inc ip route get 172.30.2.2 | grep -q "dev utun91" || fail "172.30.2.2 is not routed into the tunnel"
inc ping -c 3 -W 2 172.30.2.2 >/dev/null || fail "ping through the tunnel"
got=$(inc curl -s --max-time 60 -o "$WORK/got" -w '%{size_download}' http://172.30.2.2:8080/blob)
[ "$got" = $((32 << 20)) ] && cmp -s "$WORK/blob" "$WORK/got" || fail "curl download through the tunnel"
status=$(inc curl -s --max-time 5 http://127.0.0.1:9190/status || true)
echo "$status" | grep -q '"state":"connected"' || fail "/status does not say connected: $status"
stat=$(python3 - "$WORK/ctl" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"status\n")
print(s.recv(4096).decode().strip())
EOF
)
echo "$stat" | grep -q "session=yes" || fail "server has no session: $stat"
echo "ok: ping, curl and /status through the tunnel ($stat)"

# Every thread of the running client says its role; only the main one keeps the program's name.
cpid=
for p in $(ip netns pids "$NSC"); do
  if [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$(readlink -f "$CLIENT")" ]; then cpid=$p; fi
done
[ -n "$cpid" ] || fail "no nv-client process in $NSC"
plain=0
for t in /proc/"$cpid"/task/*; do
  [ "${t##*/}" != "$cpid" ] || continue
  if [ "$(cat "$t/comm" 2>/dev/null)" = nv-client ]; then plain=$((plain + 1)); fi
done
[ "$plain" = 0 ] || fail "$plain threads of the TUN client are named plainly nv-client"
echo "ok: the client's threads are named: $(cat /proc/"$cpid"/task/*/comm | sort | uniq -c | tr -s ' \n' ' ')"

# ---- 2. performance: tunnel against the direct path to the same host
# Measurements only: a slow or failed one is reported, it does not fail the test.
rtt() { inc ping -q -c 20 -i 0.05 "$1" | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p' || true; }
speed() { inc curl -s --max-time 60 -o /dev/null -w '%{speed_download}' "$1" || echo 0; }
rtt_direct=$(rtt 172.30.1.1); rtt_tun=$(rtt 10.90.0.1)
bw_direct=$(speed http://172.30.1.1:8081/blob); bw_tun=$(speed http://10.90.0.1:8081/blob)
python3 - "$rtt_direct" "$rtt_tun" "$bw_direct" "$bw_tun" <<'EOF'
import sys
rd, rt, bd, bt = (float(a or 0) or float("nan") for a in sys.argv[1:])
print(f"perf: ping rtt direct {rd:.3f} ms, tunnel {rt:.3f} ms, ratio {rt / rd:.2f}")
print(f"perf: curl 32 MiB direct {bd / 1e6:.1f} MB/s, tunnel {bt / 1e6:.1f} MB/s, "
      f"ratio {bt / bd:.2f}")
EOF

# ---- 3. the server dies: reconnecting, then fail-open past 45 s with the direct routes back
mark=$(lines "$WORK/client.log")
kill -9 "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=
wait_line "$WORK/client.log" "tun: tunnel lost, reconnecting…" 100 "$mark"
[ "$(half_routes)" = 2 ] || fail "half-default routes went away before fail-open"
wait_line "$WORK/client.log" "restoring direct internet" 80 "$mark"
# The routes come off right after the line. Which attempt that is depends on how many extra
# retries a routing-table change set off, so the routes themselves are watched, for up to 10 s.
for _ in $(seq 100); do
  [ "$(half_routes)" = 0 ] && break
  sleep 0.1
done
[ "$(half_routes)" = 0 ] || fail "fail-open left the half-default routes: $(inc ip route)"
inc ip route get 172.30.2.2 | grep -q "dev upc0" || fail "no direct route after fail-open"
echo "ok: tunnel lost, fail-open restored the direct routes"

# ---- 4. the server comes back: the client reconnects
mark=$(lines "$WORK/client.log")
start_server
wait_line "$WORK/client.log" "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via $SERVER_ADDR" 90 "$mark"
[ "$(half_routes)" = 2 ] || fail "routes not reinstalled after reconnecting"
inc ping -c 2 -W 2 172.30.2.2 >/dev/null || fail "ping after reconnecting"
echo "ok: reconnected"

# ---- 5. SIGTERM restores the routes and exits 0
kill -TERM "$CLIENT_PID"
rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
[ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
grep -qF "tun: shutting down, restoring DNS and routes…" "$WORK/client.log" || fail "no shutdown line"
[ "$(half_routes)" = 0 ] || fail "0.0.0.0/1 left after SIGTERM: $(inc ip route)"
echo "ok: SIGTERM restored the routes, exit 0"

# ---- 6. kill switch: with the server gone nothing but the server's address leaves the uplink
mark=$(lines "$WORK/client.log")
start_client -kill-switch
wait_line "$WORK/client.log" "tun: kill switch enabled" 20 "$mark"
wait_line "$WORK/client.log" "tun: connected — " 20 "$mark"
kill -9 "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=
wait_line "$WORK/client.log" "tun: tunnel lost, reconnecting…" 100 "$mark"
# Outbound only: everything the client sends on its uplink.
inc timeout 30 tcpdump -n -Q out -i upc0 -w "$WORK/leak.pcap" -U 2>"$WORK/tcpdump.log" &
TCPDUMP=$!; PIDS+=($TCPDUMP)
wait_line "$WORK/tcpdump.log" "listening on" 10
inc ping -c 3 -W 1 172.30.2.2 >/dev/null 2>&1 && fail "ping got through with the kill switch on"
inc curl -s --max-time 3 -o /dev/null http://172.30.2.2:8080/ && fail "curl got through"
inc curl -s --max-time 3 -o /dev/null http://172.30.1.1:8081/ || true  # the server is allowed
# SIGTERM: a background job of a non-interactive shell ignores SIGINT.
kill -TERM "$TCPDUMP" 2>/dev/null || true; wait "$TCPDUMP" 2>/dev/null || true
LEAK='not arp and not (ip and dst host 172.30.1.1)'
leaks=$(tcpdump -n -r "$WORK/leak.pcap" "$LEAK" 2>/dev/null | wc -l)
total=$(tcpdump -n -r "$WORK/leak.pcap" 2>/dev/null | wc -l)
[ "$leaks" = 0 ] || fail "$leaks packets left the uplink for other addresses: $(tcpdump -n -r "$WORK/leak.pcap" "$LEAK" 2>/dev/null | head)"
kill -TERM "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
[ $rc = 0 ] || fail "client exit status $rc after SIGTERM (kill switch)"
grep -qF "tun: kill switch disabled" "$WORK/client.log" || fail "kill switch not disabled"
echo "ok: kill switch let only $total packets to the server out, none elsewhere"
echo "PASS"
