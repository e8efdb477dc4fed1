#!/usr/bin/env bash
# Split DNS through systemd-resolved: an assignment with an overlay DNS server and the domain nv
# (and no DNS takeover) makes names under nv resolve through the system resolver (getent, NSS,
# resolved's stub) while the tunnel is up; SIGTERM and a crash take it away again. Where
# resolved does not run the client says so once.
#
# systemd-resolved runs for the test only, in the client's network namespace and a mount
# namespace of the test's own (its bus, its runtime folder and its user are private to them):
# installing the package would point the machine's /etc/resolv.conf at a stub that nothing starts
# in a container, so scripts/install-deps unpacks it into a folder instead ($NV_RESOLVED_ROOT).
#
#   client ns                      server ns
#   upc0 172.31.41.2/24 ---------- ups0 172.31.41.1/24
#   default via 172.31.41.1        utun44 10.99.0.1/24: dnsmasq (db.nv = 10.99.0.9)
#   utun45 10.99.0.2/24, resolved (stub 127.0.0.53; resolv.conf points there)
#
# Usage: split_dns_resolved_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU   (root; 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3
. "$(dirname "$0")/../lib/harness.sh"
nv_need_root "the split DNS test"
nv_need_tools ip getent dnsmasq dbus-daemon unshare
ROOT=${NV_RESOLVED_ROOT:-/opt/nv-test-tools/systemd-resolved}
RESOLVED=$ROOT/lib/systemd/systemd-resolved
[ -x "$RESOLVED" ] && [ -x "$ROOT/usr/bin/resolvectl" ] ||
  { echo "SKIP: no systemd-resolved under $ROOT (scripts/install-deps unpacks it)"; exit 77; }

# The rest runs in a mount namespace of its own.
if [ -z "${NV_SPLIT_DNS_PRIVATE:-}" ]; then
  NV_SPLIT_DNS_PRIVATE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

ID=$$
NSC=nvsd-c-$ID NSS=nvsd-s-$ID
WORK=$(mktemp -d /tmp/nv-split-dns-e2e.XXXXXX)
KEY=$(printf '%064x' 14)
PIDS=()
SERVER_PID= CLIENT_PID= RESOLVED_PID=

