# shellcheck shell=bash
# Shared steps of the desktop tests (sourced): a private X session with a window manager and an
# XEmbed tray, waiting without fixed sleeps, screenshots, the norvanetunnel: link handler in
# private XDG folders, and reading the program's test probe files (app/shell/TestProbe.h).
# The caller starts with desk_begin NAME (its folder, clean-up and fail).

DESK_PIDS=()

# A fresh DESK_WORK (also W) named after the test $1, removed at exit unless DESK_KEEP is set,
# and the fail the helpers call: the message, a screenshot as $SCREENS/desktop-$1-failed.png, and
# the tail of every log and probe file. A test with more to undo sets its own EXIT trap after.
desk_begin() { # NAME
  DESK_NAME=$1
  DESK_WORK=$(mktemp -d "${TMPDIR:-/tmp}/nv-desktop-$1.XXXXXX")
  W=$DESK_WORK
  trap 'desk_cleanup; [ -n "${DESK_KEEP:-}" ] || rm -rf "$DESK_WORK"' EXIT
  mkdir -p "$SCREENS"
}
fail() {
  echo "FAIL: $*"
  local f
  [ -n "${DISPLAY:-}" ] && desk_shot "$SCREENS/desktop-$DESK_NAME-failed.png"
  for f in "$DESK_WORK"/*.log "$DESK_WORK"/home/app/logs/*.log "$DESK_WORK"/tmp/*.log \
    "$DESK_WORK"/menu "$DESK_WORK"/focus "$DESK_WORK"/windows; do
    [ -f "$f" ] && { echo "== $f"; tail -n 30 "$f"; }
  done
  exit 1
}

# nv-testserver on loopback taking only a fresh token, with a fresh key, run through the command
# prefix given (as `ip netns exec NS`); sets KEY, TOKEN and SERVER_ADDR.
desk_start_tunnel_server() { # SERVER [LISTEN [PREFIX...]]
  local server=$1 listen=${2:-127.0.0.1:0}
  shift $(($# > 1 ? 2 : 1))
  KEY=$(python3 -c 'import secrets; print(secrets.token_hex(32))')
  TOKEN=tok-$(python3 -c 'import secrets; print(secrets.token_hex(8))')
  "$@" "$server" -key "$KEY" -token "$TOKEN" -listen "$listen" >"$DESK_WORK/server.out" \
    2>"$DESK_WORK/server.log" &
  DESK_PIDS+=("$!")
  desk_until grep -q '^listening tcp' "$DESK_WORK/server.out" || return 1
  SERVER_ADDR=$(grep -m1 '^listening tcp' "$DESK_WORK/server.out" | awk '{print $3}')
}

# Exits with 77 (skipped) when one of the tools is missing.
desk_need() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "skip: $t is missing"; exit 77; }
  done
}

# Starts a program in the background, its output in $DESK_WORK/NAME.log; kept for cleanup.
desk_spawn() {
  local name=$1
  shift
  # Emptied here, not by the child's own redirection: a process started again under the same
  # name must not have its wait read the ended one's "ready" before the child gets to run.
  : >"$DESK_WORK/$name.log"
  "$@" >>"$DESK_WORK/$name.log" 2>&1 &
  DESK_PIDS+=("$!")
}

# Takes a process that has ended off the list (so that cleanup never signals a reused id).
desk_forget() {
  local p kept=()
  for p in "${DESK_PIDS[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  DESK_PIDS=("${kept[@]}")
}

# Stops what was started, and the children of each (the client the program started outlives a
# program that is killed, as it outlives the main menu's Quit).
desk_cleanup() {
  local p
  for p in "${DESK_PIDS[@]}"; do
    kill $(pgrep -P "$p") "$p" 2>/dev/null
  done
  for p in "${DESK_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  DESK_PIDS=()
}

# Runs the command until it succeeds, polling, for at most $DESK_WAIT seconds (default 60).
desk_until() {
  local deadline=$((SECONDS + ${DESK_WAIT:-60}))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

desk_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Xvfb on a display it picks itself (DESK_SCREEN: its size, 1024x768 unless set), openbox and
# trayer; exports DISPLAY.
desk_start_x() {
  local fd_file=$DESK_WORK/display
  : >"$fd_file"
  Xvfb -displayfd 3 -screen 0 "${DESK_SCREEN:-1024x768}x24" -nolisten tcp -noreset 3>"$fd_file" >"$DESK_WORK/xvfb.log" 2>&1 &
  DESK_PIDS+=("$!")
  desk_until test -s "$fd_file" || return 1
  DISPLAY=:$(head -n1 "$fd_file")
  export DISPLAY
  # A calm backdrop instead of black, so that screenshots look like a desktop.
  convert -size "${DESK_SCREEN:-1024x768}" gradient:'#46586b'-'#1d252e' "$DESK_WORK/backdrop.png" &&
    display -window root "$DESK_WORK/backdrop.png"
  desk_spawn openbox openbox
  # The panel reserves its strip as a desktop's panel does (without it the work area was the
  # whole screen, and a window placed at its top had the title bar under the panel).
  desk_spawn trayer trayer --edge top --align right --widthtype percent --width 100 --height 28 \
    --transparent true --alpha 0 --tint 0x23282e --SetDockType true --SetPartialStrut true
  desk_until xdotool search --class trayer
}

# The whole screen as $1 (a PNG path), once drawing has settled: two captures in a row with the
# same pixels (PPM: pixels only, no time stamps).
desk_shot() {
  local a=$DESK_WORK/shot-a.ppm b=$DESK_WORK/shot-b.ppm deadline=$((SECONDS + ${DESK_WAIT:-60}))
  import -window root "$a" || return 1
  while :; do
    import -window root "$b" || return 1
    if cmp -s "$a" "$b" || ((SECONDS >= deadline)); then
      convert "$b" "$1"
      return
    fi
    mv "$b" "$a"
  done
}
# The screen's top right corner (where the tray is), three times enlarged, as $1.
desk_shot_tray() {
  desk_shot "$DESK_WORK/shot-tray.png" &&
    convert "$DESK_WORK/shot-tray.png" -crop 240x40+784+0 +repage -scale 300% "$1"
}

# Registers the program as the handler of norvanetunnel: links in the XDG folders of this
# environment (XDG_DATA_HOME, XDG_CONFIG_HOME), so that xdg-open starts it (or hands the link to
# the running one). $1: the program; $2: the desktop entry to install.
desk_install_link_handler() {
  local app=$1 entry=$2 apps=$XDG_DATA_HOME/applications
  mkdir -p "$apps" "$XDG_CONFIG_HOME"
  sed "s|^Exec=NorvaneTunnel |Exec=$app |" "$entry" >"$apps/norvanetunnel.desktop"
  xdg-mime default norvanetunnel.desktop x-scheme-handler/norvanetunnel
  [ "$(xdg-mime query default x-scheme-handler/norvanetunnel)" = norvanetunnel.desktop ]
}

# The screen rectangle "X Y W H" of the icon named $1 embedded in the tray (a window of that
# name inside one of trayer's windows).
desk_tray_icon_rect() {
  local w
  for w in $(xdotool search --class trayer); do
    xwininfo -tree -id "$w" | awk -v name="\"$1\":" '$2 == name {
      split($0, f, /  +/)
      for (i in f) if (f[i] ~ /^[0-9]+x[0-9]+[+-]/) { split(f[i], g, /[x+]/); wd = g[1]; ht = g[2] }
      if (match($0, /\+-?[0-9]+\+-?[0-9]+$/)) { split(substr($0, RSTART + 1), a, "+") }
      if (wd > 0) { print a[1], a[2], wd, ht; found = 1; exit }
    } END { exit !found }' && return 0
  done
  return 1
}

# The centre "X Y" of that icon.
desk_tray_icon_centre() {
  local r
  r=$(desk_tray_icon_rect "$1") || return 1
  # shellcheck disable=SC2086
  set -- $r
  echo $(($1 + $3 / 2)) $(($2 + $4 / 2))
}

# True once that icon has been drawn (more than the panel's two or so colours in its place).
desk_tray_icon_drawn() {
  local r colours
  r=$(desk_tray_icon_rect "$1") || return 1
  # shellcheck disable=SC2086
  set -- $r
  colours=$(import -window root -crop "${3}x${4}+${1}+${2}" +repage -format %k info:) || return 1
  ((colours > 4))
}

# From the menu probe file $1: true while the menu is shown.
desk_menu_visible() { [ "$(head -n1 "$1" 2>/dev/null)" = visible ]; }

# From the menu probe file $1: the centre "X Y" of the enabled item whose text is exactly $2.
desk_menu_item_centre() {
  awk -F'\t' -v want="$2" 'NR > 1 && $5 == 1 && $6 == want && $3 > 0 {
    print $1 + int($3/2), $2 + int($4/2); found=1; exit } END { exit !found }' "$1"
}

# From the menu probe file $1: true when some item's text contains $2.
desk_menu_has() { tail -n +2 "$1" 2>/dev/null | cut -f6 | grep -qF -- "$2"; }

# Opens the program's tray menu by clicking its icon; MENU is the file the program's menu probe
# writes (NV_TEST_MENU_GEOMETRY). The caller defines fail.
desk_open_menu() { # MENU
  local at
  desk_until desk_tray_icon_centre NorvaneTunnel || fail "no icon in the tray"
  at=$(desk_tray_icon_centre NorvaneTunnel)
  # shellcheck disable=SC2086
  xdotool mousemove $at click 1
  desk_until desk_menu_visible "$1" || fail "the menu did not open"
}

# Clicks the item TEXT of the open menu (or submenu).
desk_click_menu_item() { # MENU TEXT
  local at
  desk_until desk_menu_item_centre "$1" "$2" || fail "no item '$2' in the open menu"
  at=$(desk_menu_item_centre "$1" "$2")
  # shellcheck disable=SC2086
  xdotool mousemove $at click 1
}

# nv-fakeservice seeded so that its first account holds the token $4 and its configuration
# names the tunnel server $2 with key $3 (plain TCP), listening on $5 (default loopback), run
# through the command prefix that follows (as `ip netns exec NS`); sets DESK_API_PORT.
desk_start_service() { # FAKESERVICE SERVER_ADDR KEY TOKEN [LISTEN [PREFIX...]]
  python3 - "$(dirname "$1")/seed-default.json" "$DESK_WORK/seed.json" "$2" "$3" "$4" <<'PY'
import json, sys
src, dst, server, key, token = sys.argv[1:]
seed = json.load(open(src))
seed["config"].update(servers=[server], key=key, transport="tcp", obfs="none", tls=False)
seed["users"][0]["tokens"] = [token]
json.dump(seed, open(dst, "w"))
PY
  local service=$1 listen=${5:-127.0.0.1:0}
  DESK_SERVER=$2 DESK_TOKEN=$4
  shift 4
  shift $(($# > 0 ? 1 : 0))
  desk_spawn service "$@" "$service" --state-dir "$DESK_WORK/service" --seed "$DESK_WORK/seed.json" \
    --listen "$listen"
  desk_until grep -q '^ready' "$DESK_WORK/service.log" || return 1
  DESK_API_PORT=$(grep -m1 '^listening api' "$DESK_WORK/service.log" | sed -E 's/.*:([0-9]+)$/\1/')
}

# A web server on loopback serving the text $1 at /; sets DESK_HTTP_PORT.
desk_start_web() {
  mkdir -p "$DESK_WORK/www"
  echo "$1" >"$DESK_WORK/www/index.html"
  python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$DESK_WORK/www" \
    >"$DESK_WORK/http.log" 2>&1 &
  DESK_PIDS+=("$!")
  desk_until grep -q 'Serving HTTP on' "$DESK_WORK/http.log" || return 1
  DESK_HTTP_PORT=$(grep -m1 'Serving HTTP on' "$DESK_WORK/http.log" | sed -E 's/.* port ([0-9]+).*/\1/')
}

