#!/usr/bin/env bash
# What leaves the client's uplink in clear, captured with tcpdump, and what the client leaves
# on the host, by case (MODE):
#   killswitch  with -kill-switch, the server refuses the reconnect's sign-in: the client exits
#               (the refusal and "kill switch enabled" said once each), and until it runs again
#               nothing but traffic to the server leaves the uplink; the next start (without
#               -kill-switch) releases the rules in its recovery.
#   firstdial   with -kill-switch and the server unreachable from the start: nothing but the
#               dials leaves while the client retries; a sign-in refused at the first connection
#               keeps the block; the bare `nv-client -mode tun` lifts it.
#   sighup      SIGHUP (the terminal closed) ends a connected client with the kill switch, DNS
#               and routes in place as SIGTERM does: the host is as before it ran.
#   fulltmp     with the records folder full, -kill-switch refuses to start with nothing loaded;
#               what another account put at the earlier record names in /tmp (a folder, a file
#               of its own) never stops it; rules a killed client left without a state file are
#               released by the next start all the same.
#   reboot      a client killed with DNS taken over, then a "restart" that empties /run and
#               /tmp but keeps resolv.conf at 127.0.0.1: the next start points DNS at a resolver
#               of the network that answers (not the dead forwarder) and says which.
#   ipv6        a dual-stack uplink and an IPv4-only assignment: IPv6 fails at once instead of
#               leaving on the uplink; the reject routes go with SIGTERM and, after a SIGKILL,
#               with the next start's recovery.
#   pidreuse    a client killed with SIGKILL, its process id then given to another account's
#               own nv-client: the next start's crash repair leaves that one running and still
#               cleans up the killed session's routes.
#
#   client ns                                    server ns
#   upc0 172.30.1.2/24 fd00:1::2/64 ------------ ups0 172.30.1.1/24 fd00:1::1/64
#   default via 172.30.1.1 and fd00:1::1         utun90 10.90.0.1/24 (tunnel end)
#
# Usage: tun_leak_e2e.sh MODE NV_CLIENT NV_TESTSERVER NV_MACEMU   (root; exit 77 = skipped)
set -euo pipefail

MODE=$1 CLIENT=$2 SERVER=$3 MACEMU=$4
. "$(dirname "$0")/../lib/harness.sh"
nv_need_root "the TUN leak test"
nv_need_tools ip nft ping curl tcpdump python3 unshare dig

ID=$$
NSC=nvl-c-$ID NSS=nvl-s-$ID
WORK=$(mktemp -d /tmp/nv-tun-leak.XXXXXX)
KEY=$(printf '%064x' 7)
SERVER_ADDR=172.30.1.1:9443
SERVER_PID= CLIENT_PID= TCPDUMP= HOLDER= OTHER=

cleanup() {
  local rc=$?
  nv_kill $TCPDUMP $SERVER_PID $CLIENT_PID $HOLDER
  if [ -n "$OTHER" ] && id "$OTHER" >/dev/null 2>&1; then
    for p in $(ps -o pid= -u "$OTHER" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    userdel "$OTHER" 2>/dev/null || true
  fi
  nv_del_netns "$NSC" "$NSS"
  rm -rf "/etc/netns/$NSC"
  mountpoint -q "$WORK/records" && umount "$WORK/records"
  nv_end $rc "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inc() { ip netns exec "$NSC" "$@"; }

nv_add_netns "$NSC" "$NSS"
nv_link "$NSC" upc0 172.30.1.2/24 "$NSS" ups0 172.30.1.1/24
ip -n "$NSC" addr add fd00:1::2/64 dev upc0 nodad
ip -n "$NSS" addr add fd00:1::1/64 dev ups0 nodad
ip -n "$NSC" route add default via 172.30.1.1
ip -n "$NSC" -6 route add default via fd00:1::1
for ((i = 0; i < 50; i++)); do
  inc ping -6 -c 1 -W 1 fd00:1::1 >/dev/null 2>&1 && break
  sleep 0.1
done

touch "$WORK/server.out" "$WORK/server.log" "$WORK/client.log"
start_server() {
  local mark
  mark=$(lines "$WORK/server.out")
  ip netns exec "$NSS" "$SERVER" -key "$KEY" -listen "$SERVER_ADDR" -token tok -tun \
    -tun-dev utun90 -tun-cidr 10.90.0.1/24 -tun-assign "10.90.0.2/24 gw=10.90.0.1${1:-}" \
    -tun-control "$WORK/ctl" >>"$WORK/server.out" 2>>"$WORK/server.log" &
  SERVER_PID=$!
  wait_line "$WORK/server.out" "listening tcp" 10 "$mark"
}
case $MODE in sighup | reboot) ;; *) start_server ;; esac

