#!/usr/bin/env bash
# A tunnel server that dies under a connected SOCKS session, through the real program in a real
# X session (Xvfb, openbox, trayer), with the real client, nv-testserver and nv-fakeservice.
# Connect, a page through the SOCKS port; the server killed by its process id, a request through
# the port fails: the menu's status line reads the not-answering state, the icon carries the
# alert mark and one notification is shown; the server started again on the same address: the
# program's own retries bring the status line back to Connected and a page comes through again.
# Then TLS stored while the server serves none: every tunnel fails for that one cause, and the
# menu says so under the status line, with what to change.
# Once in English and once in Russian, with screenshots of the open menu and of the tray in
# SCREENS_DIR. Exit 77 (skip) when a tool is missing.
# Usage: desktop_outage_test.sh APP NV_CLIENT NV_TESTSERVER NV_MACEMU NV_FAKESERVICE SCREENS_DIR
set -uo pipefail
APP=$1 CLIENT=$2 SERVER=$3 MACEMU=$4 FAKESERVICE=$5 SCREENS=$6
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/desktop_lib.sh"
desk_need Xvfb openbox trayer xdotool xwininfo import curl python3

desk_begin outage
mkdir -p "$SCREENS" "$W/macemu"
desk_start_x || fail "no X session with a tray"

# A port of its own (bound, then given up) so that the server can come back on the same one.
desk_start_tunnel_server "$SERVER" "127.0.0.1:$(desk_free_port)" || fail "nv-testserver did not start"
SERVER_PID=${DESK_PIDS[-1]}

desk_start_service "$FAKESERVICE" "$SERVER_ADDR" "$KEY" "$TOKEN" || fail "nv-fakeservice did not start"
desk_start_web "hello through the tunnel" || fail "no web server"
PAGE=http://127.0.0.1:$DESK_HTTP_PORT/

desk_private_home
export NV_MACEMU=$MACEMU NV_MACEMU_STATE_DIR=$W/macemu
export NV_TEST_ICON=$W/icon NV_TEST_NOTIFICATIONS=$W/notifications
ln -s "$CLIENT" "$HOME/bin/nv-client"
SOCKS=127.0.0.1:$(desk_free_port)

fetch() { curl -sS --max-time 20 --noproxy '' --socks5-hostname "$SOCKS" "$PAGE"; }
icon_is() { [ "$(cat "$W/icon" 2>/dev/null)" = "$1" ]; }
notifications() { [ -f "$W/notifications" ] && wc -l <"$W/notifications" || echo 0; }

# The same server, key and token, on the address the client knows.
restart_server() {
  "$SERVER" -key "$KEY" -token "$TOKEN" -listen "$SERVER_ADDR" >"$W/server-again.out" \
    2>>"$W/server.log" &
  SERVER_PID=$!
  DESK_PIDS+=("$SERVER_PID")
  desk_until grep -q '^listening tcp' "$W/server-again.out"
}

open_menu() { desk_open_menu "$W/menu"; }
close_menu() {
  xdotool key Escape
  desk_until eval '! desk_menu_visible "$W/menu"' || fail "the menu did not close"
}

