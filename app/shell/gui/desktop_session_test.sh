#!/usr/bin/env bash
# A session the service forgot, through the running program in a real X session (Xvfb, openbox,
# trayer, xdotool), in English and in Russian: signed in with a token nv-fakeservice issued at
# run time, My Networks lists the account's network; the service is stopped by its process id
# and started again on the same port (it forgets every token it issued); Refresh in My Networks
# gets 401, after which the menu says the session expired and offers the way to sign in, and the
# window says the same in place of its list. Signing in again through that item reloads the open
# window: the fresh list, no error line left. Then Pay on a desktop whose xdg-open finds no
# browser (it exits 3): the window offers the checkout link instead of waiting for a page that
# never opened.
# Exit 77 (skip) when a tool is missing.
# Usage: desktop_session_test.sh APP NV_FAKESERVICE SCREENS_DIR
set -uo pipefail
APP=$1 FAKESERVICE=$2 SCREENS=$3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/desktop_lib.sh"
desk_need Xvfb openbox trayer xdotool xwininfo import python3

desk_begin session
desk_start_x || fail "no X session with a tray"

# No tunnel is started here: the configuration only has to name some server.
KEY=$(python3 -c 'import secrets; print(secrets.token_hex(32))')
desk_start_service "$FAKESERVICE" 127.0.0.1:9 "$KEY" "seeded-$KEY" || fail "nv-fakeservice did not start"
SERVICE_PID=${DESK_PIDS[-1]}

# A token the running service issues: a restart forgets it (it keeps only the seeded ones).
issue_token() {
  python3 - "$DESK_API_PORT" <<'PY'
import json, ssl, sys, urllib.request
body = json.dumps({"email": "user@example.com", "password": "correct horse",
                   "apiKey": "00000000-0000-0000-0000-000000000000"}).encode()
req = urllib.request.Request(f"https://127.0.0.1:{sys.argv[1]}/auth/login", body,
                             {"Content-Type": "application/json"})
ctx = ssl.create_default_context()
ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
print(json.load(urllib.request.urlopen(req, context=ctx, timeout=30))["accessToken"])
PY
}
restart_service() {
  kill "$SERVICE_PID"
  wait "$SERVICE_PID" 2>/dev/null
  desk_forget "$SERVICE_PID"
  desk_spawn service "$FAKESERVICE" --state-dir "$W/service" --seed "$W/seed.json" \
    --listen "127.0.0.1:$DESK_API_PORT"
  SERVICE_PID=${DESK_PIDS[-1]}
  desk_until grep -q '^ready' "$W/service.log" || fail "nv-fakeservice did not start again"
}

desk_private_home
# The desktop's opener, as xdg-open answers where no browser is installed.
mkdir -p "$W/bin"
printf '#!/bin/sh\necho "xdg-open: no method available for opening $1" >&2\nexit 3\n' >"$W/bin/xdg-open"
chmod 755 "$W/bin/xdg-open"
export PATH=$W/bin:$PATH

open_menu() { desk_open_menu "$W/menu"; }
choose() { desk_choose "$W/menu" "$@"; } # an item of the menu, or of the submenu $2 opened first
# The label named $2 of the window titled $1 reads $3, as the window showed when last activated.
label_is() {
  desk_window_block "$W/windows" "$1" |
    awk -F'\t' -v n="$2" -v t="$3" '$1 == "label" && $2 == n && $3 == t { ok = 1 } END { exit !ok }'
}
no_label() {
  ! desk_window_block "$W/windows" "$1" | awk -F'\t' -v n="$2" '$1 == "label" && $2 == n' | grep -q .
}
# Activates the window titled $1 afresh (from the other window), so its probe block is new.
reread() {
  xdotool windowactivate --sync "$(desk_window "$OTHER")" >/dev/null 2>&1
  xdotool windowactivate --sync "$(desk_window "$1")" >/dev/null 2>&1
}