# The client as root runs it, with the state of this test's own machine. (Started in the
# background without a function between, so that $! is the client itself.)
CLIENT_CMD=("$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu"
  ip netns exec "$NSC" "$CLIENT")
start_client() {
  "${CLIENT_CMD[@]}" -mode tun -server "$SERVER_ADDR" -key "$KEY" -token tok -tun-dev utun91 \
    "$@" >>"$WORK/client.log" 2>&1 &
  CLIENT_PID=$!
}
control() {
  python3 - "$WORK/ctl" "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode() + b"\n")
print(s.recv(4096).decode().strip())
EOF
}
# Outbound only: everything the client's namespace sends on its uplink.
capture() {
  inc tcpdump -n -Q out -i upc0 -w "$WORK/$1.pcap" -U 2>"$WORK/$1.tcpdump.log" &
  TCPDUMP=$!
  wait_line "$WORK/$1.tcpdump.log" "listening on" 10
}
# Traffic that would leave in clear without protection: IPv4 and IPv6 to hosts past the uplink.
try_out() {
  inc ping -c 2 -W 1 198.51.100.7 >/dev/null 2>&1 || true
  inc curl -s --max-time 2 -o /dev/null http://198.51.100.7:8080/ || true
  inc ping -6 -c 2 -W 1 2001:db8::7 >"$WORK/ping6.out" 2>&1 || true
  inc curl -s --max-time 2 -o /dev/null "http://[2001:db8::7]:8080/" || true
  inc dig +time=1 +tries=1 @198.51.100.53 example.com >/dev/null 2>&1 || true
}
# Packets of the capture other than ARP, neighbour discovery, link-local and multicast chatter,
# and the client's own connection to the server.
LEAK='not arp and not (ip and dst host 172.30.1.1 and tcp port 9443)
  and not (ip6 and (dst net ff00::/8 or dst net fe80::/10 or src net fe80::/10))
  and not (icmp6 and ip6[40] >= 133 and ip6[40] <= 137)'
leaks() {
  kill -TERM "$TCPDUMP" 2>/dev/null || true; wait "$TCPDUMP" 2>/dev/null || true; TCPDUMP=
  local n
  n=$(tcpdump -n -r "$WORK/$1.pcap" "$LEAK" 2>/dev/null | wc -l)
  if [ "$n" != 0 ]; then
    tcpdump -n -r "$WORK/$1.pcap" "$LEAK" 2>/dev/null | head
    fail "$n packets left the uplink in clear ($1)"
  fi
}

case $MODE in
killswitch)
  start_client -kill-switch
  wait_line "$WORK/client.log" "tun: kill switch enabled" 20
  wait_line "$WORK/client.log" "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via $SERVER_ADDR" 20
  [ "$(control "refuse-signin")" = ok ] || fail "server did not take refuse-signin"
  [ "$(control drop)" = ok ] || fail "server did not drop the session"
  rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 1 ] || fail "client exit status $rc after the refused sign-in"
  capture after-exit
  try_out
  leaks after-exit
  grep -qF "tun: kill switch disabled" "$WORK/client.log" && fail "kill switch released on exit"
  # The fatal line, then the line that says what it leaves behind; the refusal and the kill
  # switch's start each said once.
  fatal=$(grep -nE "tun: auth: .*AUTH_ERR invalid or expired token" "$WORK/client.log" | tail -1 | cut -d: -f1)
  [ -n "$fatal" ] || fail "no fatal line"
  n=$(grep -cE "tun: auth: .*AUTH_ERR invalid or expired token" "$WORK/client.log")
  [ "$n" = 1 ] || fail "the refusal was logged $n times"
  n=$(grep -c "tun: kill switch enabled$" "$WORK/client.log")
  [ "$n" = 1 ] || fail "\"tun: kill switch enabled\" was logged $n times"
  sed -n "$((fatal + 1))p" "$WORK/client.log" |
    grep -qF "tun: kill switch stays on — all traffic stays blocked until nv-client runs again" ||
    fail "the fatal line is not followed by the kill-switch line"
  echo "ok: after the refused reconnect nothing left the uplink in clear"

  # The next start, without -kill-switch, releases the rules before anything else.
  mark=$(lines "$WORK/client.log")
  start_client
  wait_line "$WORK/client.log" "tun: kill switch left on by the previous session (pid " 20 "$mark"
  wait_line "$WORK/client.log" "tun: connected — " 20 "$mark"
  inc nft list table inet nv_pf >/dev/null 2>&1 && fail "the kill switch's rules are still loaded"
  kill -TERM "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
  inc ping -c 1 -W 2 172.30.1.1 >/dev/null || fail "no direct traffic after the recovery"
  echo "ok: the next start released the kill switch"
  ;;
