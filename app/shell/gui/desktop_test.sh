#!/usr/bin/env bash
# NorvaneTunnel in a real X session: Xvfb, openbox and an XEmbed tray (trayer), signed in to
# nv-fakeservice, with nv-testserver as the tunnel server. Its icon in the tray is clicked, the
# menu's Connect item is clicked, nv-client runs in SOCKS mode, the menu's status line turns
# connected, curl fetches a page through the SOCKS port and the system proxy names it;
# Disconnect stops the client; a join link opened with xdg-open reaches the running instance,
# whose invite window comes up filled from the link. Once in English and once in Russian, with
# screenshots of the tray and the open menu in SCREENS_DIR; the English run ends with the quit
# key in a window, which means what the status menu's Quit shows (disconnect, turn the proxy
# off, quit), the Russian one with the App menu's quit that leaves the client and the system
# proxy as they are.
# Exit 77 (skip) when a tool is missing.
# Usage: desktop_test.sh APP NV_CLIENT NV_TESTSERVER NV_MACEMU NV_FAKESERVICE SCREENS_DIR
set -uo pipefail
APP=$1 CLIENT=$2 SERVER=$3 MACEMU=$4 FAKESERVICE=$5 SCREENS=$6
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/desktop_lib.sh"
desk_need Xvfb openbox trayer xdotool xwininfo import curl python3 xdg-open xdg-mime

desk_begin main
mkdir -p "$SCREENS" "$W/macemu"
desk_start_x || fail "no X session with a tray"

# The tunnel server accepts only the account's token; the service hands out its address and key.
desk_start_tunnel_server "$SERVER" || fail "nv-testserver did not start"

desk_start_service "$FAKESERVICE" "$SERVER_ADDR" "$KEY" "$TOKEN" || fail "nv-fakeservice did not start"
desk_start_web "hello through the tunnel" || fail "no web server"
HTTP_PORT=$DESK_HTTP_PORT

desk_private_home
export NV_MACEMU=$MACEMU NV_MACEMU_STATE_DIR=$W/macemu
ln -s "$CLIENT" "$HOME/bin/nv-client" # one of the places the program looks for the client
desk_install_link_handler "$APP" "$HERE/../norvanetunnel.desktop" || fail "xdg-mime"
SOCKS=127.0.0.1:$(desk_free_port)
write_prefs() { desk_write_prefs "$1" socks "$SOCKS"; }

# The SOCKS proxy setting of the first network service, as the stand-in reports it.
proxy_state() {
  local svc
  svc=$("$MACEMU" networksetup -listnetworkserviceorder | sed -nE 's/^\([0-9]+\) (.*)$/\1/p' | head -n1)
  "$MACEMU" networksetup -getsocksfirewallproxy "$svc"
}
proxy_reset() {
  local svc
  svc=$("$MACEMU" networksetup -listnetworkserviceorder | sed -nE 's/^\([0-9]+\) (.*)$/\1/p' | head -n1)
  "$MACEMU" networksetup -setsocksfirewallproxystate "$svc" off
}
proxy_on() { proxy_state | grep -q '^Enabled: Yes' && proxy_state | grep -q "^Port: ${SOCKS##*:}"; }
proxy_off() { proxy_state | grep -q '^Enabled: No'; }
client_running() { pgrep -f -- "-socks $SOCKS" >/dev/null; }

open_menu() { desk_open_menu "$W/menu"; }
choose() { desk_choose "$W/menu" "$1"; } # the menu closes, or the program ends (Quit)
close_menu() {
  xdotool key Escape
  desk_until eval '! desk_menu_visible "$W/menu"' || fail "the menu did not close"
}

