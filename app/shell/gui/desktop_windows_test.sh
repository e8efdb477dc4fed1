#!/usr/bin/env bash
# Every window of NorvaneTunnel's status menu, opened through the running program in a real X
# session (Xvfb, openbox, trayer, xdotool), signed in to nv-fakeservice: each menu item that
# opens a window (or an alert) brings it up with its title, active, with the keyboard focus in
# its first field (a window without one: anywhere in it; an alert: its default button); the
# close key (Ctrl+W in English, Escape in Russian) closes it. Share Access, opened three times
# on the 1024x768 screen, comes up centred in the work area each time, where the first opening
# put it. Then Logs → Clear with
# the real nv-client through nv-testserver: the cleared lines are gone, a new client line
# arrives alone, and closing and reopening the window does not bring the cleared ones back;
# the application's log file keeps them.
# Exit 77 (skip) when a tool is missing.
# Usage: desktop_windows_test.sh APP NV_CLIENT NV_TESTSERVER NV_FAKESERVICE SCREENS_DIR
set -uo pipefail
APP=$1 CLIENT=$2 SERVER=$3 FAKESERVICE=$4 SCREENS=$5
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/desktop_lib.sh"
desk_need Xvfb openbox trayer xdotool xwininfo xprop import curl python3

desk_begin windows
mkdir -p "$SCREENS" "$W/www" "$W/tmp"
desk_start_x || fail "no X session with a tray"

# The tunnel server accepts only the account's token; the service hands out its address and key.
desk_start_tunnel_server "$SERVER" || fail "nv-testserver did not start"
desk_start_service "$FAKESERVICE" "$SERVER_ADDR" "$KEY" "$TOKEN" || fail "nv-fakeservice did not start"
desk_start_web "hello through the tunnel" || fail "no web server"

desk_private_home
ln -s "$CLIENT" "$HOME/bin/nv-client"
SOCKS=127.0.0.1:$(desk_free_port)

open_menu() { desk_open_menu "$W/menu"; }
choose() { desk_choose "$W/menu" "$@"; } # an item of the menu, or of the submenu $2 opened first

start_app() { # language
  desk_write_prefs "$1" socks "$SOCKS"
  rm -f "$W/menu" "$W/windows" "$W/focus"
  desk_start_app "app-$1" "$APP" || fail "$1: the program did not build its menu"
}
quit_app() { # the Quit item's text
  open_menu
  choose "$1"
  desk_until eval "! kill -0 $APP_PID" || fail "'$1' did not end the program"
  wait "$APP_PID"
  desk_forget "$APP_PID"
}

