#!/usr/bin/env bash
# DNS in TUN mode end to end: nv-client -mode tun resolves a name that only the DNS server
# behind the tunnel knows, through its local forwarder, and fetches a page by that name; SIGTERM
# gives the namespace its resolver back; after SIGKILL the next start restores it, even one that
# then stops at a missing option.
#
#   client ns                         server ns
#   upc0 172.31.1.2/24 ------------- ups0 172.31.1.1/24
#   default via 172.31.1.1            utun92 10.91.0.1/24 (tunnel end): dnsmasq, web server
#   utun93 10.91.0.2/24
#   /etc/netns/<client>/resolv.conf: a server that never answers (192.0.2.1)
#
# Usage: tun_dns_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU   (root; exit 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3
. "$(dirname "$0")/../lib/harness.sh"
nv_need_root "the TUN DNS test"
nv_need_tools ip curl getent dnsmasq python3

ID=$$
NSC=nvd-c-$ID NSS=nvd-s-$ID
WORK=$(mktemp -d /tmp/nv-dns-e2e.XXXXXX)
KEY=$(printf '%064x' 9)
SERVER_ADDR=172.31.1.1:9444
ORIG=$'# the namespace\'s own\nnameserver 192.0.2.1\noptions timeout:1 attempts:1'
PIDS=()
SERVER_PID= CLIENT_PID=
HOST_RESOLV=$(cat /etc/resolv.conf)

cleanup() {
  local rc=$?
  nv_kill "${PIDS[@]}" $SERVER_PID $CLIENT_PID
  nv_del_netns "$NSC" "$NSS"
  rm -rf "/etc/netns/$NSC"
  if [ "$(cat /etc/resolv.conf)" != "$HOST_RESOLV" ]; then
    echo "FAIL: the host's /etc/resolv.conf changed"; rc=1
  fi
  nv_end $rc "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inc() { ip netns exec "$NSC" "$@"; }
resolv() { cat "/etc/netns/$NSC/resolv.conf"; }

nv_add_netns "$NSC" "$NSS"
mkdir -p "/etc/netns/$NSC"; printf '%s\n' "$ORIG" >"/etc/netns/$NSC/resolv.conf"
nv_link "$NSC" upc0 172.31.1.2/24 "$NSS" ups0 172.31.1.1/24
ip -n "$NSC" route add default via 172.31.1.1

touch "$WORK/server.out" "$WORK/server.log" "$WORK/client.log"
ip netns exec "$NSS" "$SERVER" -key "$KEY" -listen "$SERVER_ADDR" -token tok -tun \
  -tun-dev utun92 -tun-cidr 10.91.0.1/24 -tun-assign "10.91.0.2/24 gw=10.91.0.1 dns=10.91.0.1" \
  >>"$WORK/server.out" 2>>"$WORK/server.log" &
SERVER_PID=$!
wait_line "$WORK/server.out" "listening tcp" 10
ip netns exec "$NSS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --bind-dynamic --listen-address=10.91.0.1 --port=53 --user=root --pid-file= \
  --address=/secret.test/10.91.0.1 2>"$WORK/dnsmasq.log" &
PIDS+=($!)
mkdir -p "$WORK/www"; echo "behind the tunnel" >"$WORK/www/hello.txt"
(cd "$WORK/www" && exec ip netns exec "$NSS" python3 -m http.server 8082 --bind 0.0.0.0 \
  >"$WORK/http.log" 2>&1) &
PIDS+=($!)

start_client() {
  "$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
    ip netns exec "$NSC" "$CLIENT" -mode tun -server "$SERVER_ADDR" -key "$KEY" -token tok \
    -tun-dev utun93 >>"$WORK/client.log" 2>&1 &
  CLIENT_PID=$!
}
kill_client() {
  kill -9 "$CLIENT_PID"; wait "$CLIENT_PID" 2>/dev/null || true; CLIENT_PID=
  resolv | grep -qx "nameserver 127.0.0.1" || fail "SIGKILL should leave the takeover in place"
}

inc getent ahostsv4 secret.test >/dev/null && fail "secret.test resolves without the tunnel"

# ---- 1. the name behind the tunnel resolves through the local forwarder
start_client
wait_line "$WORK/client.log" "tun: DNS local proxy 127.0.0.1:53 → 10.91.0.1" 20
wait_line "$WORK/client.log" "tun: DNS set to 127.0.0.1 on: Ethernet" 10
resolv | grep -qx "nameserver 127.0.0.1" || fail "resolv.conf not pointed at the forwarder: $(resolv)"
got=$(inc getent ahostsv4 secret.test | awk 'NR==1{print $1}')
[ "$got" = 10.91.0.1 ] || fail "secret.test resolved to '$got'"
page=$(inc curl -s --max-time 10 http://secret.test:8082/hello.txt)
[ "$page" = "behind the tunnel" ] || fail "curl by name through the tunnel: '$page'"
echo "ok: secret.test -> $got through the forwarder, curl by name through the tunnel"

# ---- 2. SIGTERM gives the namespace its resolver back
kill -TERM "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
[ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
[ "$(resolv)" = "$ORIG" ] || fail "resolv.conf after SIGTERM: $(resolv)"
echo "ok: SIGTERM restored resolv.conf"

# ---- 3. SIGKILL, then a start that stops at a missing option still restores DNS
mark=$(lines "$WORK/client.log")
start_client
wait_line "$WORK/client.log" "tun: DNS set to 127.0.0.1 on: Ethernet" 20 "$mark"
kill_client
rc=0
out=$("$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
  ip netns exec "$NSC" "$CLIENT" -mode tun 2>&1) || rc=$?
[ $rc = 1 ] && grep -q -- "-server or -servers is required" <<<"$out" ||
  fail "a start without -server: $rc $out"
[ "$(resolv)" = "$ORIG" ] || fail "resolv.conf after a start that stopped at an option: $(resolv)"
echo "ok: SIGKILL, then a start without -server restored resolv.conf"

# ---- 4. SIGKILL, then the next start recovers
mark=$(lines "$WORK/client.log")
start_client
wait_line "$WORK/client.log" "tun: DNS set to 127.0.0.1 on: Ethernet" 20 "$mark"
kill_client
mark=$(lines "$WORK/client.log")
start_client
wait_line "$WORK/client.log" "tun: restoring DNS from previous crashed session (1 services)" 20 "$mark"
wait_line "$WORK/client.log" "tun: stale DNS restored" 5 "$mark"
wait_line "$WORK/client.log" "tun: cleaning stale routes from previous session (server=[172.31.1.1])" 5 "$mark"
wait_line "$WORK/client.log" "tun: DNS set to 127.0.0.1 on: Ethernet" 20 "$mark"
[ "$(inc getent ahostsv4 secret.test | awk 'NR==1{print $1}')" = 10.91.0.1 ] ||
  fail "secret.test after recovery"
kill -TERM "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
[ $rc = 0 ] || fail "client exit status $rc after SIGTERM (after recovery)"
[ "$(resolv)" = "$ORIG" ] || fail "resolv.conf after the recovered run: $(resolv)"
echo "ok: SIGKILL, recovery on the next start, SIGTERM restored resolv.conf"
echo "PASS"