firstdial)
  # Nothing listens at the server's address: every dial fails, from the first one on.
  kill -9 "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=
  capture unreachable
  start_client -kill-switch
  wait_line "$WORK/client.log" "tun: kill switch enabled" 20
  try_out
  # The second failed dial; its delay depends on whether a routing change (the namespace still
  # settling) brought the first retry forward.
  wait_line "$WORK/client.log" "tun: reconnect attempt 2 in " 20
  try_out
  leaks unreachable
  n=$(grep -c "tun: dial: " "$WORK/client.log")
  [ "$n" -ge 2 ] || fail "the client did not keep retrying"
  enabled=$(grep -n "tun: kill switch enabled" "$WORK/client.log" | head -1 | cut -d: -f1)
  dialled=$(grep -n "tun: dial: " "$WORK/client.log" | head -1 | cut -d: -f1)
  [ "$enabled" -lt "$dialled" ] || fail "the first dial came before the kill switch"
  echo "ok: with the server unreachable from the start nothing left the uplink in clear"
  kill -TERM "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
  grep -qF "tun: kill switch disabled" "$WORK/client.log" || fail "no \"kill switch disabled\""
  inc nft list table inet nv_pf >/dev/null 2>&1 && fail "the rules stayed after SIGTERM"
  inc ping -c 1 -W 2 172.30.1.1 >/dev/null || fail "no direct traffic after SIGTERM"
  echo "ok: SIGTERM released the kill switch"

  # The first sign-in is refused: the block stays as after a refused reconnect.
  start_server
  [ "$(control "refuse-signin")" = ok ] || fail "server did not take refuse-signin"
  mark=$(lines "$WORK/client.log")
  start_client -kill-switch
  rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 1 ] || fail "client exit status $rc after the refused first sign-in"
  wait_line "$WORK/client.log" "tun: kill switch stays on — all traffic stays blocked until nv-client runs again; \`sudo nv-client -mode tun\` lifts it" 5 "$mark"
  capture refused
  try_out
  leaks refused
  inc nft list table inet nv_pf >/dev/null 2>&1 || fail "the block went with the refused client"
  echo "ok: after a sign-in refused at the first connection nothing left the uplink in clear"

  # The command the note names lifts it, though it stops at the missing server.
  mark=$(lines "$WORK/client.log")
  rc=0; "${CLIENT_CMD[@]}" -mode tun >>"$WORK/client.log" 2>&1 || rc=$?
  [ $rc = 1 ] || fail "bare start exit status $rc"
  wait_line "$WORK/client.log" "tun: kill switch left on by the previous session (pid " 5 "$mark"
  wait_line "$WORK/client.log" "— releasing it" 5 "$mark"
  wait_line "$WORK/client.log" "-server or -servers is required" 5 "$mark"
  inc nft list table inet nv_pf >/dev/null 2>&1 && fail "the bare start left the rules"
  inc ping -c 1 -W 2 172.30.1.1 >/dev/null || fail "no direct traffic after the bare start"
  echo "ok: \`nv-client -mode tun\` alone lifted the kill switch"
  ;;
