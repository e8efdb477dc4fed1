#!/usr/bin/env bash
# What a TUN session leaves on the host, by how it ends, and what a later session sends past the
# tunnel. One case of the table per run:
#
#   tun_restore_e2e.sh EXIT KS BYPASS NV_CLIENT NV_TESTSERVER NV_MACEMU
#     EXIT    signal  SIGTERM
#             error   the server refuses the reconnect's sign-in: the client ends with status 1
#             kill9   SIGKILL, then the documented repair: `nv-client -mode tun` alone
#     KS      ks (with -kill-switch) or noks
#     BYPASS  bypass (-bypass-domains direct.test, whose address gets a direct route) or nobypass
#
# The server's assignment names no DNS server (its default), so the session takes DNS over with
# the forwarder's default resolver. After the exit (and, where the kill switch rightly stays, the
# repair) the routes of both families, the policy rules, nftables, the links and resolv.conf are
# as before the client ran, and no route record is left. With BYPASS a later session (no
# -bypass-domains, no kill switch) then runs while the uplink is captured: nothing to the old
# bypass address leaves outside the tunnel, and its SIGTERM leaves the host as before too.
#
#   tun_restore_e2e.sh nodns - - NV_CLIENT NV_TESTSERVER NV_MACEMU
#     An assignment without a DNS server: names are answered through the tunnel by the default
#     resolver (1.1.1.1, on the server's side) and no DNS packet leaves the uplink in clear.
#
#   client ns                                    server ns
#   upc0 172.30.1.2/24 ------------------------- ups0 172.30.1.1/24 (also the LAN's resolver)
#   default via 172.30.1.1                       lo 1.1.1.1 (the default resolver, reached only
#   utun91 10.90.0.2/24                              through the tunnel), utun90 10.90.0.1/24
#
# Root only; exit 77 = skipped.
set -euo pipefail

EXIT=$1 KS=$2 BYPASS=$3 CLIENT=$4 SERVER=$5 MACEMU=$6
. "$(dirname "$0")/../lib/harness.sh"
nv_need_root "the TUN restore test"
nv_need_tools ip nft ping tcpdump python3 unshare getent ss

ID=$$
NSC=nvr-c-$ID NSS=nvr-s-$ID
WORK=$(mktemp -d /tmp/nv-tun-restore.XXXXXX)
KEY=$(printf '%064x' 9)
SERVER_ADDR=172.30.1.1:9443
BYPASS_IP=198.51.100.9
PIDS=()
SERVER_PID= CLIENT_PID= TCPDUMP=

