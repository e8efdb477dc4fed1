#!/usr/bin/env bash
# Traffic accounting, domain bypass and the reachability check in TUN mode, end to end.
#
#   client ns                   server ns                             internet ns
#   upc0 172.30.11.2/24 ------- ups0 172.30.11.1/24
#   default via 172.30.11.1     utun94 10.93.0.1/24 (tunnel end)
#   utun95 10.93.0.2/24         lo 172.30.13.3 (direct.test, http)
#                                  172.30.13.4 (reach-direct.test, https; not from the tunnel)
#                               upi0 172.30.12.1/24 ----------------- inet0 172.30.12.2/24
#                                                                     dnsmasq, site-a.test (https)
#                                                                     .3 site-b.test (QUIC)
#                                                                     .4 tunnel.test (http)
#
# The server forwards only what comes out of its tunnel, so the internet ns and its resolver are
# reachable from the client only through the tunnel; the loopback addresses are the server host's
# own (on its loopback) and answer on the uplink as well.
#
# Usage: usage_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU   (root; exit 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib/harness.sh"
nv_need_root "the usage and bypass end-to-end test"
nv_need_tools ip nft curl dnsmasq python3 openssl gtlsclient gtlsserver lsof

ID=$$
NSC=nvu-c-$ID NSS=nvu-s-$ID NSI=nvu-i-$ID
WORK=$(mktemp -d /tmp/nv-usage-e2e.XXXXXX)
KEY=$(printf '%064x' 11)
SERVER_ADDR=172.30.11.1:9445
API=127.0.0.1:9195
PIDS=()
SERVER_PID= CLIENT_PID=

cleanup() {
  local rc=$?
  nv_kill "${PIDS[@]}" $SERVER_PID $CLIENT_PID
  nv_del_netns "$NSC" "$NSS" "$NSI"
  rm -rf "/etc/netns/$NSC"
  if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
    echo "---- client log"; cat "$WORK/client.log" 2>/dev/null || true
    echo "---- server log"; tail -50 "$WORK/server.log" 2>/dev/null || true
  fi
  rm -rf "$WORK"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inc() { ip netns exec "$NSC" "$@"; }
ins() { ip netns exec "$NSS" "$@"; }
ini() { ip netns exec "$NSI" "$@"; }
bg() { "$@" >>"$WORK/bg.log" 2>&1 & PIDS+=($!); }
# A failed check is reported and the run goes on, so one run shows every part that fails.
FAILED=()
check() { echo "FAIL: $1"; FAILED+=("$1"); }

# ---- topology
nv_add_netns "$NSC" "$NSS" "$NSI"
mkdir -p "/etc/netns/$NSC"
printf 'nameserver 192.0.2.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$NSC/resolv.conf"
nv_link "$NSC" upc0 172.30.11.2/24 "$NSS" ups0 172.30.11.1/24
nv_link "$NSS" upi0 172.30.12.1/24 "$NSI" inet0 172.30.12.2/24
ip -n "$NSI" addr add 172.30.12.3/24 dev inet0
ip -n "$NSI" addr add 172.30.12.4/24 dev inet0
ip -n "$NSS" addr add 172.30.13.3/32 dev lo
ip -n "$NSS" addr add 172.30.13.4/32 dev lo
ip -n "$NSC" route add default via 172.30.11.1
inc sysctl -qw net.ipv6.conf.upc0.disable_ipv6=1
ip -n "$NSI" route add 10.93.0.0/24 via 172.30.12.1
ins sysctl -qw net.ipv4.ip_forward=1
ins nft -f - <<'EOF'
table inet nvtest {
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "ups0" drop
  }
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "utun94" ip daddr 172.30.13.4 drop
  }
}
EOF

# ---- sites
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test -keyout "$WORK/key.pem" \
  -out "$WORK/cert.pem" 2>/dev/null
