#!/usr/bin/env bash
# NorvaneTunnel in TUN mode through the running program: the X session (Xvfb, openbox, trayer)
# on this machine, the program in a client network namespace, nv-fakeservice and nv-testserver
# -tun in a server namespace. Connect in the tray menu installs the real nv-client as a root
# daemon through the program's own administrator script (osascript and launchctl stand-ins,
# which run it directly as root); the menu turns connected, a web page of the server's side is
# fetched through the tunnel device; Disconnect boots the daemon out, its device is gone and the
# menu reads disconnected.
#
#   client ns (program)                   server ns (service, tunnel server, web server)
#   dtc0 172.31.7.2/24  ----------------  dts0 172.31.7.1/24, utun91 10.91.0.1/24
#
# Exit 77 (skip) without root or a tool.
# Usage: desktop_tun_test.sh APP NV_CLIENT NV_TESTSERVER NV_MACEMU NV_FAKESERVICE SCREENS_DIR
set -uo pipefail
APP=$1 CLIENT=$2 SERVER=$3 MACEMU=$4 FAKESERVICE=$5 SCREENS=$6
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/desktop_lib.sh"
[ "$(id -u)" = 0 ] || { echo "skip: TUN mode needs root (network namespaces, TUN devices)"; exit 77; }
desk_need Xvfb openbox trayer xdotool xwininfo import curl python3 ip nft

desk_begin tun
NSC=nvdesk-c-$$ NSS=nvdesk-s-$$
in_c() { ip netns exec "$NSC" "$@"; }
cleanup() {
  # Whatever the program left in the stand-in's launchd goes with the test, list and all.
  python3 - "$W/macemu-launchd/launchd.json" <<'PY' 2>/dev/null
import json, os, signal, sys
for label, rec in json.load(open(sys.argv[1])).items():
    try:
        os.kill(rec["pid"], signal.SIGKILL)
    except Exception:
        pass
    try:
        os.unlink("/Library/LaunchDaemons/%s.plist" % label)
    except OSError:
        pass
PY
  desk_cleanup
  local ns
  for ns in "$NSC" "$NSS"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "${ROOT_BIN:-}" ] && rm -rf "$ROOT_BIN"
  [ -n "${DESK_KEEP:-}" ] || rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$SCREENS" "$W/tmp" "$W/macemu"
desk_start_x || fail "no X session with a tray"

for ns in "$NSC" "$NSS"; do
  ip netns add "$ns" && ip -n "$ns" link set lo up || fail "netns $ns"
done
# Not named veth*: the client's uplink detection must see an ordinary interface.
ip link add dtc0 netns "$NSC" type veth peer name dts0 netns "$NSS" || fail "veth"
ip -n "$NSC" addr add 172.31.7.2/24 dev dtc0 && ip -n "$NSC" link set dtc0 up &&
  ip -n "$NSS" addr add 172.31.7.1/24 dev dts0 && ip -n "$NSS" link set dts0 up &&
  ip -n "$NSC" route add default via 172.31.7.1 || fail "addresses"
in_c sysctl -qw net.ipv6.conf.dtc0.disable_ipv6=1

KEY=$(python3 -c 'import secrets; print(secrets.token_hex(32))')
TOKEN=tok-$(python3 -c 'import secrets; print(secrets.token_hex(8))')
ip netns exec "$NSS" "$SERVER" -key "$KEY" -token "$TOKEN" -listen 172.31.7.1:9443 -tun \
  -tun-dev utun91 -tun-cidr 10.91.0.1/24 -tun-assign "10.91.0.2/24 gw=10.91.0.1" \
  >"$W/server.out" 2>"$W/server.log" &
DESK_PIDS+=("$!")
desk_until grep -q '^listening tcp' "$W/server.out" || fail "nv-testserver did not start"
echo "hello through the TUN device" >"$W/index.html"
ip netns exec "$NSS" python3 -u -m http.server 8091 --bind 10.91.0.1 --directory "$W" \
  >"$W/http.log" 2>&1 &
DESK_PIDS+=("$!")
desk_until grep -q 'Serving HTTP on' "$W/http.log" || fail "no web server"

# The program lives in the client namespace; the service on the tunnel server's host, where the
# program looks for it (the server's address, the account's API port).
desk_private_home
export NV_MACEMU=$MACEMU NV_MACEMU_STATE_DIR=$W/macemu
# Root runs nv-client only from a path that no one but root can change, which a checkout under
# /tmp is not: the test installs a copy into a folder of its own under /run, as a package puts it
# under /usr.
for base in /run /var/lib; do [ -d "$base" ] && [ -w "$base" ] && break; done
ROOT_BIN=$(mktemp -d "$base/nv-desktop-tun.XXXXXX") || fail "no root-only folder for nv-client"
install -m 755 "$CLIENT" "$ROOT_BIN/nv-client" || fail "cannot install nv-client"
ln -s "$ROOT_BIN/nv-client" "$HOME/bin/nv-client"
desk_start_service "$FAKESERVICE" 172.31.7.1:9443 "$KEY" "$TOKEN" 172.31.7.1:0 \
  ip netns exec "$NSS" || fail "nv-fakeservice did not start"
desk_write_prefs en tun

open_menu() { desk_open_menu "$W/menu"; }
choose() {
  desk_click_menu_item "$W/menu" "$1"
  desk_until eval '! desk_menu_visible "$W/menu" || ! kill -0 $APP_PID' ||
    fail "the menu stayed open after '$1'"
}
client_daemon() { ip netns pids "$NSC" | xargs -r ps -o comm= -p | grep -qx nv-client; }
tun_device() { ip -n "$NSC" -o link show | grep -q ': utun[0-9]*:'; }

in_c "$APP" >"$W/app.log" 2>&1 &
APP_PID=$!
DESK_PIDS+=("$APP_PID")
desk_until test -s "$W/menu" || fail "the program did not build its menu"

open_menu
desk_until desk_menu_has "$W/menu" "○ Disconnected" || fail "not disconnected at start"
choose Connect
DESK_WAIT=90 desk_until desk_menu_has "$W/menu" "● Connected" || fail "not connected"
client_daemon || fail "no nv-client daemon in the client namespace"
tun_device || fail "no tunnel device"
[ -n "$(ls /Library/LaunchDaemons/ip.kelmar.norvanetunnel.tun.*.plist 2>/dev/null)" ] ||
  fail "no daemon list installed"
page=$(in_c curl -sS --max-time 20 http://10.91.0.1:8091/index.html) || fail "curl through the tunnel"
[ "$page" = "hello through the TUN device" ] || fail "wrong page through the tunnel: $page"
open_menu
desk_shot "$SCREENS/desktop-menu-connected-tun-en.png" || fail "screenshot"
choose Disconnect
desk_until desk_menu_has "$W/menu" "○ Disconnected" || fail "not disconnected"
desk_until eval '! client_daemon' || fail "Disconnect left the nv-client daemon running"
desk_until eval '! tun_device' || fail "Disconnect left the tunnel device"
desk_until eval '[ -z "$(ls /Library/LaunchDaemons/ip.kelmar.norvanetunnel.tun.*.plist 2>/dev/null)" ]' ||
  fail "Disconnect left the daemon list"
open_menu
choose Quit
desk_until eval "! kill -0 $APP_PID" || fail "Quit did not end the program"
wait "$APP_PID"
desk_forget "$APP_PID"
echo PASS