sighup)
  # The namespace's own resolv.conf, so that the client's DNS takeover really changes it.
  mkdir -p "/etc/netns/$NSC"
  printf 'nameserver 172.30.1.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$NSC/resolv.conf"
  host_state() {
    inc ip -4 route show table all | grep -v ' proto kernel ' || true
    inc ip -6 route show table all | grep -v ' proto kernel \|^fe80\|^local \|^multicast ' || true
    inc nft list ruleset
    inc ip -br link show | awk '{print $1}' | sort
    cat "/etc/netns/$NSC/resolv.conf"
    inc ss -lnu | grep -c '127.0.0.1:53 ' || true
  }
  before=$(host_state)
  start_server " dns=10.90.0.1:53"
  start_client -kill-switch
  wait_line "$WORK/client.log" "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via $SERVER_ADDR" 20
  wait_line "$WORK/client.log" "tun: DNS local proxy 127.0.0.1:53 → 10.90.0.1:53" 20
  grep -q '^nameserver 127.0.0.1$' "/etc/netns/$NSC/resolv.conf" ||
    fail "DNS was not taken over: $(cat "/etc/netns/$NSC/resolv.conf")"
  inc nft list table inet nv_pf >/dev/null || fail "no kill switch"
  kill -HUP "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 0 ] || fail "client exit status $rc after SIGHUP"
  grep -qF "tun: shutting down, restoring DNS and routes…" "$WORK/client.log" ||
    fail "no shutdown after SIGHUP"
  after=$(host_state)
  if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") || true
    fail "the host is not as before the client ran"
  fi
  inc ping -c 1 -W 2 172.30.1.1 >/dev/null || fail "no direct traffic after SIGHUP"
  echo "ok: after SIGHUP the host is as before the client ran"
  ;;
fulltmp)
  # The clients' records folder is a small file system, filled up.
  mkdir -p "$WORK/records"
  mount -t tmpfs -o size=256k,mode=0700 nv-full-records "$WORK/records"
  dd if=/dev/zero of="$WORK/records/fill" bs=4k >/dev/null 2>&1 || true
  start_client -kill-switch
  wait_line "$WORK/client.log" "tun: kill switch: cannot record its state: " 20
  rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 1 ] || fail "client exit status $rc with the records folder full"
  grep -qF "tun: kill switch enabled" "$WORK/client.log" && fail "kill switch enabled unrecorded"
  inc nft list table inet nv_pf >/dev/null 2>&1 && fail "rules loaded without a record"
  inc ping -c 1 -W 2 172.30.1.1 >/dev/null || fail "no direct traffic after the refused start"
  echo "ok: with the records folder full the kill switch refused to start and loaded nothing"

  # Another account holds the earlier names in /tmp: a folder, and a route record of its own
  # naming a host the client must not touch.
  mkdir -p "$WORK/tmp/norvane-killswitch-state.json"
  printf '{"pid":1,"servers":["192.0.2.66"],"origIface":"upc0"}' >"$WORK/tmp/norvane-route-state.json"
  chown -R 65534:65534 "$WORK/tmp/norvane-killswitch-state.json" "$WORK/tmp/norvane-route-state.json"
  # Rules left by a killed client whose state file is gone are still released.
  rm -f "$WORK/records/fill"
  mark=$(lines "$WORK/client.log")
  start_client -kill-switch
  wait_line "$WORK/client.log" "tun: kill switch enabled" 20 "$mark"
  wait_line "$WORK/client.log" "tun: connected — " 20 "$mark"
  [ -f "$WORK/records/killswitch-state.json" ] || fail "no kill switch record in the records folder"
  wait_line "$WORK/client.log" "tun: /tmp/norvane-route-state.json: not a regular file of this account (ignored)" 5 "$mark"
  [ -d "$WORK/tmp/norvane-killswitch-state.json" ] && [ -f "$WORK/tmp/norvane-route-state.json" ] ||
    fail "the client removed what another account put in /tmp"
  echo "ok: what another account put at the earlier names did not stop the kill switch"
  kill -9 "$CLIENT_PID"; wait "$CLIENT_PID" 2>/dev/null || true; CLIENT_PID=
  rm -f "$WORK/records/killswitch-state.json"
  inc nft list table inet nv_pf >/dev/null 2>&1 || fail "no rules left by the killed client"
  mark=$(lines "$WORK/client.log")
  start_client
  wait_line "$WORK/client.log" "tun: kill switch left on by the previous session (pid 0) — releasing it" 20 "$mark"
  wait_line "$WORK/client.log" "tun: connected — " 20 "$mark"
  inc nft list table inet nv_pf >/dev/null 2>&1 && fail "the leftover rules are still loaded"
  kill -TERM "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
  inc ping -c 1 -W 2 172.30.1.1 >/dev/null || fail "no direct traffic after the recovery"
  echo "ok: the next start released rules that no state file named"
  ;;
