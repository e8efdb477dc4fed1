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
#  - TUN mode with the kill switch, the daemon ended by root from outside: booted out (its record
#    goes with it: launchctl can say nothing of it any more), SIGTERM by its process id, SIGKILL.
#    Each time the menu leaves Connected within seconds and says whether traffic is protected,
#    as the firewall and a direct fetch show: lifted and going out direct, or held.
#
#   client ns (program, account)           server ns (service, tunnel server, web server)
#   dtu0 172.31.8.2/24  ----------------  dtv0 172.31.8.1/24, utun92 10.92.0.1/24
#
# Exit 77 (skip) without root or a tool.
# Usage: desktop_user_test.sh APP NV_CLIENT NV_TESTSERVER NV_MACEMU NV_FAKESERVICE SCREENS_DIR
set -uo pipefail
APP=$1 CLIENT=$2 SERVER=$3 MACEMU=$4 FAKESERVICE=$5 SCREENS=$6
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/desktop_lib.sh"
[ "$(id -u)" = 0 ] || { echo "skip: needs root (an account of its own, network namespaces)"; exit 77; }
desk_need Xvfb openbox trayer xdotool xwininfo import curl python3 ip nft useradd userdel \
  setpriv dbus-run-session gsettings /usr/bin/python3
gsettings list-schemas 2>/dev/null | grep -qx org.gnome.system.proxy ||
  { echo "skip: no GNOME proxy settings schema"; exit 77; }