# One run in language $1; $2: Connect, $3: Connected, $4: the not-answering line, $5: Disconnect.
session() {
  local lang=$1 connect=$2 connected=$3 lost=$4 disconnect=$5 page
  desk_write_prefs "$lang" socks "$SOCKS"
  rm -f "$W/menu" "$W/icon" "$W/notifications"
  desk_start_app "app-$lang" "$APP" || fail "$lang: the program did not build its menu"
  desk_until desk_tray_icon_drawn NorvaneTunnel || fail "$lang: no icon in the tray"

  open_menu
  desk_choose "$W/menu" "$connect"
  desk_until desk_menu_has "$W/menu" "● $connected" || fail "$lang: not connected"
  page=$(fetch) || fail "$lang: curl through SOCKS failed"
  [ "$page" = "hello through the tunnel" ] || fail "$lang: wrong page through SOCKS: $page"
  desk_until icon_is "#28cd41" || fail "$lang: the icon is not green: $(cat "$W/icon")"

  # The server dies; the next request through the port finds it gone, as a browser's would.
  kill -KILL "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null
  desk_forget "$SERVER_PID"
  fetch >/dev/null 2>&1 && fail "$lang: a page came through with the server gone"
  DESK_WAIT=15 desk_until desk_menu_has "$W/menu" "○ $lost" ||
    fail "$lang: the status line does not read '$lost'"
  desk_menu_has "$W/menu" "● $connected" && fail "$lang: still '● $connected' with the server gone"
  desk_until icon_is "#ff9500 alert" || fail "$lang: the icon has no alert mark: $(cat "$W/icon")"
  [ "$(notifications)" = 1 ] || fail "$lang: $(notifications) notifications, not one"
  # Disconnect stays offered: the session is still the user's to end.
  open_menu
  desk_until desk_menu_has "$W/menu" "$disconnect" || fail "$lang: no '$disconnect' item"
  desk_shot "$SCREENS/desktop-menu-server-not-answering-$lang.png" || fail "screenshot"
  close_menu
  desk_shot_tray "$SCREENS/desktop-tray-closeup-server-not-answering-$lang.png" || fail "screenshot"

  # Back on the same address: the program's retries find it without any request of ours.
  restart_server || fail "$lang: nv-testserver did not start again"
  desk_until desk_menu_has "$W/menu" "● $connected" || fail "$lang: not connected again"
  desk_until icon_is "#28cd41" || fail "$lang: the icon is not green again: $(cat "$W/icon")"
  page=$(fetch) || fail "$lang: curl through SOCKS failed after the server came back"
  [ "$page" = "hello through the tunnel" ] || fail "$lang: wrong page: $page"
  [ "$(notifications)" = 1 ] || fail "$lang: the recovery notified again"

  # The program leaves its client running when it is killed: that one is stopped by its id.
  local client
  client=$(pgrep -P "$APP_PID" -x nv-client) || fail "$lang: no client started by the program"
  kill "$APP_PID" "$client"
  wait "$APP_PID" 2>/dev/null
  desk_forget "$APP_PID"
  desk_until eval "! kill -0 $client" || fail "$lang: the client did not stop"
}

# TLS is stored (an answer of the service may switch it on, never off) and the server serves
# none: $1 language, $2 Connect, $3 Connected, $4 the menu's line that says why.
tls_mismatch() {
  local lang=$1 connect=$2 connected=$3 hint=$4 client i
  desk_write_prefs "$lang" socks "$SOCKS"
  python3 - "$NV_APP_HOME/config/preferences.json" <<'PY'
import json, sys
prefs = json.load(open(sys.argv[1]))
cfg = json.loads(prefs["tunnelConfig"])
cfg["tlsEnabled"] = True
prefs["tunnelConfig"] = json.dumps(cfg)
json.dump(prefs, open(sys.argv[1], "w"))
PY
  rm -f "$W/menu"
  desk_start_app "app-tls-$lang" "$APP" || fail "$lang: the program did not build its menu"
  open_menu
  desk_choose "$W/menu" "$connect"
  desk_until desk_menu_has "$W/menu" "● $connected" || fail "$lang: the client holds no port"
  desk_menu_has "$W/menu" "⚠ " && fail "$lang: a failure explained before any failure"
  for i in 1 2 3; do
    fetch >/dev/null 2>&1 && fail "$lang: a page came through TLS to a server without it"
  done
  desk_until desk_menu_has "$W/menu" "⚠ $hint" || fail "$lang: the menu does not say '$hint'"
  open_menu
  desk_shot "$SCREENS/desktop-menu-tls-mismatch-$lang.png" || fail "screenshot"
  close_menu
  client=$(pgrep -P "$APP_PID" -x nv-client) || fail "$lang: no client started by the program"
  kill "$APP_PID" "$client"
  wait "$APP_PID" 2>/dev/null
  desk_forget "$APP_PID"
  desk_until eval "! kill -0 $client" || fail "$lang: the client did not stop"
}

session en Connect Connected "Server not answering — retrying" Disconnect
session ru Подключить Подключено "Сервер не отвечает — повторяем" Отключить
tls_mismatch en Connect Connected "The server does not use TLS on this port: turn TLS off in Settings"
tls_mismatch ru Подключить Подключено "Сервер не использует TLS на этом порту: выключите TLS в Настройках"
echo PASS