reboot)
  mkdir -p "/etc/netns/$NSC"
  printf 'nameserver 172.30.1.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$NSC/resolv.conf"
  start_server " dns=10.90.0.1:53"
  start_client
  wait_line "$WORK/client.log" "tun: DNS local proxy 127.0.0.1:53 → 10.90.0.1:53" 20
  wait_line "$WORK/client.log" "tun: connected — " 20
  kill -9 "$CLIENT_PID"; wait "$CLIENT_PID" 2>/dev/null || true; CLIENT_PID=
  # The restart: /run (the stand-in's state) and /tmp are emptied, resolv.conf stays.
  rm -rf "$WORK/macemu" "$WORK/tmp" "$WORK/records"
  grep -q '^nameserver 127.0.0.1$' "/etc/netns/$NSC/resolv.conf" ||
    fail "resolv.conf was not left at 127.0.0.1: $(cat "/etc/netns/$NSC/resolv.conf")"
  # The network's resolver: the uplink's gateway answers DNS.
  ip netns exec "$NSS" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("172.30.1.1", 53))
while True:
    q, a = s.recvfrom(512)
    if len(q) >= 12:
        s.sendto(q[:2] + bytes([q[2] | 0x80, 0x80]) + q[4:6] + b"\0\0\0\0\0\0" + q[12:], a)
' &
  DNS_PID=$!
  for ((i = 0; i < 50; i++)); do
    inc dig +time=1 +tries=1 @172.30.1.1 . NS >/dev/null 2>&1 && break
    sleep 0.1
  done
  mark=$(lines "$WORK/client.log")
  start_client
  wait_line "$WORK/client.log" "tun: clearing orphan DNS 127.0.0.1 on Ethernet" 20 "$mark"
  wait_line "$WORK/client.log" "tun: networksetup: Ethernet: DNS 127.0.0.1 was left from before a restart (its saved setting is gone); now 172.30.1.1, which answers" 20 "$mark"
  wait_line "$WORK/client.log" "tun: connected — " 20 "$mark"
  kill -TERM "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  kill -9 "$DNS_PID" 2>/dev/null || true; wait "$DNS_PID" 2>/dev/null || true
  [ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
  conf=$(cat "/etc/netns/$NSC/resolv.conf")
  [ "$(grep -c '^nameserver' <<<"$conf")" = 1 ] && grep -q '^nameserver 172.30.1.1$' <<<"$conf" ||
    fail "DNS not repaired: $conf"
  echo "ok: after a restart the next start pointed DNS at the network's resolver, not the dead one"
  ;;
ipv6)
  start_client
  wait_line "$WORK/client.log" "tun: uplink6 via fd00:1::1" 20
  wait_line "$WORK/client.log" "tun: connected — 10.90.0.2/24 gw=10.90.0.1 via $SERVER_ADDR" 20
  capture connected
  try_out
  leaks connected
  rejects() { inc ip -6 route show | grep -cE '^unreachable (::/1|8000::/1) ' || true; }
  [ "$(rejects)" = 2 ] || fail "no IPv6 reject routes: $(inc ip -6 route show)"
  grep -qiE "unreachable|no route to host" "$WORK/ping6.out" ||
    fail "IPv6 did not fail at once: $(cat "$WORK/ping6.out")"
  inc ping -6 -c 1 -W 2 fd00:1::1 >/dev/null || fail "the IPv6 link itself stopped working"
  echo "ok: nothing IPv6 left the uplink with an IPv4-only tunnel"

  kill -TERM "$CLIENT_PID"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
  [ "$(rejects)" = 0 ] || fail "reject routes left after SIGTERM: $(inc ip -6 route show)"
  echo "ok: SIGTERM removed the reject routes"

  # Killed: the reject routes stay (IPv6 stays off) until the next start's recovery.
  mark=$(lines "$WORK/client.log")
  start_client
  wait_line "$WORK/client.log" "tun: connected — " 20 "$mark"
  kill -9 "$CLIENT_PID"; wait "$CLIENT_PID" 2>/dev/null || true; CLIENT_PID=
  [ "$(rejects)" = 2 ] || fail "reject routes gone with the killed client"
  kill -9 "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=
  mark=$(lines "$WORK/client.log")
  start_client
  wait_line "$WORK/client.log" "tun: cleaning stale routes from previous session" 20 "$mark"
  wait_line "$WORK/client.log" "tun: dial: " 20 "$mark"
  [ "$(rejects)" = 0 ] || fail "recovery left the reject routes: $(inc ip -6 route show)"
  echo "ok: recovery removed the reject routes of a killed client"
  ;;
