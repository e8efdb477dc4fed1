#!/usr/bin/env bash
# Mesh peers end to end: two TUN clients on one LAN, each signed in to the same network on a
# test server that relays between them, with a fake coordination server beside it.
#
#   client A ns               server ns                      client B ns
#   lana 192.168.77.2 ---- lan0 (bridge) 192.168.77.1 ---- lanb 192.168.77.3
#   utun61 10.91.0.2          nv-testserver -tun-pool         utun62 10.91.0.3
#                             nv-fakecoord (HTTP, HTTPS for /join, UDP echo)
#
# Checks: the direct path (UDP between A and B on the LAN, /peers "via":"direct"), the fall-back
# through the server when nftables drops the direct path, the way back once it is restored,
# rekeys every few seconds without losing the traffic, a member listing 3000 silent candidates
# (the packet path and the coordinator polls go on), managed routes published by the
# coordinator (and a refused set), a second network brought up as an extra overlay, and the
# kill switch letting through the peers' proven UDP endpoints and no other host a member lists.
#
# Usage: mesh_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU FAKECOORD   (root; exit 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3 FAKECOORD=$4
. "$(dirname "$0")/../lib/harness.sh"
nv_need_root "the mesh end-to-end test"
nv_need_tools ip nft ping curl tcpdump python3 unshare

ID=$$
NSA=nvm-a-$ID NSB=nvm-b-$ID NSS=nvm-s-$ID
WORK=$(mktemp -d /var/tmp/nv-mesh-e2e.XXXXXX)
KEY=$(printf '%064x' 9)
SERVER_ADDR=192.168.77.1:9443
EXTRA=${NV_MESH_EXTRA--extra-networks extra2}
PIDS=()
A_PID= B_PID=

cleanup() {
  local rc=$?
  nv_kill "${PIDS[@]}" $A_PID $B_PID
  # Whatever still runs inside the namespaces (a capture's child, a client's helper) goes too:
  # a leftover would hold the shared lock that the test runs under.
  local ns
  for ns in "$NSA" "$NSB" "$NSS"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
  done
  nv_del_netns "$NSA" "$NSB" "$NSS"
  if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
    for f in a.log b.log c.log join.out server.log coord.log; do
      echo "---- $f"; tail -n 80 "$WORK/$f" 2>/dev/null || true
    done
  fi
  rm -rf "$WORK"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ina() { ip netns exec "$NSA" "$@"; }
inb() { ip netns exec "$NSB" "$@"; }
ins() { ip netns exec "$NSS" "$@"; }

# ---- topology: one LAN, a bridge in the server namespace
nv_add_netns "$NSA" "$NSB" "$NSS"
ip -n "$NSS" link add lan0 type bridge
ip -n "$NSS" addr add 192.168.77.1/24 dev lan0
ip -n "$NSS" link set lan0 up
for side in a b; do
  ns=$NSA addr=192.168.77.2
  [ $side = b ] && ns=$NSB addr=192.168.77.3
  ip link add "lan$side" netns "$ns" type veth peer name "sl$side" netns "$NSS"
  ip -n "$NSS" link set "sl$side" master lan0 up
  ip -n "$ns" addr add "$addr/24" dev "lan$side"
  ip -n "$ns" link set "lan$side" up
  ip -n "$ns" route add default via 192.168.77.1
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
done

# ---- server side
# The device that joins in step 8 signs in with its device key pair, which the service would have
# enrolled at the join: the key is made here and the server knows it from the start.
mkdir -p "$WORK/joined"
JOIN_PUB=$(python3 - "$WORK/joined/device.key" <<'PY'
import os, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization as s
k = Ed25519PrivateKey.generate()
seed = k.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption())
pub = k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
os.write(fd, ((seed + pub).hex() + "\n").encode())
os.close(fd)
print(pub.hex())
PY
)
ip netns exec "$NSS" "$SERVER" -key "$KEY" -listen "$SERVER_ADDR" -tun -tun-pool "mesh1=10.91.0.0/24,extra2=10.92.0.0/24" \
  -tun-control "$WORK/ctl" -keypair "$JOIN_PUB" >"$WORK/server.out" 2>"$WORK/server.log" &
