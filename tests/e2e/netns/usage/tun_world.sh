# The TUN-mode world the usage and site-check end-to-end tests share: nv-testserver -tun in a
# server namespace, a client namespace whose only way out is the server, and an "internet"
# namespace reachable only through the tunnel.
#
#   client ns                   server ns                             internet ns
#   upc0 172.30.11.2/24 ------- ups0 172.30.11.1/24
#   default via 172.30.11.1     utun94 10.93.0.1/24 (tunnel end)
#   utun95 10.93.0.2/24         lo 172.30.13.3 (direct.test, http)
#                                  172.30.13.4 (reach-direct.test, https; not from the tunnel)
#                               upi0 172.30.12.1/24 ----------------- inet0 172.30.12.2/24
#                                                                     dnsmasq, site-a.test and
#                                                                     reach-vpn.test (https)
#                                                                     .3 site-b.test (QUIC)
#                                                                     .4 tunnel.test (http)
#
# The server forwards only what comes out of its tunnel, so the internet ns and its resolver are
# reachable from the client only through the tunnel; the loopback addresses are the server host's
# own (on its loopback) and answer on the uplink as well.
#
# Source after harness.sh with CLIENT, SERVER and MACEMU set; call world_init PREFIX, then
# world_up. It sets the EXIT trap that kills what was started and removes the namespaces.

# world_init PREFIX: names, the work folder and the clean-up.
world_init() {
  ID=$$
  NSC=$1-c-$ID NSS=$1-s-$ID NSI=$1-i-$ID
  WORK=$(mktemp -d "/tmp/nv-$1-e2e.XXXXXX")
  KEY=$(printf '%064x' 11)
  SERVER_ADDR=172.30.11.1:9445
  API=127.0.0.1:9195
  PIDS=()
  SERVER_PID= CLIENT_PID=
  FAILED=()
  trap world_cleanup EXIT
  trap 'exit 130' INT TERM
}

world_cleanup() {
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

inc() { ip netns exec "$NSC" "$@"; }
ins() { ip netns exec "$NSS" "$@"; }
ini() { ip netns exec "$NSI" "$@"; }
bg() { "$@" >>"$WORK/bg.log" 2>&1 & PIDS+=($!); }
# A failed check is reported and the run goes on, so one run shows every part that fails.
check() { echo "FAIL: $1"; FAILED+=("$1"); }
checks_passed() {
  [ ${#FAILED[@]} = 0 ] || fail "${#FAILED[@]} check(s) failed: ${FAILED[*]}"
  echo "PASS"
}

# world_up: the namespaces, the sites (TLS on 172.30.12.2 and 172.30.13.4, plain HTTP on
# 172.30.13.3 and 172.30.12.4; the QUIC site is the usage test's own) and the server.
world_up() {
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

  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test -keyout "$WORK/key.pem" \
    -out "$WORK/cert.pem" 2>/dev/null
  mkdir -p "$WORK/www"
  echo "direct site" >"$WORK/www/index.html"
  bg ini dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --bind-dynamic \
    --listen-address=172.30.12.2 --port=53 --user=root --pid-file= \
    --address=/direct.test/172.30.13.3 --address=/tunnel.test/172.30.12.4 \
    --address=/site-a.test/172.30.12.2 --address=/site-b.test/172.30.12.3 \
    --address=/reach-vpn.test/172.30.12.2 --address=/reach-direct.test/172.30.13.4
  local site=$HERE/https_site.py
  bg ini python3 "$site" 172.30.12.2 443 "$WORK/cert.pem" "$WORK/key.pem" "$WORK/www"
  bg ins python3 "$site" 172.30.13.4 443 "$WORK/cert.pem" "$WORK/key.pem" "$WORK/www"
  bg ins python3 -m http.server 80 --bind 172.30.13.3 --directory "$WORK/www"
  bg ini python3 -m http.server 80 --bind 172.30.12.4 --directory "$WORK/www"

  touch "$WORK/server.out" "$WORK/server.log" "$WORK/client.log"
  ins "$SERVER" -key "$KEY" -listen "$SERVER_ADDR" -token tok -tun -tun-dev utun94 \
    -tun-cidr 10.93.0.1/24 -tun-assign "10.93.0.2/24 gw=10.93.0.1 dns=172.30.12.2" \
    >>"$WORK/server.out" 2>>"$WORK/server.log" &
  SERVER_PID=$!
  wait_line "$WORK/server.out" "listening tcp" 10
}

# start_client ARG...: nv-client -mode tun in the client ns, its API on $API (bypass list
# direct.test unless the arguments name another), with crash-recovery records of this test's own.
start_client() {
  "$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
    ip netns exec "$NSC" "$CLIENT" -mode tun -server "$SERVER_ADDR" -key "$KEY" -token tok \
    -tun-dev utun95 -status-addr "$API" -bypass-domains "${BYPASS:-direct.test}" "$@" \
    >>"$WORK/client.log" 2>&1 &
  CLIENT_PID=$!
}
stop_client() {
  kill -TERM "$CLIENT_PID"; local rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
}
api() { inc curl -s --max-time 60 "http://$API$1"; }
