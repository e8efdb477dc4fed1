#!/usr/bin/env bash
# NorvaneTunnel run the way a user runs it: by an ordinary account that the test creates (and
# removes), with its own home, runtime folder and desktop session bus (GNOME's settings through
# dconf), in a client network namespace of a real X session (Xvfb, openbox, trayer). The
# administrator step goes through a pkexec stand-in that runs the program as root only once the
# test has answered its prompt; every prompt is counted.
#  - TUN mode: Connect asks once; root's daemon runs, its status is read by the account, the
#    menu turns connected and stays so (no further prompt), a page is fetched through the tunnel
#    device; Disconnect asks to boot the daemon out, and the daemon, its device and its list are
#    gone.
#  - SOCKS mode: before anything goes through the client's listener, the menu says Connected
#    only once the desktop's proxy setting (GNOME's keys) names it (a browser that follows the
#    setting never makes a first connection by itself); the same for the client the program
#    starts again after a SIGKILL; while another account holds the port freed by a SIGKILL,
#    the setting is off and the menu says traffic is not protected; once the port is free again
#    the next client holds it and the setting names it again, still with no traffic.
#
# The account's world: desktop_user_lib.sh.
# Exit 77 (skip) without root or a tool.
# Usage: desktop_user_test.sh APP NV_CLIENT NV_TESTSERVER NV_MACEMU NV_FAKESERVICE SCREENS_DIR
set -uo pipefail
APP=$1 CLIENT=$2 SERVER=$3 MACEMU=$4 FAKESERVICE=$5 SCREENS=$6
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/desktop_lib.sh"
. "$HERE/desktop_user_lib.sh"
user_need
desk_need gsettings
gsettings list-schemas 2>/dev/null | grep -qx org.gnome.system.proxy ||
  { echo "skip: no GNOME proxy settings schema"; exit 77; }
user_begin user du
gs() {
  as_account env DBUS_SESSION_BUS_ADDRESS="$(cat "$U/session.bus")" gsettings get "$@" 2>/dev/null
}

# --- TUN mode ---
desk_write_prefs en tun
start_app app-tun.log
open_menu
desk_until desk_menu_has "$U/menu" "○ Disconnected" || fail "not disconnected at start"
choose Connect
answer_prompt 1 "bootstrap system"
LABEL=$(grep -o 'ip\.kelmar\.norvanetunnel\.tun\.[0-9A-F-]*' "$PK/prompt.1" | head -n1)
DESK_WAIT=90 desk_until desk_menu_has "$U/menu" "● Connected" || fail "not connected"
root_daemon || fail "no nv-client daemon of root's in the client namespace"
tun_device || fail "no tunnel device"
fetch_tunnel || fail "no page through the tunnel"
# The program checks the daemon every 2 s: after several checks it is still the same session.
desk_until eval '[ "$(daemon_age)" -ge 8 ]' || fail "the daemon did not stay up"
desk_menu_has "$U/menu" "● Connected" || fail "the session did not stay connected"
[ "$(prompts)" = 1 ] || fail "$(prompts) administrator prompts for one Connect"
open_menu
desk_shot "$SCREENS/desktop-menu-connected-tun-account-en.png" || fail "screenshot"
choose Disconnect
answer_prompt 2 "bootout system/$LABEL"
desk_until desk_menu_has "$U/menu" "○ Disconnected" || fail "not disconnected"
desk_until eval '! root_daemon' || fail "Disconnect left root's nv-client daemon running"
desk_until eval '! tun_device' || fail "Disconnect left the tunnel device"
desk_until eval '[ ! -e "/Library/LaunchDaemons/$LABEL.plist" ]' || fail "Disconnect left the daemon list"
quit_app
[ "$(prompts)" = 2 ] || fail "$(prompts) administrator prompts for one Connect and Disconnect"

