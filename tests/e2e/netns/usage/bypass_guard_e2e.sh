#!/usr/bin/env bash
# A hostile zone under a bypassed domain: with -bypass-domains direct.test, the DNS server behind
# the tunnel answers names under direct.test with the addresses the tunnel itself depends on (its
# resolver, the VPN server, the client's tunnel address) and with loopback, unspecified,
# broadcast, multicast, link-local and uplink-LAN addresses. None of them may get a direct route
# or a kill-switch pass; an ordinary address under the domain still does, and every DNS query
# keeps going through the tunnel (an nft counter on the uplink stays at zero).
#
#   client ns                      server ns
#   upc0 172.31.21.2/24 ---------- ups0 172.31.21.1/24
#   default via 172.31.21.1        lo 172.31.22.1 (VPN server), 172.31.23.53 (dnsmasq, the
#   utun97 10.96.0.2/24               tunnel's resolver), 172.31.24.3 (site.direct.test, http)
#                                  utun96 10.96.0.1/24 (tunnel end)
#
# Usage: bypass_guard_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU   (root; exit 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3
. "$(dirname "$0")/../lib/harness.sh"
nv_need_root "the bypass guard end-to-end test"
nv_need_tools ip nft curl getent dnsmasq python3

ID=$$
NSC=nvg-c-$ID NSS=nvg-s-$ID
WORK=$(mktemp -d /tmp/nv-bypass-guard-e2e.XXXXXX)
KEY=$(printf '%064x' 12)
SERVER_ADDR=172.31.22.1:9446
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

inc() { ip netns exec "$NSC" "$@"; }
ins() { ip netns exec "$NSS" "$@"; }

nv_add_netns "$NSC" "$NSS"
mkdir -p "/etc/netns/$NSC"
printf 'nameserver 192.0.2.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$NSC/resolv.conf"
nv_link "$NSC" upc0 172.31.21.2/24 "$NSS" ups0 172.31.21.1/24
ip -n "$NSC" route add default via 172.31.21.1
inc sysctl -qw net.ipv6.conf.upc0.disable_ipv6=1
for a in 172.31.22.1 172.31.23.53 172.31.24.3; do ip -n "$NSS" addr add "$a/32" dev lo; done

# name -> address the hostile zone answers, and why it must stay in the tunnel
HOSTILE=(
  dns.direct.test=172.31.23.53   # the tunnel's own resolver
  vpn.direct.test=172.31.22.1    # the VPN server
  me.direct.test=10.96.0.2       # the client's tunnel address
  lo.direct.test=127.0.0.1
  zero.direct.test=0.0.0.0
  bc.direct.test=255.255.255.255
  mc.direct.test=224.0.0.251
  ll.direct.test=169.254.7.7
  lan.direct.test=172.31.21.9    # on the uplink's own network
)
records=()
for h in "${HOSTILE[@]}"; do records+=("--address=/${h%%=*}/${h#*=}"); done
ins dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --bind-dynamic \
  --listen-address=172.31.23.53 --port=53 --user=root --pid-file= \
  --address=/site.direct.test/172.31.24.3 "${records[@]}" 2>"$WORK/dnsmasq.log" &
PIDS+=($!)
mkdir -p "$WORK/www"; echo "direct site" >"$WORK/www/index.html"
ins python3 -m http.server 80 --bind 172.31.24.3 --directory "$WORK/www" >"$WORK/http.log" 2>&1 &
PIDS+=($!)

touch "$WORK/server.out" "$WORK/server.log" "$WORK/client.log"
ins "$SERVER" -key "$KEY" -listen "$SERVER_ADDR" -token tok -tun -tun-dev utun96 \
  -tun-cidr 10.96.0.1/24 -tun-assign "10.96.0.2/24 gw=10.96.0.1 dns=172.31.23.53" \
  >>"$WORK/server.out" 2>>"$WORK/server.log" &
SERVER_PID=$!
wait_line "$WORK/server.out" "listening tcp" 10

start_client() {
  "$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
    ip netns exec "$NSC" "$CLIENT" -mode tun -server "$SERVER_ADDR" -key "$KEY" -token tok \
    -tun-dev utun97 -bypass-domains direct.test "$@" >>"$WORK/client.log" 2>&1 &
  CLIENT_PID=$!
}
stop_client() {
  kill -TERM "$CLIENT_PID"; local rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
}
# DNS that leaves on the uplink in clear instead of through the tunnel, counted from the moment
# the tunnel is up (before it, the start-up's own lookups go there by right).
count_dns_from_now() {
  inc nft delete table inet nvguard 2>/dev/null || true
  inc nft -f - <<'EOF'
table inet nvguard {
  chain out {
    type filter hook output priority 0; policy accept;
    oifname "upc0" udp dport 53 counter
    oifname "upc0" tcp dport 53 counter
  }
}
EOF
}
count_clear_dns() {
  inc nft list chain inet nvguard out | sed -n 's/.*counter packets \([0-9]*\).*/\1/p' |
    awk '{s += $1} END {print s + 0}'
}