# One run of the program in language $1; $2..: the menu texts (Connect, Connected, Disconnect,
# Disconnected, the App menu, its quit that keeps the tunnel, the invite window's title); $9:
# how it ends, "key" (the quit key in a window: disconnect and quit) or "keep" (the App menu's
# quit that leaves the client running).
session() {
  local lang=$1 connect=$2 connected=$3 disconnect=$4 disconnected=$5 app=$6 keep=$7 invite=$8
  local by=$9
  write_prefs "$lang"
  rm -f "$W/menu" "$W/windows"
  "$APP" >"$W/app-$lang.log" 2>&1 &
  APP_PID=$!
  DESK_PIDS+=("$APP_PID")
  desk_until test -s "$W/menu" || fail "$lang: the program did not build its menu"
  desk_until desk_tray_icon_drawn NorvaneTunnel || fail "$lang: no icon in the tray"
  desk_shot "$SCREENS/desktop-tray-$lang.png" || fail "screenshot"
  desk_shot_tray "$SCREENS/desktop-tray-closeup-disconnected-$lang.png" || fail "screenshot"

  open_menu
  desk_until desk_menu_has "$W/menu" "○ $disconnected" || fail "$lang: the status line is not '$disconnected'"
  desk_shot "$SCREENS/desktop-menu-disconnected-$lang.png" || fail "screenshot"
  choose "$connect"
  desk_until desk_menu_has "$W/menu" "● $connected" || fail "$lang: not connected"
  client_running || fail "$lang: nv-client is not running"
  local page
  page=$(curl -sS --max-time 20 --noproxy '' --socks5-hostname "$SOCKS" "http://127.0.0.1:$HTTP_PORT/") ||
    fail "$lang: curl through SOCKS failed"
  [ "$page" = "hello through the tunnel" ] || fail "$lang: wrong page through SOCKS: $page"
  # The first stream through the tunnel turns the system proxy on.
  desk_until proxy_on || fail "$lang: the system proxy does not name $SOCKS"
  desk_shot_tray "$SCREENS/desktop-tray-closeup-connected-$lang.png" || fail "screenshot"
  open_menu
  # This world has no desktop proxy setting (no GNOME session bus, no KDE): the menu says the
  # address is to be set by hand rather than that the system uses it.
  local byhand="(set it by hand)"
  [ "$lang" = ru ] && byhand="(задайте вручную)"
  desk_until desk_menu_has "$W/menu" "$byhand" || fail "$lang: the menu does not say '$byhand'"
  desk_shot "$SCREENS/desktop-menu-connected-$lang.png" || fail "screenshot"
  choose "$disconnect"
  desk_until eval '! client_running' || fail "$lang: Disconnect left nv-client running"
  desk_until desk_menu_has "$W/menu" "○ $disconnected" || fail "$lang: not disconnected"

  # A join link opened by the desktop reaches this instance through a second start.
  xdg-open "norvanetunnel://join?server=vpn.example%3A8445&token=invite-$lang&network=net-home" \
    >"$W/xdg-open-$lang.log" 2>&1 || fail "$lang: xdg-open failed"
  desk_until xdotool search --onlyvisible --name "$invite" || fail "$lang: no invite window"
  # The probe writes the window's fields just after it is shown.
  desk_until grep -q "^field	server	vpn.example:8445$" "$W/windows" || fail "$lang: the invite's server"
  desk_until grep -q "^field	token	invite-$lang$" "$W/windows" || fail "$lang: the invite's token"
  desk_shot "$SCREENS/desktop-join-$lang.png" || fail "screenshot"
  kill -0 "$APP_PID" || fail "$lang: the running instance ended"

  open_menu
  choose "$connect"
  desk_until desk_menu_has "$W/menu" "● $connected" || fail "$lang: no second connect"
  curl -sS --max-time 20 --noproxy '' --socks5-hostname "$SOCKS" -o /dev/null \
    "http://127.0.0.1:$HTTP_PORT/" || fail "$lang: curl through SOCKS failed again"
  desk_until proxy_on || fail "$lang: the system proxy is off while connected"
  if [ "$by" = keep ]; then
    # The App menu's own quit ends the program as it is: the client and the proxy stay.
    local client
    client=$(pgrep -P "$APP_PID" -x nv-client) || fail "$lang: no client started by the program"
    DESK_PIDS+=("$client")
    open_menu
    desk_until desk_menu_item_centre "$W/menu" "$app" || fail "$lang: no '$app' item"
    desk_choose "$W/menu" "$keep" "$app"
    desk_until eval "! kill -0 $APP_PID" || fail "$lang: '$keep' did not end the program"
    wait "$APP_PID"
    desk_forget "$APP_PID"
    kill -0 "$client" || fail "$lang: '$keep' stopped nv-client"
    proxy_on || fail "$lang: '$keep' turned the system proxy off"
    kill "$client"
    desk_until eval '! client_running' || fail "$lang: the client did not stop"
    desk_forget "$client"
    proxy_reset
    return
  fi
  # The quit key in a window while connected means the status menu's "Disconnect and Quit": the
  # client stops and the proxy is turned off.
  local win
  win=$(xdotool search --onlyvisible --name "$invite" | head -n1)
  xdotool windowactivate --sync "$win" key --clearmodifiers ctrl+q
  desk_until eval "! kill -0 $APP_PID" || fail "$lang: the quit key did not end the program"
  wait "$APP_PID"
  desk_forget "$APP_PID"
  desk_until eval '! client_running' || fail "$lang: the quit key left nv-client running"
  proxy_off || fail "$lang: the quit key left the system proxy on"
}

session en Connect Connected Disconnect Disconnected App "Quit and Keep the Tunnel Running" \
  "I Have an Invite" key
session ru Подключить Подключено Отключить Отключено Приложение "Выйти, оставив туннель работать" \
  "У меня есть приглашение" keep
echo PASS