run() { # language, then the texts of that language
  local lang=$1 networks=$2 mine=$3 invite=$4 expired=$5 quit=$6 refresh=$7
  NETS="Norvane Tunnel — $8" OTHER="Norvane Tunnel — $9" LOGIN="Norvane Tunnel — ${10}"
  local pay="Norvane Tunnel — ${11}" payitem=${12} account=${13} payword=${14} nobrowser=${15}
  DESK_TOKEN=$(issue_token) || fail "$lang: no token from the service"
  desk_write_prefs "$lang" socks 127.0.0.1:1
  rm -f "$W/menu" "$W/windows" "$W/focus"
  desk_start_app "app-$lang" "$APP" || fail "$lang: the program did not build its menu"

  open_menu
  choose "$invite" "$networks"
  desk_until desk_window "$OTHER" || fail "$lang: no window '$OTHER'"
  open_menu
  choose "$mine" "$networks"
  desk_until desk_window "$NETS" || fail "$lang: no window '$NETS'"
  desk_until eval 'reread "$NETS"; label_is "$NETS" name Home' || fail "$lang: the list was not shown"

  restart_service
  reread "$NETS"
  desk_click_button "$W/windows" "$NETS" "$refresh" || fail "$lang: no Refresh button"
  desk_until eval 'reread "$NETS"; label_is "$NETS" signIn "$expired"' ||
    fail "$lang: the window does not say the session expired"
  no_label "$NETS" name || fail "$lang: the forgotten session's list is still offered"
  desk_shot "$SCREENS/desktop-session-expired-window-$lang.png" || fail "screenshot"
  open_menu
  desk_until desk_menu_item_centre "$W/menu" "$expired" || fail "$lang: the menu does not say it"
  desk_shot "$SCREENS/desktop-session-expired-menu-$lang.png" || fail "screenshot"
  desk_click_menu_item "$W/menu" "$expired"
  desk_until desk_window "$LOGIN" || fail "$lang: '$expired' opened no sign-in window"
  desk_until desk_focus_is "$W/focus" "$LOGIN" QLineEdit password ||
    fail "$lang: the sign-in window did not open in the password field: $(cat "$W/focus")"
  xdotool type --delay 5 "correct horse"
  xdotool key --clearmodifiers Return
  desk_until eval '[ -z "$(desk_window "$LOGIN")" ]' || fail "$lang: the sign-in did not finish"

  desk_until eval 'reread "$NETS"; label_is "$NETS" name Home' ||
    fail "$lang: the open window did not load again after the sign-in"
  no_label "$NETS" error || fail "$lang: a stale error stayed: $(desk_window_block "$W/windows" "$NETS")"
  no_label "$NETS" signIn || fail "$lang: the window still asks to sign in"
  desk_shot "$SCREENS/desktop-session-renewed-$lang.png" || fail "screenshot"

  open_menu
  choose "$payitem" "$account"
  desk_until desk_window "$pay" || fail "$lang: no window '$pay'"
  local button
  desk_until eval 'reread "$pay"; desk_window_block "$W/windows" "$pay" | grep -q "^button	$payword "' ||
    fail "$lang: no pay button"
  button=$(desk_window_block "$W/windows" "$pay" | awk -F'\t' -v w="$payword" '$1 == "button" && index($2, w " ") == 1 { print $2; exit }')
  desk_click_button "$W/windows" "$pay" "$button" || fail "$lang: '$button' not clicked"
  desk_until eval 'reread "$pay"; label_is "$pay" noBrowserHint "$nobrowser"' ||
    fail "$lang: no link offered when the browser did not open: $(desk_window_block "$W/windows" "$pay")"
  desk_window_block "$W/windows" "$pay" | grep -q '^field	link	https://' || fail "$lang: no checkout link"
  desk_shot "$SCREENS/desktop-pay-no-browser-$lang.png" || fail "screenshot"
  open_menu
  desk_menu_has "$W/menu" "$expired" && fail "$lang: signed in again, the menu still says expired"
  choose "$quit"
  desk_until eval "! kill -0 $APP_PID" || fail "$lang: '$quit' did not end the program"
  wait "$APP_PID"
  desk_forget "$APP_PID"
}

run en Networks "My Networks…" "I Have an Invite…" "Session expired — sign in again" Quit \
  Refresh "My Networks" "I Have an Invite" "Sign In" Pay "Pay…" Account Pay \
  "The browser did not open. Pay at this link:"
run ru Сети "Мои сети…" "У меня есть приглашение…" "Сеанс истёк — войдите снова" Выйти \
  Обновить "Мои сети" "У меня есть приглашение" "Войти" Оплата "Оплатить…" Аккаунт Оплатить \
  "Браузер не открылся. Оплатите по этой ссылке:"
echo PASS
