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
  desk_drop_launchd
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

desk_netns_pair "$NSC" "$NSS" dtc0 dts0 172.31.7
desk_start_tun_side "$SERVER" "$NSS" 172.31.7.1 utun91 10.91.0 8091 "hello through the TUN device" "$W"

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
choose() { desk_choose "$W/menu" "$1"; }
client_daemon() { ip netns pids "$NSC" | xargs -r ps -o comm= -p | grep -qx nv-client; }
tun_device() { ip -n "$NSC" -o link show | grep -q ': utun[0-9]*:'; }

desk_start_app app in_c "$APP" || fail "the program did not build its menu"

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