mkdir -p "$WORK/www" "$WORK/quic" "$WORK/dl"
echo "direct site" >"$WORK/www/index.html"
head -c $((2 << 20)) /dev/urandom >"$WORK/www/big"
head -c $((300 << 10)) /dev/urandom >"$WORK/quic/blob"
bg ini dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --bind-dynamic \
  --listen-address=172.30.12.2 --port=53 --user=root --pid-file= \
  --address=/direct.test/172.30.13.3 --address=/tunnel.test/172.30.12.4 \
  --address=/site-a.test/172.30.12.2 --address=/site-b.test/172.30.12.3 \
  --address=/reach-vpn.test/172.30.12.2 --address=/reach-direct.test/172.30.13.4
bg ini python3 "$HERE/https_site.py" 172.30.12.2 443 "$WORK/cert.pem" "$WORK/key.pem" "$WORK/www"
bg ins python3 "$HERE/https_site.py" 172.30.13.4 443 "$WORK/cert.pem" "$WORK/key.pem" "$WORK/www"
bg ins python3 -m http.server 80 --bind 172.30.13.3 --directory "$WORK/www"
bg ini python3 -m http.server 80 --bind 172.30.12.4 --directory "$WORK/www"
bg ini gtlsserver -q -d "$WORK/quic" 172.30.12.3 443 "$WORK/key.pem" "$WORK/cert.pem"

touch "$WORK/server.out" "$WORK/server.log" "$WORK/client.log"
ins "$SERVER" -key "$KEY" -listen "$SERVER_ADDR" -token tok -tun -tun-dev utun94 \
  -tun-cidr 10.93.0.1/24 -tun-assign "10.93.0.2/24 gw=10.93.0.1 dns=172.30.12.2" \
  >>"$WORK/server.out" 2>>"$WORK/server.log" &
SERVER_PID=$!
wait_line "$WORK/server.out" "listening tcp" 10

start_client() {
  NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
    ip netns exec "$NSC" "$CLIENT" -mode tun -server "$SERVER_ADDR" -key "$KEY" -token tok \
    -tun-dev utun95 -status-addr "$API" -bypass-domains direct.test "$@" \
    >>"$WORK/client.log" 2>&1 &
  CLIENT_PID=$!
}
stop_client() {
  kill -TERM "$CLIENT_PID"; local rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
}
api() { inc curl -s --max-time 60 "http://$API$1"; }
host_route() { inc ip -4 route show 172.30.13.3/32; }