# --- SOCKS mode ---
SOCKS_PORT=$(in_c python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
desk_write_prefs en socks "127.0.0.1:$SOCKS_PORT"
start_app app-socks.log
desk_until test -s "$U/session.bus" || fail "no session bus"
[ "$(gs org.gnome.system.proxy mode)" = "'none'" ] || fail "the desktop proxy is on before Connect"
proxy_names_listener() {
  [ "$(gs org.gnome.system.proxy mode)" = "'manual'" ] &&
    [ "$(gs org.gnome.system.proxy.socks host)" = "'127.0.0.1'" ] &&
    [ "$(gs org.gnome.system.proxy.socks port)" = "$SOCKS_PORT" ]
}
proxy_off() { [ "$(gs org.gnome.system.proxy mode)" = "'none'" ]; }
fetch_socks() {
  as_account curl -sS --max-time 20 --noproxy '' --socks5-hostname "127.0.0.1:$SOCKS_PORT" \
    http://10.92.0.1:8092/index.html
}
# Nothing may have gone through the port when these are checked: the program's own lookup of the
# exit address starts only with a first tunnel, so the log says so if anything did.
no_tunnel_yet() { ! grep -q 'tunnel open → ' "$NV_APP_HOME"/logs/*.log 2>/dev/null; }
connected_names_listener() { # WHEN
  desk_until desk_menu_has "$U/menu" "● Connected" || fail "not connected in SOCKS mode $1"
  proxy_names_listener ||
    fail "the menu says Connected $1 while the desktop proxy is $(gs org.gnome.system.proxy mode) (not 127.0.0.1:$SOCKS_PORT)"
  no_tunnel_yet || fail "something went through the port $1"
}
open_menu
choose Connect
connected_names_listener "after Connect"

# The client dies; the program starts the next one by itself, and says Connected again only once
# the proxy names that one's port.
client=$(pgrep -u "$ACCOUNT" -x nv-client) || fail "no nv-client of the account's"
kill -9 "$client"
desk_until eval 'c=$(pgrep -u "$ACCOUNT" -x nv-client) && [ "$c" != "$client" ]' ||
  fail "the program did not start nv-client again"
connected_names_listener "after nv-client was killed"
open_menu
desk_shot "$SCREENS/desktop-menu-socks-connected-idle-account-en.png" || fail "screenshot"
xdotool key Escape
desk_until eval '! desk_menu_visible "$U/menu"' || fail "the menu did not close"

# The client dies; another account takes the freed port at once (the program retries after 1 s).
client=$(pgrep -u "$ACCOUNT" -x nv-client) || fail "no nv-client of the account's"
# (Started as one program, so that its id is the taker's own.)
ip netns exec "$NSC" setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
print("waiting", flush=True)
while True:
    try:
        s.bind(("127.0.0.1", int(sys.argv[1])))
        break
    except OSError:
        time.sleep(0.01)
s.listen(8)
print("bound", flush=True)
while True:
    s.accept()[0].close()
' "$SOCKS_PORT" >"$W/taker.log" 2>&1 &
TAKER=$!
DESK_PIDS+=("$TAKER")
desk_until grep -q waiting "$W/taker.log" || fail "no other account waiting for the port"
kill -9 "$client"
desk_until grep -q bound "$W/taker.log" || fail "the freed port was not taken"
DESK_WAIT=30 desk_until proxy_off || fail "the desktop proxy still names a port the client lost"
desk_until desk_menu_has "$U/menu" "traffic NOT protected" ||
  fail "the menu does not say the traffic is not protected"
proxy_off || fail "the desktop proxy came back while the port is another account's"
open_menu
desk_shot "$SCREENS/desktop-menu-socks-lost-account-en.png" || fail "screenshot"
xdotool key Escape
desk_until eval '! desk_menu_visible "$U/menu"' || fail "the menu did not close"

# The port is free again: the next client holds it, and the proxy names it before any traffic.
kill "$TAKER"
wait "$TAKER" 2>/dev/null
desk_forget "$TAKER"
DESK_WAIT=90 connected_names_listener "once the port was free again"
page=$(fetch_socks) || fail "curl through SOCKS after the client came back"
[ "$page" = "hello to an ordinary account" ] || fail "wrong page through SOCKS: $page"
quit_app "Disconnect and Quit"
desk_until eval '! pgrep -u "$ACCOUNT" -x nv-client' || fail "Quit left nv-client running"
proxy_off || fail "Quit left the desktop proxy on"
[ "$(prompts)" = 2 ] || fail "SOCKS mode asked for the administrator password"
echo PASS
