#!/usr/bin/env bash
# The prober in TUN mode: reports go in-band as "REPORT " frames, the data path and the internet
# past the server are checked through the tunnel, and a switch to the second server moves the
# session make-before-break.
#
#   client ns                 server ns                          internet ns
#   upc0 172.31.1.2/24 ---- ups0 172.31.1.1/24
#   default via 172.31.1.1    server A :9443, utun92 10.91.0.1/24 (tunnel end,
#   utun93 10.91.0.2/24         /healthz and /v1/metrics on :7070)
#     (10.92.0.2/24 on B)     server B 172.31.3.1:9444 (on ups0), utun94 10.92.0.1/24
#                               (started for step 3)
#                             upi0 172.31.2.1/24 ------------- inet0 172.31.2.2/24
#                                                              routes 10.91.0.0/24, 10.92.0.0/24
#                                                                via 172.31.2.1
#
# The internet host stands in for both the internet-check target and the what-is-my-IP service,
# so nothing leaves the namespaces.
#
# Usage: probe_tun_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU   (root; exit 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3
. "$(dirname "$0")/../lib/harness.sh"
nv_need_root "the TUN prober test"
nv_need_tools ip python3 curl unshare

ID=$$
NSC=nvp-c-$ID NSS=nvp-s-$ID NSI=nvp-i-$ID
# Outside /tmp: the client runs with a private /tmp (below), so its crash-recovery state files
# never meet those of another TUN client on this machine.
WORK=$(mktemp -d /var/tmp/nv-probe-tun-e2e.XXXXXX)
KEY=$(printf '%064x' 9)
SERVER_ADDR=172.31.1.1:9443
# Off the link's subnet: only a host route keeps the client's connection to it out of the tunnel.
SERVER_B=172.31.3.1:9444
PIDS=()
SERVER_PID= SERVER_B_PID= CLIENT_PID= INET_PID=

cleanup() {
  local rc=$?
  nv_kill "${PIDS[@]}" $SERVER_PID $SERVER_B_PID $CLIENT_PID $INET_PID
  nv_del_netns "$NSC" "$NSS" "$NSI"
  if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
    echo "---- client log"; cat "$WORK/client.log" 2>/dev/null || true
    echo "---- server log"; tail -n 40 "$WORK/server.log" 2>/dev/null || true
    echo "---- server B log"; tail -n 40 "$WORK/server-b.log" 2>/dev/null || true
  fi
  rm -rf "$WORK"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inc() { ip netns exec "$NSC" "$@"; }
ins() { ip netns exec "$NSS" "$@"; }

ctl() {
  python3 - "$WORK/ctl" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode() + b"\n")
out = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    out += b
print(out.decode().strip())
PY
}

# ---- topology
nv_add_netns "$NSC" "$NSS" "$NSI"
nv_link "$NSC" upc0 172.31.1.2/24 "$NSS" ups0 172.31.1.1/24
nv_link "$NSS" upi0 172.31.2.1/24 "$NSI" inet0 172.31.2.2/24
ip -n "$NSC" route add default via 172.31.1.1
ip -n "$NSI" route add 10.91.0.0/24 via 172.31.2.1
ip -n "$NSI" route add 10.92.0.0/24 via 172.31.2.1
ip -n "$NSS" addr add 172.31.3.1/32 dev ups0
ins sysctl -qw net.ipv4.ip_forward=1

# The internet host: answers the public-address query and is the internet-check target.
mkdir -p "$WORK/www"
echo "198.51.100.7" >"$WORK/www/ip"
start_inet() {
  (cd "$WORK/www" && exec ip netns exec "$NSI" python3 -m http.server 8080 --bind 172.31.2.2 \
    >>"$WORK/http.log" 2>&1) &
  INET_PID=$!
  local i
  for ((i = 0; i < 50; i++)); do
    ins curl -s -o /dev/null --max-time 1 http://172.31.2.2:8080/ip && return 0
    sleep 0.1
  done
  fail "the internet host's web server did not start"
}
start_inet

cat >"$WORK/client.toml" <<'TOML'
[probe]
interval_sec = 2
internet_targets = ["172.31.2.2:8080"]
public_ip_url = "http://172.31.2.2:8080/ip?format=text"
TOML

touch "$WORK/server.out" "$WORK/server.log" "$WORK/client.log"
ip netns exec "$NSS" "$SERVER" -key "$KEY" -listen "$SERVER_ADDR" -token tok -tun \
  -tun-dev utun92 -tun-cidr 10.91.0.1/24 -tun-assign "10.91.0.2/24 gw=10.91.0.1" \
  -tun-control "$WORK/ctl" -tun-http 10.91.0.1:7070 >>"$WORK/server.out" 2>>"$WORK/server.log" &
SERVER_PID=$!
wait_line "$WORK/server.out" "listening tcp" 10

# The report URL names the fleet on port 7070: once connected it is re-derived through the
# gateway. Before that it points at the server's uplink address, where nothing listens.
# The client's /tmp and records folder are its own. The private /tmp hides a build folder that
# lives under /tmp: run copies from $WORK instead.
mkdir -p "$WORK/bin"
cp "$CLIENT" "$WORK/bin/nv-client"; cp "$MACEMU" "$WORK/bin/nv-macemu"
CLIENT=$WORK/bin/nv-client MACEMU=$WORK/bin/nv-macemu
NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
  ip netns exec "$NSC" unshare -m --propagation private \
  sh -c 'mkdir -p -m 0700 /run/norvane-tunnel && mount -t tmpfs -o mode=0700 nvprobetmp /run/norvane-tunnel &&
    mount -t tmpfs nvprobetmp /tmp && exec "$@"' sh "$CLIENT" -config "$WORK/client.toml" -mode tun -servers "$SERVER_ADDR,$SERVER_B" \
  -key "$KEY" -token tok -tun-dev utun93 -status-addr 127.0.0.1:9191 \
  -report-url "http://172.31.1.1:7070/v1/metrics" -client-id probe-e2e -app-version 1.2.3 \
  -device-name netns-mac >>"$WORK/client.log" 2>&1 &