pidreuse)
  nv_need_tools useradd userdel setpriv nsenter
  OTHER=nvpr$ID
  useradd -M -d / -s /usr/sbin/nologin -U "$OTHER" || fail "useradd"
  # The clients run in a process-id namespace of the test's own, where the id the next process
  # gets can be chosen (ns_last_pid): the reuse of an id, which on a busy machine comes by itself.
  unshare -pf --mount-proc sleep infinity &
  outer=$!
  for ((i = 0; i < 100; i++)); do
    HOLDER=$(ps -o pid= --ppid "$outer" | tr -d ' ')
    [ -n "$HOLDER" ] && break
    sleep 0.05
  done
  [ -n "$HOLDER" ] || fail "no process-id namespace"
  inpid() { nsenter -t "$HOLDER" -p -m -- "$@"; }
  start_in() {
    nsenter -t "$HOLDER" -p -m -- "${CLIENT_CMD[@]}" -mode tun -server "$SERVER_ADDR" \
      -key "$KEY" -token tok -tun-dev utun91 >>"$WORK/client.log" 2>&1 &
    CLIENT_PID=$!
  }
  start_in
  wait_line "$WORK/client.log" "tun: connected — " 20
  recorded() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' \
    "$WORK/records/route-state.json"; }
  pid=$(recorded) || fail "no route record"
  inpid kill -9 "$pid"
  wait "$CLIENT_PID" 2>/dev/null || true
  CLIENT_PID=
  # The other account's own tunnel client gets the killed session's id.
  inpid sh -c 'echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid; shift; "$@" &' sh "$pid" \
    ip netns exec "$NSC" setpriv --reuid="$OTHER" --regid="$OTHER" --init-groups -- \
    env -i HOME=/ PATH=/usr/bin:/bin "$CLIENT" -mode socks -socks 127.0.0.1:0 \
    -server "$SERVER_ADDR" -key "$KEY" -token tok >>"$WORK/other.log" 2>&1
  # Running (not a zombie), as the other account, as nv-client.
  other_runs() {
    [[ "$(inpid ps -o uid=,stat=,comm= -p "$pid")" =~ ^\ *$(id -u "$OTHER")\ +[RSD][^\ ]*\ +nv-client$ ]]
  }
  for ((i = 0; i < 200; i++)); do other_runs && break; sleep 0.05; done
  other_runs || fail "the other account's client did not get pid $pid: $(inpid ps -o uid=,stat=,comm= -p "$pid")"
  mark=$(lines "$WORK/client.log")
  start_in
  wait_line "$WORK/client.log" "tun: connected — " 20 "$mark"
  tail -n +"$((mark + 1))" "$WORK/client.log" | grep -F "stopping it" && fail "the start stopped pid $pid"
  other_runs || fail "the other account's client was stopped: $(cat "$WORK/other.log")"
  wait_line "$WORK/client.log" "tun: previous session (pid $pid) has ended; the nv-client now at that id is another process — left running" 1 "$mark"
  wait_line "$WORK/client.log" "tun: cleaning stale routes from previous session" 1 "$mark"
  echo "ok: the crash repair left another account's client with the killed session's id running"
  now=$(recorded) || fail "no route record of the new session"
  inpid kill -TERM "$now"; rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
  other_runs || fail "the other account's client went with the session"
  ;;
*)
  fail "unknown mode $MODE"
  ;;
esac
echo "PASS"