# Every folder the account reaches hangs off a path it may traverse.
TMPDIR=/tmp desk_begin user
chmod 755 "$W"
NSC=nvdu-c-$$ NSS=nvdu-s-$$ ACCOUNT=nvdu$$
U=$W/u PK=$W/pk
in_c() { ip netns exec "$NSC" "$@"; }
account_pids() { ps -o pid= -u "$ACCOUNT" 2>/dev/null; }
cleanup() {
  local pids p
  # The account's processes go first (by their ids), then root's daemons of this test.
  if id "$ACCOUNT" >/dev/null 2>&1; then
    pids=$(account_pids)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null
  fi
  desk_drop_launchd
  desk_cleanup
  for ns in "$NSC" "$NSS"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  if id "$ACCOUNT" >/dev/null 2>&1; then
    for p in $(account_pids); do kill -9 "$p" 2>/dev/null; done
    userdel "$ACCOUNT" 2>/dev/null
  fi
  [ -n "${ROOT_BIN:-}" ] && rm -rf "$ROOT_BIN"
  [ -n "${DESK_KEEP:-}" ] || rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$SCREENS" "$W/bin" "$PK" "$W/www"
chmod 755 "$W/bin" "$PK"

useradd -M -d "$U/home" -s /usr/sbin/nologin -U "$ACCOUNT" || fail "useradd"
UID_T=$(id -u "$ACCOUNT") GID_T=$(id -g "$ACCOUNT")

desk_start_x || fail "no X session with a tray"
desk_netns_pair "$NSC" "$NSS" dtu0 dtv0 172.31.8
desk_start_tun_side "$SERVER" "$NSS" 172.31.8.1 utun92 10.92.0 8092 "hello to an ordinary account" "$W/www"
desk_start_service "$FAKESERVICE" 172.31.8.1:9443 "$KEY" "$TOKEN" 172.31.8.1:0 \
  ip netns exec "$NSS" || fail "nv-fakeservice did not start"

# The programs where the account may run them; root runs nv-client only from a path that no one
# but root can change, as a package installs it.
install -m 755 "$APP" "$W/bin/NorvaneTunnel" && install -m 755 "$MACEMU" "$W/bin/nv-macemu" ||
  fail "cannot copy the programs"
for base in /run /var/lib; do [ -d "$base" ] && [ -w "$base" ] && break; done
ROOT_BIN=$(mktemp -d "$base/nv-desktop-user.XXXXXX") || fail "no root-only folder for nv-client"
chmod 755 "$ROOT_BIN"
install -m 755 "$CLIENT" "$ROOT_BIN/nv-client" || fail "cannot install nv-client"
# The account's pkexec; the machine's settings (where its stand-ins keep their state) are root's.
printf '#!/bin/sh\nexec python3 %s ask %s "$@"\n' "$HERE/pkexec_standin.py" "$PK/socket" \
  >"$W/bin/pkexec"
chmod 755 "$W/bin/pkexec"
ip netns exec "$NSC" python3 -u "$HERE/pkexec_standin.py" serve "$PK/socket" "$PK" "$UID_T" \
  NV_MACEMU="$W/bin/nv-macemu" NV_MACEMU_STATE_DIR="$W/macemu" >"$W/pkexec.log" 2>&1 &
DESK_PIDS+=("$!")
desk_until grep -q '^ready' "$W/pkexec.log" || fail "the pkexec stand-in did not start"

# The account's world: home, XDG folders, runtime folder (0700), its temporary folder, the probe
# files; written as root, then handed to the account.
export NV_APP_HOME=$U/home/app
mkdir -p "$U/home/bin" "$NV_APP_HOME/config" "$U/run" "$U/tmp" "$U/home/xdg-config" \
  "$U/home/data" "$U/home/state"
ln -s "$ROOT_BIN/nv-client" "$U/home/bin/nv-client"
ACCOUNT_ENV=(HOME="$U/home" USER="$ACCOUNT" LOGNAME="$ACCOUNT" PATH="$W/bin:/usr/bin:/bin"
  NV_APP_HOME="$NV_APP_HOME" NV_APP_SECRET_STORE=file TMPDIR="$U/tmp"
  XDG_DATA_HOME="$U/home/data" XDG_CONFIG_HOME="$U/home/xdg-config"
  XDG_STATE_HOME="$U/home/state" XDG_RUNTIME_DIR="$U/run" XDG_CURRENT_DESKTOP=
  GSETTINGS_BACKEND=dconf DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb
  NV_TEST_MENU_GEOMETRY="$U/menu" NV_TEST_WINDOWS="$U/windows" NV_TEST_FOCUS="$U/focus"
  NV_MACEMU="$W/bin/nv-macemu" NV_MACEMU_STATE_DIR="$W/macemu")
# Runs a command as the account in the client namespace, with the account's environment only.
as_account() {
  in_c setpriv --reuid="$UID_T" --regid="$GID_T" --init-groups -- env -i "${ACCOUNT_ENV[@]}" "$@"
}
own() { chown -R "$UID_T:$GID_T" "$U" && chmod 700 "$U" "$U/run"; }

# One run of the program as the account, in a desktop session bus of its own (dconf on it).
start_app() { # LOG
  rm -f "$U/menu" "$U/bus"
  own
  as_account dbus-run-session -- sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS" >"$0.bus"; exec "$1"' \
    "$U/session" "$W/bin/NorvaneTunnel" >"$W/$1" 2>&1 &
  APP_PID=$!
  DESK_PIDS+=("$APP_PID")
  desk_until test -s "$U/menu" || fail "the program did not build its menu"
}
quit_app() { # [ITEM]
  open_menu
  choose "${1:-Quit}"
  desk_until eval "! kill -0 $APP_PID" || fail "Quit did not end the program"
  wait "$APP_PID"
  desk_forget "$APP_PID"
}
open_menu() { desk_open_menu "$U/menu"; }
choose() { desk_choose "$U/menu" "$1"; }
prompts() { ls "$PK"/prompt.* 2>/dev/null | wc -l; }
# Waits for prompt N, checks that it is for what $2 says, and answers yes.
answer_prompt() { # N TEXT
  DESK_WAIT=90 desk_until test -e "$PK/prompt.$1" || fail "no administrator prompt $1"
  grep -qF -- "$2" "$PK/prompt.$1" || fail "prompt $1 is not for '$2': $(cat "$PK/prompt.$1")"
  echo yes >"$PK/answer.$1"
}
root_daemon() { ip netns pids "$NSC" | xargs -r ps -o user=,comm= -p | grep -q '^root *nv-client$'; }
daemon_age() { ip netns pids "$NSC" | xargs -r ps -o etimes=,comm= -p | awk '$2 == "nv-client" { print $1; exit }'; }
tun_device() { ip -n "$NSC" -o link show | grep -q ': utun[0-9]*:'; }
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
page=$(as_account curl -sS --max-time 20 http://10.92.0.1:8092/index.html) ||
  fail "curl through the tunnel"
[ "$page" = "hello to an ordinary account" ] || fail "wrong page through the tunnel: $page"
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

# --- TUN mode with the kill switch: the daemon ended from outside ---
# A web server on a second address of the server's link: reached only past the tunnel.
ip -n "$NSS" addr add 172.31.8.3/24 dev dtv0 || fail "no second address on the server's link"
mkdir -p "$W/direct" && echo "direct" >"$W/direct/index.html"
ip netns exec "$NSS" python3 -u -m http.server 8093 --bind 172.31.8.3 --directory "$W/direct" \
  >"$W/direct.log" 2>&1 &
DESK_PIDS+=("$!")
desk_until grep -q 'Serving HTTP on' "$W/direct.log" || fail "no direct web server"
direct_fetch() {
  [ "$(as_account curl -sS --max-time 5 http://172.31.8.3:8093/index.html 2>/dev/null)" = direct ]
}
firewall() { in_c nft list table inet nv_pf >/dev/null 2>&1; }
daemon_pid() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]]["pid"])' \
    "$W/macemu-launchd/launchd.json" "$LABEL"
}
connect_tun() { # PROMPT
  answer_prompt "$1" "bootstrap system"
  LABEL=$(grep -o 'ip\.kelmar\.norvanetunnel\.tun\.[0-9A-F-]\{36\}' "$PK/prompt.$1" | head -n1)
  DESK_WAIT=90 desk_until desk_menu_has "$U/menu" "● Connected" || fail "not connected (prompt $1)"
  desk_until firewall || fail "no kill switch while connected (prompt $1)"
  ! direct_fetch || fail "a direct fetch went out past the kill switch (prompt $1)"
}
# Within seconds of the end the menu says neither Connected nor more than is true.
ended() { # HOW SAYS SHOT
  DESK_WAIT=10 desk_until eval '! desk_menu_has "$U/menu" "● Connected"' ||
    fail "the menu still says Connected after $1"
  DESK_WAIT=10 desk_until desk_menu_has "$U/menu" "$2" || fail "the menu does not say '$2' after $1"
  open_menu
  desk_shot "$SCREENS/desktop-menu-tun-daemon-$3-account-en.png" || fail "screenshot"
  xdotool key Escape
  desk_until eval '! desk_menu_visible "$U/menu"' || fail "the menu did not close"
}
desk_write_prefs en tun
python3 - "$NV_APP_HOME/config/preferences.json" <<'PY'
import json, sys
prefs = json.load(open(sys.argv[1]))
cfg = json.loads(prefs["tunnelConfig"])
cfg["killSwitch"] = True
prefs["tunnelConfig"] = json.dumps(cfg)
json.dump(prefs, open(sys.argv[1], "w"))
PY
start_app app-tun-ended.log
open_menu
choose Connect
connect_tun 3
# Booted out by root: its record is gone, and only its process and its last lines tell its end.
in_c env NV_MACEMU_STATE_DIR="$W/macemu" "$W/bin/nv-macemu" launchctl bootout "system/$LABEL" ||
  fail "root's boot-out of the account's daemon failed"
ended "a boot-out from outside" "traffic NOT protected" booted-out
firewall && fail "the kill switch outlived the booted-out daemon"
direct_fetch || fail "no direct fetch once the daemon was booted out"
connect_tun 4
kill -TERM "$(daemon_pid)" || fail "no daemon to end"
ended "SIGTERM" "traffic NOT protected" terminated
firewall && fail "the kill switch outlived the daemon's SIGTERM"
direct_fetch || fail "no direct fetch once the daemon ended"
connect_tun 5
# A crash leaves root's firewall: nothing goes out, and the menu says so.
kill -KILL "$(daemon_pid)" || fail "no daemon to kill"
ended "SIGKILL" "traffic held by the kill switch" crashed
firewall || fail "the crashed daemon's kill switch is gone"
direct_fetch && fail "a direct fetch went out while the kill switch holds"
open_menu
choose Disconnect
desk_until desk_menu_has "$U/menu" "○ Disconnected" || fail "not disconnected"
quit_app
echo PASS