# ---- 1. bypass: direct.test leaves on the uplink, tunnel.test goes through the tunnel
start_client
wait_line "$WORK/client.log" "tun: connected — 10.93.0.2/24" 20
wait_line "$WORK/client.log" "bypass: watching 1 domain(s) for direct routing: direct.test" 5
# Counted where packets leave the client: what goes out on the uplink link and what into the
# tunnel, per destination.
inc nft -f - <<'EOF'
table inet nvusage {
  chain out {
    type filter hook output priority 0; policy accept;
    oifname "upc0" ip daddr 172.30.13.3 tcp dport 80 counter
    oifname "upc0" ip daddr 172.30.12.4 counter
    oifname "utun95" ip daddr 172.30.12.4 counter
  }
}
EOF
page=$(inc curl -s --max-time 10 http://direct.test/)
[ "$page" = "direct site" ] || fail "curl http://direct.test/: '$page'"
page=$(inc curl -s --max-time 10 http://tunnel.test/)
[ "$page" = "direct site" ] || fail "curl http://tunnel.test/: '$page'"
read -r direct leaked tunnelled < <(inc nft list chain inet nvusage out |
  sed -n 's/.*counter packets \([0-9]*\).*/\1/p' | xargs)
[ "$direct" -gt 0 ] || check "no packet to direct.test on the uplink; routes: $(inc ip route)"
[ "$leaked" = 0 ] || check "$leaked packets to tunnel.test left on the uplink"
[ "$tunnelled" -gt 0 ] || check "no packet to tunnel.test went into the tunnel"
host_route | grep -q "via 172.30.11.1 dev upc0" || check "no host route for direct.test: $(inc ip route)"
inc ip route get 172.30.12.4 | grep -q "dev utun95" || check "tunnel.test is not routed into the tunnel"
grep -qF "bypass: 172.30.13.3 routed direct (bypassing tunnel)" "$WORK/client.log" ||
  check "no bypass route line"
echo "ok: direct.test went out on the uplink ($direct packets), tunnel.test into the tunnel ($tunnelled)"

# ---- 2. /usage: a TLS site, a QUIC site and the process that asked
inc curl -sk --max-time 60 --limit-rate 300K -o "$WORK/dl/a" https://site-a.test/big &
CURL=$!; PIDS+=($CURL)
inc gtlsclient -q --exit-on-all-streams-close --download="$WORK/dl" site-b.test 443 \
  https://site-b.test/blob >"$WORK/quic.log" 2>&1 || fail "QUIC fetch: $(tail -5 "$WORK/quic.log")"
[ "$(stat -c %s "$WORK/dl/blob")" = $((300 << 10)) ] || fail "QUIC download incomplete"
sleep 1  # curl is mid-transfer: its socket is there for lsof to find
usage=$(api /usage)
wait "$CURL" || fail "curl https://site-a.test/big"
[ "$(stat -c %s "$WORK/dl/a")" = $((2 << 20)) ] || fail "TLS download incomplete"
final=$(api /usage)
python3 - "$usage" "$final" <<'EOF' || check "/usage: $usage ---- $final"
import json, sys
mid, doc = json.loads(sys.argv[1]), json.loads(sys.argv[2])
sites = {s["host"]: s for s in doc["sites"]}
a, b = sites["site-a.test"], sites["site-b.test"]
# Whole IP packets are counted: the payload plus headers, handshakes and acknowledgements.
assert 2 << 20 <= a["bytesIn"] <= (2 << 20) * 1.15 + 20000, a
assert 300 << 10 <= b["bytesIn"] <= (300 << 10) * 1.2 + 20000, b
assert 0 < a["bytesOut"] < a["bytesIn"] and 0 < b["bytesOut"] < b["bytesIn"], (a, b)
procs = {p["name"]: p for p in mid["procs"]}
assert "curl" in procs and procs["curl"]["bytesIn"] > 0, mid["procs"]
flows = [f for f in doc["flows"] if f["remoteIP"] == "172.30.12.3"]
assert flows and flows[0]["proto"] == 17 and flows[0]["remotePort"] == 443, flows
print(f"usage: site-a.test in {a['bytesIn']} out {a['bytesOut']}; site-b.test in {b['bytesIn']} "
      f"out {b['bytesOut']}; curl in {procs['curl']['bytesIn']}")
EOF
echo "ok: /usage names site-a.test (TLS) and site-b.test (QUIC) with their bytes, and curl"

# ---- 3. /reach: one site only past the tunnel, one only through it
reach=$(api "/reach?hosts=reach-direct.test,%20reach-vpn.test")
python3 - "$reach" <<'EOF' || check "/reach: $reach"
import json, sys
r = json.loads(sys.argv[1])["results"]
assert [x["host"] for x in r] == ["reach-direct.test", "reach-vpn.test"], r
assert r[0]["verdict"] == "direct" and r[0]["direct"]["status"] == 200, r[0]
assert r[1]["verdict"] == "vpn" and r[1]["tunnel"]["status"] == 200, r[1]
EOF
echo "ok: /reach gives direct and vpn"

# ---- 4. SIGTERM removes the learned host route
stop_client
[ -z "$(host_route)" ] || check "the bypass route outlived the client: $(host_route)"
echo "ok: SIGTERM removed the bypass route"

# ---- 5. with the kill switch the bypassed site still answers; everything else stays blocked
mark=$(lines "$WORK/client.log")
start_client -kill-switch
wait_line "$WORK/client.log" "tun: kill switch enabled" 20 "$mark"
wait_line "$WORK/client.log" "tun: connected — " 20 "$mark"
page=$(inc curl -s --max-time 10 http://direct.test/)
[ "$page" = "direct site" ] || check "direct.test with the kill switch on: '$page'"
host_route | grep -q "dev upc0" || check "no host route for direct.test with the kill switch"
[ "$(api /reach)" = '{"error":"kill switch is on"}' ] || check "/reach with the kill switch"
stop_client
echo "ok: with the kill switch on, direct.test still answers on the uplink"
[ ${#FAILED[@]} = 0 ] || fail "${#FAILED[@]} check(s) failed: ${FAILED[*]}"
echo "PASS"