PIDS+=($!)
wait_line "$WORK/server.out" "listening tcp" 10
JOIN_ANSWER='{"key":"'$KEY'","transport":"tcp","tls":false,"networkId":"mesh1","kind":"mesh",
  "name":"Office","coordURL":"{coord}","servers":["'$SERVER_ADDR'"]}'
# Invites are redeemed over HTTPS only (the client upgrades a plain address that is not
# loopback), so the coordinator also answers on a TLS port with a certificate of a test CA.
mkdir "$WORK/pki"
python3 - "$(dirname "$FAKECOORD")/../nv-fakeservice" "$WORK/pki" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from fakeservice import certs
certs.generate(sys.argv[2], ["192.168.77.1"])
PY
ip netns exec "$NSS" python3 "$FAKECOORD" --listen 192.168.77.1:0 --port-file "$WORK/coord.port" \
  --join-token invite-1 --join-answer "$JOIN_ANSWER" \
  --tls-cert "$WORK/pki/server.pem" --tls-key "$WORK/pki/server.key" \
  >"$WORK/coord.out" 2>"$WORK/coord.log" &
PIDS+=($!)
wait_line "$WORK/coord.out" "listening http " 10
COORD=http://192.168.77.1:$(cat "$WORK/coord.port")

ctl() {
  python3 - "$WORK/ctl" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode() + b"\n")
print(s.recv(65536).decode().strip())
PY
}
publish() {  # NETWORK ROUTES-JSON
  ins curl -s -X POST -d "{\"network\":\"$1\",\"routes\":$2}" "$COORD/control/routes" >/dev/null
}

cat >"$WORK/client.toml" <<'TOML'
[mesh]
stun_servers = []
rekey_interval_sec = 4
TOML

start_client() {  # NAME NS DEV TOKEN EXTRA-ARGS...   (a restart of NAME keeps its /tmp)
  local name=$1 ns=$2 dev=$3 tok=$4
  shift 4
  ip netns exec "$ns" "$NV_PRIVATE_TMP" "$WORK/priv-$name" \
    env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu-$name" \
    "$CLIENT" -config "$WORK/client.toml" -mode tun -server "$SERVER_ADDR" -key "$KEY" \
    -token "$tok" -network-id mesh1 -coord-url "$COORD" -tun-dev "$dev" \
    -peer-key "$WORK/$name.key" -status-addr 127.0.0.1:9190 "$@" >>"$WORK/$name.log" 2>&1 &
}
touch "$WORK/a.log" "$WORK/b.log"
start_client a "$NSA" utun61 tokA -allow-managed-routes $EXTRA
A_PID=$!
wait_line "$WORK/a.log" "tun: connected — 10.91.0.2/24 gw=10.91.0.1 via $SERVER_ADDR" 30
start_client b "$NSB" utun62 tokB $EXTRA
B_PID=$!
wait_line "$WORK/b.log" "tun: connected — 10.91.0.3/24 gw=10.91.0.1 via $SERVER_ADDR" 30
grep -qF "peer: $COORD is plain http" "$WORK/a.log" || fail "no plain-http warning"
[ "$(stat -c %a "$WORK/a.key")" = 600 ] || fail "peer key file mode"