cleanup() {
  local rc=$?
  nv_kill "${PIDS[@]}" $SERVER_PID $CLIENT_PID $RESOLVED_PID
  nv_del_netns "$NSC" "$NSS"
  rm -rf "/etc/netns/$NSC"
  nv_end $rc "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inc() { ip netns exec "$NSC" "$@"; }

# A bus, a runtime folder and the service's user for resolved, seen only from here.
# resolved drops to its own user: it must reach the bus's socket (traverse, not list, WORK).
chmod 711 "$WORK"
mkdir -m 755 "$WORK/bus"
cat >"$WORK/bus.conf" <<EOC
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$WORK/bus/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
EOC
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$WORK/bus/socket
# The user goes into a private copy of the whole of /etc, not a file bound over /etc/passwd: a
# test beside this one that adds or removes an account replaces /etc/passwd, and the kernel then
# drops a mount on the replaced file, taking the user away while resolved starts.
if ! id systemd-resolve >/dev/null 2>&1; then
  # Files that come and go while it copies (another test's lock or temporary files) do not matter.
  cp -a /etc "$WORK/etc" 2>/dev/null || [ -s "$WORK/etc/passwd" ]
  echo "systemd-resolve:x:64991:64991::/run/systemd/resolve:/usr/sbin/nologin" >>"$WORK/etc/passwd"
  echo "systemd-resolve:x:64991:" >>"$WORK/etc/group"
  mount --bind "$WORK/etc" /etc
fi
mkdir -p /run/systemd
mount -t tmpfs -o mode=0755 tmpfs /run/systemd
mkdir -m 0755 /run/systemd/resolve
chown systemd-resolve:systemd-resolve /run/systemd/resolve

nv_add_netns "$NSC" "$NSS"
mkdir -p "/etc/netns/$NSC"
printf 'nameserver 127.0.0.53\noptions timeout:2 attempts:2\n' >"/etc/netns/$NSC/resolv.conf"
nv_link "$NSC" upc0 172.31.41.2/24 "$NSS" ups0 172.31.41.1/24
ip -n "$NSC" route add default via 172.31.41.1
inc sysctl -qw net.ipv6.conf.upc0.disable_ipv6=1

touch "$WORK/server.out" "$WORK/server.log" "$WORK/client.log"
ip netns exec "$NSS" "$SERVER" -key "$KEY" -listen 172.31.41.1:9448 -token tok -tun \
  -tun-dev utun44 -tun-cidr 10.99.0.1/24 \
  -tun-assign "10.99.0.2/24 gw=10.99.0.1 overlay-dns=10.99.0.1:53 domains=nv" \
  >>"$WORK/server.out" 2>>"$WORK/server.log" &
SERVER_PID=$!
wait_line "$WORK/server.out" "listening tcp" 10
ip netns exec "$NSS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --bind-dynamic --listen-address=10.99.0.1 --port=53 --user=root --pid-file= \
  --address=/db.nv/10.99.0.9 2>"$WORK/dnsmasq.log" &
PIDS+=($!)

dbus-daemon --config-file="$WORK/bus.conf" --nofork >"$WORK/bus.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do [ -S "$WORK/bus/socket" ] && break; sleep 0.1; done

start_resolved() {
  inc "$RESOLVED" >>"$WORK/resolved.log" 2>&1 &
  RESOLVED_PID=$!
  for _ in $(seq 50); do inc "$ROOT/usr/bin/resolvectl" status >/dev/null 2>&1 && return; sleep 0.1; done
  fail "systemd-resolved did not come up: $(tail -5 "$WORK/resolved.log")"
}
start_client() {
  "$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
    PATH="$ROOT/usr/bin:$PATH" DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" \
    ip netns exec "$NSC" "$CLIENT" -mode tun -server 172.31.41.1:9448 -key "$KEY" -token tok \
    -tun-dev utun45 >>"$WORK/client.log" 2>&1 &
  CLIENT_PID=$!
}
stop_client() {
  kill -TERM "$CLIENT_PID"; local rc=0; wait "$CLIENT_PID" || rc=$?; CLIENT_PID=
  [ $rc = 0 ] || fail "client exit status $rc after SIGTERM"
}
lookup() { inc getent hosts db.nv | awk '{print $1}'; }

# ---- 1. without resolved: one plain line, nothing resolves
start_client
wait_line "$WORK/client.log" "tun: split DNS → 10.99.0.1 for nv" 20
wait_line "$WORK/client.log" \
  "tun: split DNS: split DNS for nv not handed to systemd-resolved (" 5
stop_client
echo "ok: without systemd-resolved the client says so"

# ---- 2. with resolved: db.nv resolves through the system resolver while the tunnel is up
start_resolved
[ -z "$(lookup)" ] || fail "db.nv resolves before the tunnel"
mark=$(lines "$WORK/client.log")
start_client
wait_line "$WORK/client.log" "tun: split DNS → 10.99.0.1 for nv" 20 "$mark"
got=
for _ in $(seq 50); do got=$(lookup); [ -n "$got" ] && break; sleep 0.2; done
[ "$got" = 10.99.0.9 ] || fail "getent hosts db.nv: '$got'; $(inc "$ROOT/usr/bin/resolvectl" status utun45 2>&1)"
if tail -n +"$((mark + 1))" "$WORK/client.log" | grep -qF "not handed to systemd-resolved"; then
  fail "the client says resolved is missing while it runs"
fi
inc "$ROOT/usr/bin/resolvectl" domain utun45 | grep -qF "~nv" || fail "no routing domain ~nv"
echo "ok: getent hosts db.nv -> $got through systemd-resolved"

# ---- 3. SIGTERM takes it away
stop_client
[ -z "$(lookup)" ] || fail "db.nv still resolves after SIGTERM"
echo "ok: SIGTERM removed the split DNS"

# ---- 4. after a crash the next start recovers and sets it up again
mark=$(lines "$WORK/client.log")
start_client
wait_line "$WORK/client.log" "tun: split DNS → 10.99.0.1 for nv" 20 "$mark"
kill -9 "$CLIENT_PID"; wait "$CLIENT_PID" 2>/dev/null || true; CLIENT_PID=
[ -z "$(lookup)" ] || fail "db.nv resolves with the client gone"
mark=$(lines "$WORK/client.log")
start_client
wait_line "$WORK/client.log" "tun: cleared split DNS from previous session (1 tunnel(s))" 20 "$mark"
wait_line "$WORK/client.log" "tun: split DNS → 10.99.0.1 for nv" 20 "$mark"
got=
for _ in $(seq 50); do got=$(lookup); [ -n "$got" ] && break; sleep 0.2; done
[ "$got" = 10.99.0.9 ] || fail "getent hosts db.nv after recovery: '$got'"
stop_client
echo "ok: a crash leaves nothing behind; the next start recovers"
echo "PASS"