# The program's private world under DESK_WORK: home, XDG folders, temporary folder (its
# single-instance socket), the secret store in a file, no desktop session bus, and the probe
# files menu, windows and focus. $HOME/bin is one of the places it looks for the client.
desk_private_home() {
  local w=$DESK_WORK
  export HOME=$w/home NV_APP_HOME=$w/home/app NV_APP_SECRET_STORE=file TMPDIR=$w/tmp
  export XDG_DATA_HOME=$w/home/data XDG_CONFIG_HOME=$w/home/xdg-config XDG_STATE_HOME=$w/home/state
  export XDG_RUNTIME_DIR=$w/run XDG_CURRENT_DESKTOP='' DBUS_SESSION_BUS_ADDRESS=disabled:
  export NV_TEST_MENU_GEOMETRY=$w/menu NV_TEST_WINDOWS=$w/windows NV_TEST_FOCUS=$w/focus
  export QT_QPA_PLATFORM=xcb
  mkdir -p "$HOME/bin" "$NV_APP_HOME/config" "$XDG_RUNTIME_DIR" "$TMPDIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# Preferences of an account signed in with DESK_TOKEN to the service of desk_start_service, in
# language $1 and mode $2 ("socks" with the listen address $3, or "tun"). The service's
# certificate is made afresh each run, so no build-time pin can name it: the account trusts any
# certificate (its own setting), which is fine on loopback.
desk_write_prefs() { # LANG MODE [SOCKS]
  python3 - "$NV_APP_HOME/config/preferences.json" "$DESK_SERVER" "$DESK_API_PORT" \
    "$DESK_TOKEN" "${3:-127.0.0.1:1080}" "$1" "$2" <<'PY'
import json, sys
path, server, api, token, socks, lang, mode = sys.argv[1:]
cfg = {"server": server, "authProxyPort": api, "token": token, "lastEmail": "user@example.com",
       "mode": mode, "socksAddr": socks, "transport": "tcp", "obfs": "none",
       "tlsEnabled": False, "keyFirst": False, "keySession": False, "keyFirstMigrated": True,
       "tlsSkipVerify": True}
json.dump({"tunnelConfig": json.dumps(cfg), "appLanguage": lang}, open(path, "w"))
PY
}

# The visible window titled exactly $1 (its X id), if there is one.
desk_window() {
  local w
  for w in $(xdotool search --onlyvisible --name "$1" 2>/dev/null); do
    [ "$(xdotool getwindowname "$w")" = "$1" ] && { echo "$w"; return 0; }
  done
  return 1
}

# True when the window manager's active window is titled $1.
desk_active_is() { [ "$(xdotool getactivewindow getwindowname 2>/dev/null)" = "$1" ]; }

# From the focus probe file $1: true when the keyboard focus is in a widget of class $3 (and
# object name $4, unless empty) inside the window titled $2.
desk_focus_is() { # FOCUS TITLE CLASS [NAME]
  awk -F'\t' -v t="$2" -v c="$3" -v n="${4:-}" \
    'NR == 1 && $1 == t && (c == "" || $2 == c) && (n == "" || $3 == n) { ok = 1 } END { exit !ok }' "$1"
}

# From the windows probe file $1: the last block written for the window titled $2.
desk_window_block() { # WINDOWS TITLE
  awk -F'\t' -v t="$2" '$1 == "window" { keep = ($2 == t); if (keep) block = ""; next }
    keep { block = block $0 "\n" } END { printf "%s", block }' "$1"
}

# Clicks the button labelled $3 of the window titled $2, placed as the windows probe file $1
# last saw it.
desk_click_button() { # WINDOWS TITLE TEXT
  local win at
  win=$(desk_window "$2") || return 1
  at=$(desk_window_block "$1" "$2" | awk -F'\t' -v b="$3" '$1 == "button" && $2 == b { print $3, $4; exit }')
  [ -n "$at" ] || return 1
  # shellcheck disable=SC2086
  xdotool mousemove --window "$win" $at click 1
}

# Clicks the item $2 of the menu whose probe file is $1 (of its submenu $3, opened first), and
# waits until the menu has closed or the program APP_PID has ended.
desk_choose() { # MENU ITEM [SUBMENU]
  # shellcheck disable=SC2016 # expanded by the eval in each wait
  local menu=$1 closed='! desk_menu_visible "$menu" || ! kill -0 $APP_PID'
  # On a loaded display a click can reach a menu that has just been mapped before it takes the
  # pointer, and is lost. A submenu whose item has not shown this long after is clicked again;
  # a menu still open this long after its item was clicked is one whose click did nothing (an
  # activated item closes its menu first), so the item is clicked again where it now is, as a
  # user would, its submenu opened again if that closed meanwhile.
  if [ $# -gt 2 ]; then
    desk_click_menu_item "$menu" "$3"
    DESK_WAIT=10 desk_until desk_menu_item_centre "$menu" "$2" || desk_click_menu_item "$menu" "$3"
  fi
  desk_click_menu_item "$menu" "$2"
  DESK_WAIT=10 desk_until eval "$closed" && return 0
  if ! desk_menu_item_centre "$menu" "$2" >/dev/null && [ $# -gt 2 ]; then
    desk_click_menu_item "$menu" "$3"
  fi
  desk_click_menu_item "$menu" "$2"
  desk_until eval "$closed" || fail "the menu stayed open after '$2'"
}

# Starts the program (the command given) as APP_PID, its output in $DESK_WORK/NAME.log, and
# waits until it has written its menu probe file (NV_TEST_MENU_GEOMETRY of desk_private_home).
desk_start_app() { # NAME COMMAND...
  desk_spawn "$@"
  APP_PID=${DESK_PIDS[-1]}
  desk_until test -s "$NV_TEST_MENU_GEOMETRY"
}

# Two network namespaces, the client's $1 and the server's $2, joined by a veth pair ($3 in the
# client's, $4 in the server's) on the /24 network $5: the client .2 with its default route to
# the server .1; no IPv6 on the client's end. Not named veth*: the client's uplink detection must
# see an ordinary interface.
desk_netns_pair() { # NSC NSS CDEV SDEV NET
  local ns
  for ns in "$1" "$2"; do
    ip netns add "$ns" && ip -n "$ns" link set lo up || fail "netns $ns"
  done
  ip link add "$3" netns "$1" type veth peer name "$4" netns "$2" || fail "veth"
  ip -n "$1" addr add "$5.2/24" dev "$3" && ip -n "$1" link set "$3" up &&
    ip -n "$2" addr add "$5.1/24" dev "$4" && ip -n "$2" link set "$4" up &&
    ip -n "$1" route add default via "$5.1" || fail "addresses"
  ip netns exec "$1" sysctl -qw "net.ipv6.conf.$3.disable_ipv6=1"
}

# In the namespace $2: nv-testserver -tun on $3:9443 taking only a fresh token with a fresh key
# (sets KEY and TOKEN), its device $4 holding $5.1/24 and handing out $5.2; and a web server on
# $5.1:$6 serving the text $7 as index.html of the folder $8.
desk_start_tun_side() { # SERVER NS ADDR TUNDEV TUNNET HTTP_PORT TEXT DIR
  KEY=$(python3 -c 'import secrets; print(secrets.token_hex(32))')
  TOKEN=tok-$(python3 -c 'import secrets; print(secrets.token_hex(8))')
  ip netns exec "$2" "$1" -key "$KEY" -token "$TOKEN" -listen "$3:9443" -tun \
    -tun-dev "$4" -tun-cidr "$5.1/24" -tun-assign "$5.2/24 gw=$5.1" \
    >"$DESK_WORK/server.out" 2>"$DESK_WORK/server.log" &
  DESK_PIDS+=("$!")
  desk_until grep -q '^listening tcp' "$DESK_WORK/server.out" || fail "nv-testserver did not start"
  echo "$7" >"$8/index.html"
  ip netns exec "$2" python3 -u -m http.server "$6" --bind "$5.1" --directory "$8" \
    >"$DESK_WORK/http.log" 2>&1 &
  DESK_PIDS+=("$!")
  desk_until grep -q 'Serving HTTP on' "$DESK_WORK/http.log" || fail "no web server"
}

# Whatever the program left in the stand-in's launchd goes with the test, list and all.
desk_drop_launchd() {
  python3 - "$DESK_WORK/macemu-launchd/launchd.json" <<'PY' 2>/dev/null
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
}