# True when window $1 lies, frame and title bar included, within the work area the window
# manager leaves beside the panel, where its title can be dragged.
within_work_area() {
  local info ay ry h area
  info=$(xwininfo -id "$1") || return 1
  ay=$(awk -F: '/Absolute upper-left Y/ { print $2 + 0 }' <<<"$info")
  ry=$(awk -F: '/Relative upper-left Y/ { print $2 + 0 }' <<<"$info")
  h=$(awk -F: '/^ *Height/ { print $2 + 0 }' <<<"$info")
  area=$(xprop -root _NET_WORKAREA | sed 's/.*= //' | cut -d, -f2,4 | tr -d ' ')
  [ $((ay - ry)) -ge "${area%,*}" ] && [ $((ay + h)) -le $((${area%,*} + ${area#*,})) ]
}

# One window: the submenu holding the item ("" for the top menu), the item, the window's title,
# the class of the widget that must have the focus and its object name ("" for any).
walk_one() {
  local holder=$1 item=$2 title=$3 cls=$4 name=$5 close=$6 win
  open_menu
  if [ -n "$holder" ]; then choose "$item" "$holder"; else choose "$item"; fi
  desk_until desk_window "$title" || fail "'$item' opened no window '$title'"
  win=$(desk_window "$title")
  desk_until desk_active_is "$title" || fail "'$title' is not the active window"
  desk_until within_work_area "$win" ||
    fail "'$title' leaves the work area ($(xprop -root _NET_WORKAREA)): $(xwininfo -id "$win" | tr -s ' \n' ' ')"
  desk_until desk_focus_is "$W/focus" "$title" "$cls" "$name" ||
    fail "'$title': the focus is not in $cls '$name' but in: $(cat "$W/focus")"
  xdotool key --clearmodifiers "$close"
  desk_until eval '[ -z "$(desk_window "$title")" ]' || fail "'$close' did not close '$title'"
}

# The client area of window $1 as "X Y W H" on the screen.
client_rect() {
  xwininfo -id "$1" | awk -F: '/Absolute upper-left X/ { x = $2 + 0 } /Absolute upper-left Y/ { y = $2 + 0 }
    /^ *Width/ { w = $2 + 0 } /^ *Height/ { h = $2 + 0 } END { print x, y, w, h }'
}

# True when rectangle "X Y W H" $1 has its middle within 40 pixels of the work area's middle
# across, and lies lower than the work area's top by at least a third of the room left over
# (a window pushed to the top has none).
centred() {
  local x y w h ax ay aw ah
  read -r x y w h <<<"$1"
  read -r ax ay aw ah <<<"$(xprop -root _NET_WORKAREA | sed 's/.*= //' | cut -d, -f1-4 | tr -d ' ' | tr , ' ')"
  local dx=$(((x + w / 2) - (ax + aw / 2)))
  [ "${dx#-}" -le 40 ] && [ $((y - ay)) -ge $(((ah - h) / 3)) ]
}

# A window opened a second (and third) time from the menu comes up where the first opening
# put it, centred in the work area, not at the top of the screen; one the user moved comes up
# where they left it.
opens_in_place() { # submenu item title close-key
  local first="" now win i
  for i in 1 2 3; do
    open_menu
    choose "$2" "$1"
    desk_until desk_window "$3" || fail "'$2' opened no window '$3' (opening $i)"
    win=$(desk_window "$3")
    desk_until desk_active_is "$3" || fail "'$3' is not the active window (opening $i)"
    # Its content settles (a list loading from the service) before it is measured.
    desk_until eval 'now=$(client_rect "$win"); sleep 0.3; [ "$now" = "$(client_rect "$win")" ]'
    now=$(client_rect "$win")
    centred "$now" || { desk_shot "$SCREENS/desktop-windows-$i-placed.png"; fail "'$3' opening $i is not centred: $now in $(xprop -root _NET_WORKAREA)"; }
    [ -z "$first" ] && first=$now
    [ "$now" = "$first" ] || fail "'$3' opening $i at $now, the first at $first"
    xdotool key --clearmodifiers "$4"
    desk_until eval '[ -z "$(desk_window "$3")" ]' || fail "'$4' did not close '$3'"
  done
  # Moved by the user, it opens again where they left it.
  open_menu
  choose "$2" "$1"
  desk_until desk_window "$3" || fail "'$2' opened no window '$3' (to be moved)"
  win=$(desk_window "$3")
  xdotool windowmove "$win" 60 140
  desk_until eval '[ "$(client_rect "$win")" != "$first" ]' || fail "'$3' could not be moved"
  desk_until eval 'first=$(client_rect "$win"); sleep 0.3; [ "$first" = "$(client_rect "$win")" ]'
  xdotool key --clearmodifiers "$4"
  desk_until eval '[ -z "$(desk_window "$3")" ]' || fail "'$4' did not close '$3' (moved)"
  open_menu
  choose "$2" "$1"
  desk_until desk_window "$3" || fail "'$2' opened no window '$3' (after the move)"
  win=$(desk_window "$3")
  desk_until eval '[ "$(client_rect "$win")" = "$first" ]' ||
    fail "'$3' moved to $first opened again at $(client_rect "$win")"
  xdotool key --clearmodifiers "$4"
  desk_until eval '[ -z "$(desk_window "$3")" ]' || fail "'$4' did not close '$3' (reopened)"
}

# Each row: submenu|item|window title|focus class (empty: any)|focus object name (empty: any)
walk() { # language, close key, rows on stdin
  local holder item title cls name
  while IFS='|' read -r holder item title cls name; do
    [ -n "$item" ] || continue
    walk_one "$holder" "$item" "$title" "$cls" "$name" "$2" </dev/null
  done
}

start_app en
# Before any other opening: its first opening is the one the later ones are held to.
opens_in_place Account "Share Access…" "Norvane Tunnel — Share Access" ctrl+w
walk en ctrl+w <<'ROWS'
Account|Pay…|Norvane Tunnel — Pay||
Account|Share Access…|Norvane Tunnel — Share Access|QLineEdit|
Networks|My Networks…|Norvane Tunnel — My Networks|QLineEdit|
Networks|I Have an Invite…|Norvane Tunnel — I Have an Invite|QLineEdit|
|Support Chat…|Norvane Tunnel — Support Chat|ChatInput|
App|Logs…|Norvane Tunnel — Logs|QTextEdit|
App|Managed Routes…|Norvane Tunnel — Managed Routes|QPushButton|
App|Settings…|Norvane Tunnel — Settings||
Bypass profile|Edit Profiles…|Norvane Tunnel — Settings||
Account|Approve New Device…|Approve New Device|QPushButton|alertButton0
Bypass profile|Check a site that will not open…|Check a site that will not open…|QPushButton|alertButton0
ROWS


# Logs → Clear, connected through the real client: its lines reach the window as they come.
logs_text() { desk_window_block "$W/windows" "$LOGS" | awk -F'\t' '$1 == "text" { print $3 }'; }
logs_has() { logs_text | grep -qF -- "$1"; }
logs_lack() { ! logs_text | grep -qF -- "$1"; }
through_socks() { # host to name in the request
  curl -sS --max-time 20 --noproxy '' --socks5-hostname "$SOCKS" -o /dev/null \
    "http://$1:$DESK_HTTP_PORT/" || fail "curl through SOCKS to $1 failed"
}
LOGS="Norvane Tunnel — Logs"
open_menu
choose Connect
desk_until desk_menu_has "$W/menu" "● Connected" || fail "not connected"
open_menu
choose "Logs…" App
desk_until desk_window "$LOGS" || fail "no Logs window"
desk_until logs_has "SOCKS5" || fail "the Logs window does not show the client's start"
through_socks 127.0.0.1
desk_until logs_has "tunnel open → 127.0.0.1:$DESK_HTTP_PORT" || fail "a new client line did not arrive"
desk_shot "$SCREENS/desktop-logs-before-clear.png" || fail "screenshot"
desk_click_button "$W/windows" "$LOGS" Clear || fail "no Clear button in the Logs window"
desk_until eval '[ -z "$(logs_text)" ]' || fail "Clear left lines: $(logs_text)"
through_socks localhost
desk_until logs_has "tunnel open → localhost:$DESK_HTTP_PORT" || fail "no client line after Clear"
for gone in SOCKS5 "tunnel open → 127.0.0.1:" "→ $DESK_SERVER"; do
  logs_lack "$gone" || fail "a cleared line came back: $gone"
done
desk_shot "$SCREENS/desktop-logs-after-clear.png" || fail "screenshot"
# Closed and opened again from the menu: still without them.
xdotool key --clearmodifiers ctrl+w
desk_until eval '[ -z "$(desk_window "$LOGS")" ]' || fail "the Logs window did not close"
: >"$W/windows"
open_menu
choose "Logs…" App
desk_until logs_has "tunnel open → localhost:$DESK_HTTP_PORT" || fail "reopened: the new line is gone"
for gone in SOCKS5 "tunnel open → 127.0.0.1:" "→ $DESK_SERVER"; do
  logs_lack "$gone" || fail "reopened: a cleared line came back: $gone"
done
# The application's own log file keeps what the window cleared.
grep -qF "→ $DESK_SERVER" "$NV_APP_HOME"/logs/app.log ||
  fail "the application's log file lost the cleared lines"
quit_app "Disconnect and Quit"

start_app ru
walk ru Escape <<'ROWS'
Аккаунт|Оплатить…|Norvane Tunnel — Оплата||
Аккаунт|Поделиться доступом…|Norvane Tunnel — Поделиться доступом|QLineEdit|
Сети|Мои сети…|Norvane Tunnel — Мои сети|QLineEdit|
Сети|У меня есть приглашение…|Norvane Tunnel — У меня есть приглашение|QLineEdit|
|Чат поддержки…|Norvane Tunnel — Чат поддержки|ChatInput|
Приложение|Журнал…|Norvane Tunnel — Журнал|QTextEdit|
Приложение|Управляемые маршруты…|Norvane Tunnel — Управляемые маршруты|QPushButton|
Приложение|Настройки…|Norvane Tunnel — Настройки||
Профиль обхода|Изменить профили…|Norvane Tunnel — Настройки||
Аккаунт|Одобрить новое устройство…|Одобрить новое устройство|QPushButton|alertButton0
Профиль обхода|Проверить сайт, который не открывается…|Проверить сайт, который не открывается…|QPushButton|alertButton0
ROWS
quit_app Выйти
echo PASS