# ask_all MARK: every hostile name twice (the refusal is logged once), then the good one, whose
# route line says that every answer before it has been seen.
ask_all() {
  local h
  for h in "${HOSTILE[@]}" "${HOSTILE[@]}"; do inc getent ahostsv4 "${h%%=*}" >/dev/null || true; done
  # (The first answer may come late: the route is made before it is let through.)
  inc getent ahostsv4 site.direct.test >/dev/null || true
  [ "$(count_clear_dns)" = 0 ] ||
    fail "$(count_clear_dns) DNS packets left on the uplink in clear; routes: $(inc ip -4 route)"
  wait_line "$WORK/client.log" \
    "bypass: 172.31.24.3 routed direct (bypassing tunnel) — seen as site.direct.test" 10 "$1"
}

# check_refused MARK: no hostile address has a direct route, each refusal is logged once.
check_refused() {
  local h ip n
  for h in "${HOSTILE[@]}"; do
    ip=${h#*=}
    # The server's host route is the tunnel's own; no other hostile address has one.
    [ "$ip" = 172.31.22.1 ] || [ -z "$(inc ip -4 route show "$ip/32")" ] ||
      fail "${h%%=*} got a direct route: $(inc ip -4 route show "$ip/32")"
    if tail -n +"$(($1 + 1))" "$WORK/client.log" | grep -qF "bypass: $ip routed direct"; then
      fail "${h%%=*} ($ip) was routed direct"
    fi
    n=$(tail -n +"$(($1 + 1))" "$WORK/client.log" | grep -cF "bypass: $ip not routed direct (" || true)
    [ "$n" = 1 ] || fail "refusal of $ip logged $n times"
  done
  inc ip -4 route show 172.31.24.3/32 | grep -q "via 172.31.21.1 dev upc0" ||
    fail "no direct route for site.direct.test: $(inc ip -4 route)"
  inc ip route get 172.31.23.53 | grep -q "dev utun97" || fail "the resolver left the tunnel"
}

# ---- 1. without the kill switch
start_client
wait_line "$WORK/client.log" "tun: connected — 10.96.0.2/24" 60
wait_line "$WORK/client.log" "tun: DNS local proxy 127.0.0.1:53 → 172.31.23.53" 10
count_dns_from_now
ask_all 0
check_refused 0
# After all of that, names still resolve through the tunnel and nothing of it leaves in clear.
[ "$(inc getent ahostsv4 site.direct.test | awk 'NR==1{print $1}')" = 172.31.24.3 ] ||
  fail "site.direct.test no longer resolves"
[ "$(count_clear_dns)" = 0 ] || fail "$(count_clear_dns) DNS packets left on the uplink in clear"
page=$(inc curl -s --max-time 10 http://site.direct.test/)
[ "$page" = "direct site" ] || fail "curl http://site.direct.test/: '$page'"
stop_client
echo "ok: no hostile answer got a direct route; DNS stayed in the tunnel; site.direct.test went direct"

# ---- 2. with the kill switch: the bypass set is its pass list
mark=$(lines "$WORK/client.log")
start_client -kill-switch
wait_line "$WORK/client.log" "tun: kill switch enabled" 60 "$mark"
wait_line "$WORK/client.log" "tun: connected — " 60 "$mark"
count_dns_from_now
ask_all "$mark"
check_refused "$mark"
rules=$(inc nft list ruleset)
for h in "${HOSTILE[@]}"; do
  ip=${h#*=}
  [ "$ip" = 172.31.22.1 ] && continue  # the server passes by right
  if grep -qw -- "${ip//./\\.}" <<<"$rules"; then fail "the kill switch passes ${h%%=*} ($ip)"; fi
done
grep -qw "172\.31\.24\.3" <<<"$rules" || fail "the kill switch does not pass site.direct.test"
[ "$(count_clear_dns)" = 0 ] || fail "$(count_clear_dns) DNS packets left on the uplink in clear"
stop_client
echo "ok: with the kill switch only site.direct.test passes"
echo "PASS"
