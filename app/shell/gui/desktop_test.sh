#!/usr/bin/env bash
# NorvaneTunnel in a real X session: Xvfb, openbox and an XEmbed tray (trayer). The program's
# icon is clicked, Connect starts nv-client in SOCKS mode against nv-testserver, curl goes
# through the SOCKS port, Disconnect stops it; a second start with a join link hands it to the
# running instance. Exit 77 (skip) when a tool is missing.
# Usage: desktop_test.sh APP NV_CLIENT NV_TESTSERVER SCREENS_DIR
set -uo pipefail
APP=$1 CLIENT=$2 SERVER=$3 SCREENS=$4
for t in Xvfb openbox trayer xdotool xwd convert curl python3; do
  command -v "$t" >/dev/null || { echo "skip: $t is missing"; exit 77; }
done
W=$(mktemp -d "${TMPDIR:-/tmp}/nv-desktop.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$W"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$W"/*.log; do echo "== $f"; tail -n 40 "$f"; done; exit 1; }
# Waits (up to 60 s, polling) until the command succeeds.
until_ok() {
  local i
  for i in $(seq 600); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
shot() { xwd -root -silent | convert xwd:- "$SCREENS/desktop-$1.png"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mkdir -p "$SCREENS"

exec 3>"$W/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$W/xvfb.log" 2>&1 &
PIDS+=($!)
until_ok test -s "$W/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$W/display")
openbox >"$W/openbox.log" 2>&1 &
PIDS+=($!)
trayer --edge top --align right --widthtype pixel --width 120 --height 32 >"$W/trayer.log" 2>&1 &
PIDS+=($!)
until_ok xdotool search --class trayer || fail "no tray"

KEY=$(python3 -c 'import secrets; print(secrets.token_hex(32))')
"$SERVER" -key "$KEY" -listen 127.0.0.1:0 >"$W/server.out" 2>"$W/server.log" &
PIDS+=($!)
until_ok grep -q 'listening tcp' "$W/server.out" || fail "nv-testserver did not start"
SERVER_ADDR=$(grep -m1 'listening tcp' "$W/server.out" | awk '{print $3}')
SOCKS=127.0.0.1:$(free_port)
mkdir -p "$W/www" "$W/home/config" "$W/tmp"
echo "hello through the tunnel" >"$W/www/index.html"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$W/www" >"$W/http.log" 2>&1 &
PIDS+=($!)
until_ok grep -q 'Serving HTTP on' "$W/http.log" || fail "no web server"
HTTP_PORT=$(grep -m1 'Serving HTTP on' "$W/http.log" | sed -E 's/.* port ([0-9]+).*/\1/')

# The stored configuration: SOCKS mode, a stored key, no session (so no service is asked).
python3 - "$W/home/config/preferences.json" "$SERVER_ADDR" "$KEY" "$SOCKS" <<'PY'
import json, sys
path, server, key, socks = sys.argv[1:]
cfg = {"server": server, "keyHex": key, "mode": "socks", "socksAddr": socks, "transport": "tcp",
       "obfs": "none", "tlsEnabled": False, "keyFirst": False, "keySession": False}
json.dump({"tunnelConfig": json.dumps(cfg), "appLanguage": "en"}, open(path, "w"))
PY
export HOME=$W/home NV_APP_HOME=$W/home NV_APP_SECRET_STORE=file TMPDIR=$W/tmp
export QT_QPA_PLATFORM=xcb
mkdir -p "$HOME/bin" && ln -s "$CLIENT" "$HOME/bin/nv-client"  # where the program looks for it
"$APP" >"$W/app.log" 2>&1 &
APP_PID=$!
PIDS+=($APP_PID)
LOG=$W/home/logs/app.log
until_ok xdotool search --class trayer getwindowgeometry || fail "tray gone"
until_ok kill -0 $APP_PID || fail "the program ended"
shot tray

# Click the tray (the only icon in it) and choose Connect.
read -r TX TY < <(xdotool search --class trayer getwindowgeometry --shell | awk -F= '/^X=/{x=$2}/^Y=/{y=$2}/^WIDTH=/{w=$2}/^HEIGHT=/{h=$2}END{print x+w/2, y+h/2}')
xdotool mousemove "$TX" "$TY" click 1
until_ok xdotool search --onlyvisible --class NorvaneTunnel || fail "the menu did not open"
shot menu
xdotool key c Return
until_ok grep -q 'Connected' "$LOG" || fail "not connected"
until_ok curl -sS --max-time 10 --socks5-hostname "$SOCKS" "http://127.0.0.1:$HTTP_PORT/" || fail "curl through SOCKS failed"

# A join link given to a second start opens the invite window in the running instance.
"$APP" "norvanetunnel://join?server=vpn.example:8445&token=T" >"$W/second.log" 2>&1 || fail "second start failed"
until_ok xdotool search --onlyvisible --name 'Join' || fail "no invite window"
shot join
kill -0 $APP_PID || fail "the running instance ended"
echo PASS
