#!/usr/bin/env bash
# Traffic accounting, domain bypass and the reachability check in TUN mode, end to end.
# (The namespaces and sites: tun_world.sh.)
#
# Usage: usage_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU   (root; exit 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib/harness.sh"
nv_need_root "the usage and bypass end-to-end test"
nv_need_tools ip nft curl dnsmasq python3 openssl gtlsclient gtlsserver lsof

. "$HERE/tun_world.sh"
world_init nvu
world_up
mkdir -p "$WORK/quic" "$WORK/dl"
head -c $((2 << 20)) /dev/urandom >"$WORK/www/big"
head -c $((300 << 10)) /dev/urandom >"$WORK/quic/blob"
bg ini gtlsserver -q -d "$WORK/quic" 172.30.12.3 443 "$WORK/key.pem" "$WORK/cert.pem"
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
checks_passed