cleanup() {
  local rc=$?
  nv_kill $TCPDUMP $CLIENT_PID $SERVER_PID "${PIDS[@]}"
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
printf 'nameserver 172.30.1.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$NSC/resolv.conf"
nv_uplink "$NSC" upc0 "$NSS" ups0 172.30.1
ip -n "$NSS" addr add 1.1.1.1/32 dev lo

# A resolver: resolver.py ADDR NAME=IP...: A records for the names, a name error for the rest.
cat >"$WORK/resolver.py" <<'EOF'
import socket, sys
table = dict(a.split("=", 1) for a in sys.argv[2:])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
while True:
    q, peer = s.recvfrom(512)
    if len(q) < 17:
        continue
    i, labels = 12, []
    while i < len(q) and q[i] != 0:
        labels.append(q[i + 1:i + 1 + q[i]].decode(errors="replace"))
        i += 1 + q[i]
    question = q[12:i + 5]
    ip = table.get(".".join(labels).lower())
    head = q[:2] + bytes([0x81, 0x80 if ip else 0x83])
    if ip and q[i + 1:i + 3] == b"\0\1":
        s.sendto(head + b"\0\1\0\1\0\0\0\0" + question + b"\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4" +
                 socket.inet_aton(ip), peer)
    else:
        s.sendto(head + b"\0\1\0\0\0\0\0\0" + question, peer)
EOF
# The LAN's resolver and the default one behind the tunnel answer name.test differently, so the
# answer says which one was asked.
ins python3 "$WORK/resolver.py" 172.30.1.1 direct.test=$BYPASS_IP name.test=203.0.113.1 &
PIDS+=($!)
ins python3 "$WORK/resolver.py" 1.1.1.1 direct.test=$BYPASS_IP name.test=192.0.2.77 &
PIDS+=($!)
for ((i = 0; i < 50; i++)); do
  [ "$(inc getent ahostsv4 name.test | awk 'NR==1{print $1}')" = 203.0.113.1 ] && break
  sleep 0.1
done

touch "$WORK/server.out" "$WORK/server.log" "$WORK/client.log"
ins "$SERVER" -key "$KEY" -listen "$SERVER_ADDR" -token tok -tun -tun-dev utun90 \
  -tun-cidr 10.90.0.1/24 -tun-assign "10.90.0.2/24 gw=10.90.0.1" -tun-control "$WORK/ctl" \
  >>"$WORK/server.out" 2>>"$WORK/server.log" &
SERVER_PID=$!
wait_line "$WORK/server.out" "listening tcp" 10

# The client as root runs it, with this test's own records (started without a function between,
# so that $! is the client itself).
CLIENT_CMD=("$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu"
  ip netns exec "$NSC" "$CLIENT")
start_client() {
  "${CLIENT_CMD[@]}" -mode tun -server "$SERVER_ADDR" -key "$KEY" -token tok -tun-dev utun91 \
    "$@" >>"$WORK/client.log" 2>&1 &
  CLIENT_PID=$!
}
stop_client() {
  kill -TERM "$CLIENT_PID"; local rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
}
control() {
  python3 - "$WORK/ctl" "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode() + b"\n")
print(s.recv(4096).decode().strip())
EOF
}
host_state() {
  inc ip -4 route show table all | grep -v ' proto kernel ' || true
  inc ip -6 route show table all | grep -v ' proto kernel \|^fe80\|^local \|^multicast ' || true
  inc ip -4 rule show
  inc ip -6 rule show
  inc nft list ruleset
  inc ip -br link show | awk '{print $1}' | sort
  cat "/etc/netns/$NSC/resolv.conf"
  inc ss -lnu | grep -c '127.0.0.1:53 ' || true
  ls "$WORK/records" "$WORK/tmp" 2>/dev/null | grep -E 'route-state|dns-state' || true
}
# same_as_before WHEN: a difference is shown and noted; `verdict` fails on any noted one, so that
# a later step (the capture of a later session) still runs and shows what the difference costs.
PROBLEMS=()
same_as_before() {
  local after
  after=$(host_state)
  if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") || true
    PROBLEMS+=("the host is not as before the client ran ($1)")
  fi
}
verdict() {
  [ ${#PROBLEMS[@]} = 0 ] || fail "$(IFS=';'; echo "${PROBLEMS[*]}")"
  echo "PASS"
}
# Outbound only: everything the client's namespace sends on its uplink. Each packet is handed
# over as it comes (--immediate-mode): otherwise the last buffer of the capture is lost when it
# ends. (Started without a function between, so that $! is tcpdump itself.)
capture() {
  ip netns exec "$NSC" tcpdump --immediate-mode -n -Q out -i upc0 -w "$WORK/$1.pcap" -U \
    2>"$WORK/$1.tcpdump.log" &
  TCPDUMP=$!
  wait_line "$WORK/$1.tcpdump.log" "listening on" 10
}
# captured NAME FILTER: the packets of the capture that match.
captured() {
  kill -TERM "$TCPDUMP" 2>/dev/null || true; wait "$TCPDUMP" 2>/dev/null || true; TCPDUMP=
  tcpdump -n -r "$WORK/$1.pcap" "$2" 2>/dev/null || true
}
connected() {
  wait_line "$WORK/client.log" "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via $SERVER_ADDR" 30 "$1"
}

before=$(host_state)

if [ "$EXIT" = nodns ]; then
  start_client
  connected 0
  capture dns
  got=$(inc getent ahostsv4 name.test | awk 'NR==1{print $1}')
  inc getent ahostsv4 other.name.test >/dev/null || true
  clear=$(captured dns 'udp port 53 or tcp port 53')
  [ -z "$clear" ] || fail "DNS left the uplink in clear: $clear"
  [ "$got" = 192.0.2.77 ] || fail "name.test resolved to '$got', not by the resolver behind the tunnel"
  grep -q '^nameserver 127.0.0.1$' "/etc/netns/$NSC/resolv.conf" ||
    fail "DNS was not taken over: $(cat "/etc/netns/$NSC/resolv.conf")"
  n=$(grep -cF "tun: the server named no DNS server — names go through the tunnel to 1.1.1.1:53" \
    "$WORK/client.log" || true)
  [ "$n" = 1 ] || fail "the line that says where names go is logged $n times"
  stop_client
  same_as_before "SIGTERM"
  verdict
  exit 0
fi

flags=()
[ "$KS" = ks ] && flags+=(-kill-switch)
[ "$BYPASS" = bypass ] && flags+=(-bypass-domains direct.test)
start_client "${flags[@]}"
connected 0
if [ "$BYPASS" = bypass ]; then
  wait_line "$WORK/client.log" "bypass: $BYPASS_IP routed direct" 20
  inc ip -4 route show "$BYPASS_IP/32" | grep -q "via 172.30.1.1 dev upc0" ||
    fail "no direct route to $BYPASS_IP: $(inc ip -4 route)"
fi

case $EXIT in
signal)
  stop_client
  ;;
error)
  [ "$(control "refuse-signin")" = ok ] || fail "server did not take refuse-signin"
  [ "$(control drop)" = ok ] || fail "server did not drop the session"
  rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 1 ] || fail "client exit status $rc after the refused sign-in"
  [ -z "$(inc ip -4 route show "$BYPASS_IP/32")" ] || fail "the bypass route outlived the error end"
  if [ "$KS" = ks ]; then
    # The block rightly stays (the kill switch's promise); the bare start lifts it.
    inc nft list table inet nv_pf >/dev/null 2>&1 || fail "the kill switch went with the error end"
    rc=0; "${CLIENT_CMD[@]}" -mode tun >>"$WORK/client.log" 2>&1 || rc=$?
    [ $rc = 1 ] || fail "repair exit status $rc"
  fi
  ;;
kill9)
  kill -9 "$CLIENT_PID"; wait "$CLIENT_PID" 2>/dev/null || true; CLIENT_PID=
  rc=0; "${CLIENT_CMD[@]}" -mode tun >>"$WORK/client.log" 2>&1 || rc=$?
  [ $rc = 1 ] || fail "repair exit status $rc"
  ;;
*)
  fail "unknown exit $EXIT"
  ;;
esac
same_as_before "$EXIT"
[ ${#PROBLEMS[@]} = 0 ] && echo "ok: after the $EXIT end ($KS, $BYPASS) the host is as before the client ran"

if [ "$BYPASS" = bypass ]; then
  mark=$(lines "$WORK/client.log")
  start_client
  connected "$mark"
  capture later
  inc ping -c 3 -i 0.2 -W 1 "$BYPASS_IP" >/dev/null 2>&1 || true
  out=$(captured later "dst host $BYPASS_IP")
  [ -z "$out" ] || PROBLEMS+=("the later session sent to $BYPASS_IP outside the tunnel: $out")
  [ -z "$out" ] && echo "ok: the later session kept $BYPASS_IP in the tunnel"
  stop_client
  same_as_before "the later session's SIGTERM"
fi
verdict