peers() { ina curl -s --max-time 5 http://127.0.0.1:9190/peers || true; }

# ---- 1. the direct path
wait_line "$WORK/a.log" "peer: direct path to 10.91.0.3 via 192.168.77.3:" 60
wait_line "$WORK/b.log" "peer: direct path to 10.91.0.2 via 192.168.77.2:" 60
# Ten datagrams between the two on the LAN, then tcpdump ends by itself.
ip netns exec "$NSA" timeout 20 tcpdump -l -n -c 10 -i lana 'udp and host 192.168.77.3' \
  >"$WORK/direct.txt" 2>"$WORK/td.log" &
TD=$!; PIDS+=($TD)
wait_line "$WORK/td.log" "listening on" 10
ina ping -c 5 -i 0.2 -W 2 10.91.0.3 >/dev/null || fail "ping over the direct path"
wait $TD 2>/dev/null || true
n=$(grep -cE '192\.168\.77\.[23]\.[0-9]+ > 192\.168\.77\.[23]\.[0-9]+: UDP' "$WORK/direct.txt" || true)
[ "$n" = 10 ] || fail "only $n UDP datagrams between A and B on the LAN: $(cat "$WORK/direct.txt")"
p=$(peers)
echo "$p" | grep -q '"peerIP":"10.91.0.3","via":"direct","endpoint":"192.168.77.3:' \
  || fail "/peers does not show the direct path: $p"
echo "ok: direct path ($n datagrams on the LAN; $p)"

# ---- 2. drop the direct path: the traffic goes through the server
ina nft -f - <<'NFT'
table inet meshdrop {
  chain out { type filter hook output priority 0; ip daddr 192.168.77.3 meta l4proto udp drop; }
  chain in { type filter hook input priority 0; ip saddr 192.168.77.3 meta l4proto udp drop; }
}
NFT
mark=$(lines "$WORK/a.log")
wait_line "$WORK/a.log" "peer: direct path to 10.91.0.3 lost — via the server until it is back" 75 "$mark"
ina ping -c 3 -W 2 10.91.0.3 >/dev/null || fail "ping through the server"
p=$(peers)
echo "$p" | grep -q '"peerIP":"10.91.0.3","via":"server"' || fail "/peers does not say server: $p"
echo "ok: via the server ($p)"

# ---- 3. restore it: direct again
ina nft delete table inet meshdrop
mark=$(lines "$WORK/a.log")
wait_line "$WORK/a.log" "peer: direct path to 10.91.0.3 via 192.168.77.3:" 45 "$mark"
p=$(peers)
echo "$p" | grep -q '"via":"direct"' || fail "/peers not direct after the restore: $p"
echo "ok: direct again"

# ---- 4. rekeys every 4 s keep the traffic flowing
ip netns exec "$NSA" timeout 18 tcpdump -l -n -i lana 'udp and host 192.168.77.3' \
  >"$WORK/rekey.txt" 2>"$WORK/td2.log" &
TD=$!; PIDS+=($TD)
wait_line "$WORK/td2.log" "listening on" 10
got=$(ina ping -c 30 -i 0.5 -W 2 10.91.0.3 | sed -n 's/.* \([0-9]*\) received.*/\1/p')
wait $TD 2>/dev/null || true
# A rekey message is a 'D' datagram of 1 + 8 + 28 + 34 bytes.
rekeys=$(grep -c 'UDP, length 71$' "$WORK/rekey.txt" || true)
[ "${got:-0}" -ge 29 ] || fail "only $got of 30 pings answered across rekeys"
[ "$rekeys" -ge 4 ] || fail "only $rekeys rekey messages in 15 s"
p=$(peers)
echo "$p" | grep -q '"via":"direct"' || fail "not direct after rekeys: $p"
echo "ok: $got/30 pings across $rekeys rekey messages"

# ---- 5. a member listing 3000 LAN endpoints that never answer (100 addresses on A's link that
# nobody answers ARP for, 30 ports each: probes to them wait in the kernel, against the peer
# socket's send buffer, until the address is given up): probing them must not stall the packet
# path, the manager loop or the coordinator polls, and the client is back to normal once the
# record is gone.
members() {  # JSON list of fixed member records, replacing the earlier ones
  ins curl -s -X POST --data-binary "{\"network\":\"mesh1\",\"replace\":true,\"members\":$1}" \
    "$COORD/control/members" >/dev/null
}
member() {  # ID OVERLAY-IP CANDIDATES-JSON: one record with a fresh key
  printf '{"id":"%s","networkId":"mesh1","assignedIp":"%s","peerPubKey":"%s","candidates":%s}' \
    "$1" "$2" "$(python3 -c 'import os; print(os.urandom(32).hex())')" "$3"
}
ina ip route add 192.168.64.0/24 dev lana
silent=$(python3 -c 'import json; print(json.dumps(["192.168.64.%d:%d" % (1 + i % 100, 41000 + i // 100) for i in range(3000)]))')
mark=$(lines "$WORK/a.log")
members "[$(member dev-silent 10.91.0.50 "$silent")]"
wait_line "$WORK/a.log" "peer: 10.91.0.50 in the network — probing" 45 "$mark"
# A stalled sender shows as late answers, not lost ones: the slowest answer counts too (a LAN
# ping answers in milliseconds; a send waiting for a probe backlog takes seconds).
out=$(ina ping -c 20 -i 0.5 -W 2 10.91.0.3 || true)
got=$(echo "$out" | sed -n 's/.* \([0-9]*\) received.*/\1/p')
slowest=$(echo "$out" | sed -n 's|^rtt .* = [^/]*/[^/]*/\([0-9]*\)\..*|\1|p')
[ "${got:-0}" -ge 19 ] || fail "only ${got:-0} of 20 pings answered while 3000 silent candidates are probed"
[ "${slowest:-99999}" -lt 1000 ] || fail "pings stalled while 3000 silent candidates are probed: $out"
p=$(peers)
echo "$p" | grep -q '"peerIP":"10.91.0.3","via":"direct"' || fail "not direct beside the silent member: $p"
grep -q "peer: 10.91.0.50 in the network — probing 16 candidate(s)" "$WORK/a.log" \
  || fail "the silent member is probed at more than 16 candidates"
mark=$(lines "$WORK/a.log")
members '[]'
# The next member poll (every 30 s) takes it away: polling went on all along.
wait_line "$WORK/a.log" "peer: 10.91.0.50 left the network" 45 "$mark"
got=$(ina ping -c 10 -i 0.2 -W 2 10.91.0.3 | sed -n 's/.* \([0-9]*\) received.*/\1/p')
[ "${got:-0}" -ge 9 ] || fail "only ${got:-0} of 10 pings answered after the silent member left"
p=$(peers)
echo "$p" | grep -q '"peerIP":"10.91.0.3","via":"direct"' || fail "not direct after the silent member left: $p"
ina ip route del 192.168.64.0/24 dev lana
echo "ok: 3000 silent candidates probed at 16, pings and polls went on; back to normal after"

# ---- 6. managed routes (A only runs with -allow-managed-routes)
publish mesh1 '[{"dest":"10.123.0.0/16","via":"","metric":5}]'
wait_line "$WORK/a.log" "managed-routes: applied 1 routes" 40
ina ip route show 10.123.0.0/16 | grep -q 'dev utun61' || fail "managed route not in A's table"
mark=$(lines "$WORK/a.log")
publish mesh1 '[{"dest":"10.124.0.0/16","via":""},{"dest":"-interface","via":""}]'
wait_line "$WORK/a.log" "managed-routes: apply: routes apply -interface: " 40 "$mark"
[ -z "$(ina ip route show 10.124.0.0/16)" ] || fail "a refused set ran its first route"
ina ip route show 10.123.0.0/16 | grep -q 'dev utun61' || fail "a refused set removed the active one"
echo "ok: managed routes applied; a bad set refused whole"

if [ -n "$EXTRA" ]; then
# ---- 7. the extra network: its own device, overlay routes only, reconnects after a drop
wait_line "$WORK/a.log" "extra extra2: connected — 10.92.0.2/24 (overlay only)" 30
wait_line "$WORK/b.log" "extra extra2: connected — 10.92.0.3/24 (overlay only)" 30
ina ip -4 addr show utun62 | grep -q 10.92.0.2 || fail "A's extra device has no overlay address"
ina ip route show 10.92.0.0/24 | grep -q 'dev utun62' || fail "no overlay route on A's extra device"
ina ip route | grep -E '^(default|0\.0\.0\.0/1|128\.0\.0\.0/1) .*utun62' && fail "the extra device got a default route"
ina ping -c 2 -W 2 10.92.0.3 >/dev/null || fail "ping over the extra network"
mark=$(lines "$WORK/a.log")
ctl "pool-drop extra2" >/dev/null
wait_line "$WORK/a.log" "extra extra2: tunnel lost, reconnecting…" 20 "$mark"
wait_line "$WORK/a.log" "extra extra2: connected — 10.92.0.2/24 (overlay only)" 30 "$mark"
ina ping -c 2 -W 2 10.92.0.3 >/dev/null || fail "ping over the extra network after reconnecting"
mark=$(lines "$WORK/a.log")
ctl "pool-assign extra2 10.92.0.2/24 gw=10.92.0.1 net=gone" >/dev/null
ctl "pool-drop extra2" >/dev/null
wait_line "$WORK/a.log" "extra extra2: the server no longer has this network for this account — not keeping it up" 30 "$mark"
echo "ok: extra network up, reconnected, and let go when the server stopped offering it"
fi

# ---- 8. the kill switch lets the peers' direct paths through as the peer socket's UDP flows to
# proven endpoints, and nothing of what a member lists: B restarts with -kill-switch (and a new
# peer key, so A takes it for a new member and probes it at once) while a member lists a web
# server on the LAN as its candidate.
ip -n "$NSS" addr add 192.168.77.9/24 dev lan0
mkdir -p "$WORK/www" && echo lan-only >"$WORK/www/index.html"
ip netns exec "$NSS" python3 -m http.server 8081 --bind 192.168.77.9 --directory "$WORK/www" \
  >"$WORK/www.log" 2>&1 &
PIDS+=($!)
for ((i = 0; i < 100; i++)); do inb curl -s --max-time 1 -o /dev/null http://192.168.77.9:8081/ && break; sleep 0.1; done
inb curl -s --max-time 5 http://192.168.77.9:8081/ | grep -q lan-only || fail "no web server on the LAN"
members "[$(member dev-lister 10.91.0.60 '["192.168.77.9:8081","192.168.77.9:41641"]')]"
kill -TERM "$B_PID"; wait "$B_PID" || true; B_PID=
mark=$(lines "$WORK/b.log")
markA=$(lines "$WORK/a.log")
start_client b "$NSB" utun62 tokB -kill-switch -peer-key "$WORK/b2.key"
B_PID=$!
wait_line "$WORK/b.log" "peer: 10.91.0.60 in the network — probing" 30 "$mark"
wait_line "$WORK/b.log" "peer: direct path to 10.91.0.2 via 192.168.77.2:" 75 "$mark"
inb curl -s --max-time 5 http://192.168.77.9:8081/ >/dev/null && fail "the kill switch let B reach a host a member lists"
rules=$(inb nft list table inet nv_pf)
echo "$rules" | grep -q '192\.168\.77\.9' && fail "a pass rule for a listed, unproven candidate: $rules"
# B's peer port as A sees it, and A's endpoint as B proved it.
portB=$(sed -n "$((markA + 1)),\$ s/.*peer: 10\.91\.0\.3 answers at 192\.168\.77\.3:\([0-9]*\).*/\1/p" "$WORK/a.log" | tail -1)
portA=$(sed -n "$((mark + 1)),\$ s/.*peer: direct path to 10\.91\.0\.2 via 192\.168\.77\.2:\([0-9]*\).*/\1/p" "$WORK/b.log" | tail -1)
flow="ip daddr 192.168.77.2 udp sport $portB udp dport $portA accept"
echo "$rules" | grep -q "$flow" || fail "no pass rule for B's flow to A ($flow): $rules"
echo "$rules" | grep 'daddr 192\.168\.77\.2' | grep -vq "$flow" && fail "more of A passes than the flow: $rules"
ip netns exec "$NSB" timeout 20 tcpdump -l -n -c 4 -i lanb "udp and host 192.168.77.2" \
  >"$WORK/ks.txt" 2>"$WORK/td3.log" &
TD=$!; PIDS+=($TD)
wait_line "$WORK/td3.log" "listening on" 10
inb ping -c 4 -i 0.2 -W 2 10.91.0.2 >/dev/null || fail "ping from B to A under the kill switch"
wait $TD 2>/dev/null || true
[ "$(grep -c ' UDP' "$WORK/ks.txt" || true)" = 4 ] || fail "B's pings to A did not go direct: $(cat "$WORK/ks.txt")"
members '[]'
echo "ok: kill switch passes B's flow to A (:$portB -> :$portA) and not the listed web server"

# ---- 9. SIGTERM: the managed routes leave with the client
kill -TERM "$A_PID"; rc=0; wait "$A_PID" || rc=$?; A_PID=
[ $rc = 0 ] || fail "client A exit status $rc"
[ -z "$(ina ip route show 10.123.0.0/16)" ] || fail "managed route left after exit"
ins curl -s "$COORD/control/log" | python3 -c '
import json, sys
log = json.load(sys.stdin)
regs = [r for r in log if r["path"] == "/coord/register" and r["auth"] == "Bearer tokA"]
assert regs, "no registration from A"
body = json.loads(regs[-1]["body"])
assert list(body) == ["assignedIp", "candidates", "exitNode", "networkId", "peerPubKey"], body
assert body["assignedIp"] == "10.91.0.2" and body["networkId"] == "mesh1", body
assert "192.168.77.2:" in " ".join(body["candidates"]), body
assert regs[-1]["contentType"] == "application/json"
' || fail "registration as the coordinator saw it"
echo "ok: SIGTERM removed the managed routes; registration body as expected"

# ---- 10. join with an invite, then start on the written file alone
: >"$WORK/joined/client.toml"  # join rewrites an existing configuration file
SSL_CERT_FILE=$WORK/pki/ca.pem ina "$CLIENT" \
  -join "norvanetunnel://join?server=https://192.168.77.1:$(cat "$WORK/coord.port.tls")&token=invite-1&name=laptop" \
  -config "$WORK/joined/client.toml" >"$WORK/join.out" 2>&1 || fail "join: $(cat "$WORK/join.out")"
grep -Eq "^coord_url = [\"']$COORD[\"']$" "$WORK/joined/client.toml" || fail "join wrote no coord_url"
touch "$WORK/c.log"
ip netns exec "$NSA" "$CLIENT" -config "$WORK/joined/client.toml" >>"$WORK/c.log" 2>&1 &
A_PID=$!
wait_line "$WORK/c.log" "peer: P2P enabled [coord=$COORD]" 20
wait_line "$WORK/c.log" "SOCKS5" 20
port=$(sed -n 's/.*SOCKS5 .* listening on [^ ]*:\([0-9]*\) .*/\1/p' "$WORK/c.log" | head -1)
ina curl -s --max-time 10 --socks5-hostname "127.0.0.1:${port:-1080}" "$COORD/control/members" \
  | grep -q '"networkId": "mesh1"' || fail "no tunnel through the joined configuration"
registered() {
  ins curl -s "$COORD/control/members" | python3 -c '
import json, sys
sys.exit(0 if any(m["id"].startswith("dev-key-") and m["networkId"] == "mesh1"
                  for m in json.load(sys.stdin)) else 1)'
}
for ((i = 0; i < 100; i++)); do registered && break; sleep 0.1; done
registered || fail "the joined client did not register"
echo "ok: joined, and the written file alone connects and registers"
echo PASS