CLIENT_PID=$!

# ---- 1. in-band reports with the connect event and the public address
wait_line "$WORK/client.log" "probe: started (2 server(s), report=http://172.31.1.1:7070/v1/metrics)" 20
wait_line "$WORK/client.log" "tun: connected — 10.91.0.2/24 gw=10.91.0.1 via $SERVER_ADDR (attempt 1)" 30
wait_line "$WORK/client.log" "probe: report → http://10.91.0.1:7070/v1/metrics" 5
found=
for ((i = 0; i < 100; i++)); do
  reports=$(ctl reports)
  if echo "$reports" | grep -q '"kind":"connected"'; then found=1; break; fi
  sleep 0.2
done
[ -n "$found" ] || fail "no REPORT frame with the connect event: $reports"
frame=$(echo "$reports" | grep '^frame ' | grep '"kind":"connected"' | head -1 | cut -d' ' -f2-)
python3 - "$frame" "$SERVER_ADDR" <<'PY' || fail "report frame content: $frame"
import json, sys
r = json.loads(sys.argv[1]); server = sys.argv[2]
assert list(r)[:7] == ["client_id", "current_server", "public_ip", "platform", "app_version",
                       "device_name", "probes"], list(r)
assert r["client_id"] == "probe-e2e" and r["current_server"] == server, r
assert r["public_ip"] == "198.51.100.7" and r["platform"] == "darwin", r
assert r["app_version"] == "1.2.3" and r["device_name"] == "netns-mac", r
ev = [e for e in r["events"] if e["kind"] == "connected"]
assert ev and ev[0]["note"] == server + " attempt 1", r["events"]
PY
echo "$reports" | grep -q '^post ' && fail "a report went by POST while the tunnel was up: $reports"
status=$(inc curl -s --max-time 5 http://127.0.0.1:9191/status || true)
echo "$status" | grep -q "\"probes\":\[{\"server\":\"$SERVER_ADDR\"" || fail "/status without probes: $status"
echo "ok: in-band REPORT frames with the connect event, /status shows the measurements"

# ---- 2. the internet past the server goes away and comes back: one line each way
mark=$(lines "$WORK/client.log")
kill -9 "$INET_PID"; wait "$INET_PID" 2>/dev/null || true; INET_PID=
wait_line "$WORK/client.log" "probe: internet: unreachable past the server (dial tcp 172.31.2.2:8080: connect: connection refused) — the tunnel is up, the way out is not" 20 "$mark"
start_inet
wait_line "$WORK/client.log" "probe: internet: reachable again" 20 "$mark"
n=$(tail -n +"$((mark + 1))" "$WORK/client.log" | grep -c "probe: internet: unreachable" || true)
[ "$n" = 1 ] || fail "the unreachable line was logged $n times"
grep -q "probe: data path:" "$WORK/client.log" && fail "the data-path check failed: $(grep 'probe: data path' "$WORK/client.log" | head -3)"
echo "ok: internet check lines, data path healthy"

# ---- 3. server A stops taking new connections while its tunnel lives on: the prober switches
# to B and the session moves there make-before-break (spare ready, then adopted)
touch "$WORK/server-b.out" "$WORK/server-b.log"
ip netns exec "$NSS" "$SERVER" -key "$KEY" -listen "$SERVER_B" -token tok -tun \
  -tun-dev utun94 -tun-cidr 10.92.0.1/24 -tun-assign "10.92.0.2/24 gw=10.92.0.1" \
  -tun-http 10.92.0.1:7070 >>"$WORK/server-b.out" 2>>"$WORK/server-b.log" &
SERVER_B_PID=$!
wait_line "$WORK/server-b.out" "listening tcp" 10
mark=$(lines "$WORK/client.log")
# New connections to A are dropped (the prober's measurements fail); the live one is untouched.
inc nft add table inet nvprobe
inc nft add chain inet nvprobe out '{ type filter hook output priority 0; }'
inc nft add rule inet nvprobe out ip daddr 172.31.1.1 tcp dport 9443 tcp flags syn drop
wait_line "$WORK/client.log" "probe: switching $SERVER_ADDR → $SERVER_B" 30 "$mark"
wait_line "$WORK/client.log" "tun: server route ${SERVER_B%:*} via 172.31.1.1" 20 "$mark"
wait_line "$WORK/client.log" "migrate: ready $SERVER_B (10.92.0.2/24) — swapping now" 20 "$mark"
wait_line "$WORK/client.log" "tun: seamless migration → 10.92.0.2/24 gw=10.92.0.1 via $SERVER_B" 20 "$mark"
got=$(inc curl -s --max-time 10 http://172.31.2.2:8080/ip || true)
[ "$got" = "198.51.100.7" ] || fail "no answer from the internet host after the migration: '$got'"
tail -n +"$((mark + 1))" "$WORK/client.log" | grep -q "tun: connected —" &&
  fail "the migration dialled and set up a connection of its own instead of adopting the spare"
echo "ok: switch to B adopted the prepared spare; traffic flows through B"

kill -TERM "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
[ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
echo "PASS"
