#!/usr/bin/env bash
# NorvaneTunnel's account actions in a real X session (Xvfb, openbox, trayer, xdotool), against
# nv-fakeservice, with nothing installed that the program does not install itself; the browser is
# an xdg-open on PATH that records what it is asked to open (norvanetunnel: links go on to the
# real one, which hands them to the running program):
#  - Sign Out from the Account menu: afterwards the menu offers no Connect but a way to Sign In;
#  - Sign in with Google: the program's button opens the authorization URL in the browser and
#    listens for the answer; Cancel ends the wait (the listener closes);
#  - password sign-in with the keyboard in the sign-in window (the e-mail typed anew, the
#    password, Return): the window closes, the menu shows the session, the session is stored;
#  - a whole join link pasted into the invite window's Invite field is redeemed with the trust
#    the account uses for every service call (its certificate is made afresh for each run).
# Exit 77 (skip) when a tool is missing.
# Usage: desktop_account_test.sh APP NV_FAKESERVICE SCREENS_DIR
set -uo pipefail
APP=$1 FAKESERVICE=$2 SCREENS=$3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/desktop_lib.sh"
desk_need Xvfb openbox trayer xdotool xwininfo import python3 xdg-open xdg-mime ss

desk_begin account
mkdir -p "$SCREENS" "$W/bin"
REAL_XDG_OPEN=$(command -v xdg-open)
desk_start_x || fail "no X session with a tray"

TOKEN=tok-$(python3 -c 'import secrets; print(secrets.token_hex(8))')
python3 - "$(dirname "$FAKESERVICE")/seed-default.json" "$W/seed.json" "$TOKEN" <<'PY'
import json, sys
src, dst, token = sys.argv[1:]
seed = json.load(open(src))
seed["users"][0]["tokens"] = [token]
json.dump(seed, open(dst, "w"))
PY
desk_spawn service "$FAKESERVICE" --state-dir "$W/service" --seed "$W/seed.json"
desk_until grep -q '^ready' "$W/service.log" || fail "nv-fakeservice did not start"
API_PORT=$(grep -m1 '^listening api' "$W/service.log" | sed -E 's/.*:([0-9]+)$/\1/')

# The desktop's browser: records every web address; join links go to the real opener.
cat >"$W/bin/xdg-open" <<SH
#!/bin/sh
case "\$1" in
  norvanetunnel:*) exec "$REAL_XDG_OPEN" "\$@" ;;
esac
printf '%s\n' "\$1" >>"$W/browser.log"
SH
chmod 755 "$W/bin/xdg-open"
export PATH=$W/bin:$PATH

desk_private_home
desk_install_link_handler "$APP" "$HERE/../norvanetunnel.desktop" || fail "xdg-mime"

# Signed in with a token; the account trusts any certificate (its own setting, fine on loopback).
python3 - "$NV_APP_HOME/config/preferences.json" "$API_PORT" "$TOKEN" <<'PY'
import json, sys
path, api, token = sys.argv[1:]
cfg = {"server": "127.0.0.1:8446", "authProxyPort": api, "token": token,
       "lastEmail": "user@example.com", "mode": "socks", "socksAddr": "127.0.0.1:1",
       "transport": "tcp", "obfs": "none", "tlsEnabled": False, "keyFirst": False,
       "keySession": False, "keyFirstMigrated": True, "tlsSkipVerify": True}
json.dump({"tunnelConfig": json.dumps(cfg), "appLanguage": "en"}, open(path, "w"))
PY
stored() { # the stored configuration's field $1
  python3 -c 'import json,sys; c=json.loads(json.load(open(sys.argv[1]))["tunnelConfig"]); print(c.get(sys.argv[2], ""))' \
    "$NV_APP_HOME/config/preferences.json" "$1"
}

open_menu() { desk_open_menu "$W/menu"; }
choose() { desk_choose "$W/menu" "$@"; } # an item of the menu, or of the submenu $2 opened first
# The visible window titled exactly $1. (A search for the title as a pattern, cut to its first
# hit, could name another window, or none, from one call to the next.)
window_of() { desk_window "$1"; }
keys_to() { # keys or text to the window titled $1
  local title=$1 win=
  shift
  # One lookup names the window that is then activated; both are tried again until they hold
  # together, as the window manager may still be placing the window.
  desk_until eval 'win=$(desk_window "$title") && timeout 10 xdotool windowactivate --sync "$win"' ||
    fail "no window '$title' to activate"
  xdotool "$@"
}
listening() { ss -Hltn "sport = :$1" | grep -q .; }

"$APP" >"$W/app.log" 2>&1 &
APP_PID=$!
DESK_PIDS+=("$APP_PID")
desk_until test -s "$W/menu" || fail "the program did not build its menu"

# Sign Out: afterwards nothing to connect with, and the menu says where to go.
open_menu
desk_menu_item_centre "$W/menu" Connect >/dev/null || fail "signed in, no Connect"
choose "Sign Out" Account
open_menu
desk_shot "$SCREENS/desktop-signed-out-menu.png" || fail "screenshot"
! desk_menu_item_centre "$W/menu" Connect >/dev/null || fail "signed out, the menu offers Connect"
choose "Sign In to Connect…"
desk_until window_of "Norvane Tunnel — Sign In" || fail "'Sign In to Connect…' opened no sign-in window"

# Sign in with Google: the first empty field (the password: server and e-mail are remembered)
# has the focus; one Tab passes Sign In (off without a password) to the Google button.
keys_to "Norvane Tunnel — Sign In" key --clearmodifiers Tab space
desk_until test -s "$W/browser.log" || fail "the Google button opened no browser"
url=$(head -n1 "$W/browser.log")
python3 - "$url" <<'PY' || fail "not an authorization URL: $url"
import re, sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
q = dict(urllib.parse.parse_qsl(u.query))
assert u.scheme == "https" and u.path.endswith("/o/oauth2/v2/auth"), u
assert re.fullmatch(r"http://127\.0\.0\.1:\d+/oauth2redirect", q["redirect_uri"]), q
assert q["response_type"] == "code" and q["code_challenge_method"] == "S256", q
assert re.fullmatch(r"[0-9a-f]{32}", q["state"]) and len(q["code_challenge"]) == 43, q
PY
PORT=$(python3 -c 'import sys,urllib.parse as p; print(p.urlsplit(dict(p.parse_qsl(p.urlsplit(sys.argv[1]).query))["redirect_uri"]).port)' "$url")
listening "$PORT" || fail "nothing listens for Google's answer on $PORT"
desk_shot "$SCREENS/desktop-google-waiting.png" || fail "screenshot"
# Cancel (Escape) ends the wait: the listener goes, the window stays.
keys_to "Norvane Tunnel — Sign In" key --clearmodifiers Escape
desk_until eval "! listening $PORT" || fail "Cancel left the Google sign-in waiting"
window_of "Norvane Tunnel — Sign In" >/dev/null || fail "Cancel closed the sign-in window"
keys_to "Norvane Tunnel — Sign In" key --clearmodifiers Escape
desk_until eval '[ -z "$(window_of "Norvane Tunnel — Sign In")" ]' || fail "Escape kept the window"

# Password sign-in with the keyboard. The same window comes back from the Account menu, in its
# first empty field (the password); the e-mail is typed anew over the remembered one.
open_menu
choose "Sign In…" Account
desk_until desk_focus_is "$W/focus" "Norvane Tunnel — Sign In" QLineEdit password ||
  fail "the sign-in window did not open in the password field: $(cat "$W/focus")"
[ -z "$(stored token)" ] || fail "signed out, a token is still stored"
keys_to "Norvane Tunnel — Sign In" key --clearmodifiers shift+Tab ctrl+a
desk_until desk_focus_is "$W/focus" "Norvane Tunnel — Sign In" QLineEdit email || fail "no e-mail field"
keys_to "Norvane Tunnel — Sign In" type --delay 5 "user@example.com"
keys_to "Norvane Tunnel — Sign In" key --clearmodifiers Tab
keys_to "Norvane Tunnel — Sign In" type --delay 5 "correct horse"
desk_shot "$SCREENS/desktop-sign-in-typed.png" || fail "screenshot"
keys_to "Norvane Tunnel — Sign In" key --clearmodifiers Return
desk_until eval '[ -z "$(window_of "Norvane Tunnel — Sign In")" ]' || fail "the sign-in did not finish"
[ -n "$(stored token)" ] || [ "$(stored keySession)" = True ] || fail "no session stored"
[ "$(stored lastEmail)" = user@example.com ] || fail "the e-mail typed was not the one used"
open_menu
desk_menu_item_centre "$W/menu" Connect >/dev/null || fail "signed in, the menu offers no Connect"
choose "Sign Out" Account

# A whole join link pasted into the Invite field: the fields fill from it and the join goes to
# the service with the account's trust.
open_menu
choose "I Have an Invite…" Networks
LINK="norvanetunnel://join?server=127.0.0.1:$API_PORT&token=invite-home&network=net-home"
# The window opens in its first empty field, the Invite field (the server is the account's).
keys_to "Norvane Tunnel — I Have an Invite" type --delay 5 "$LINK"
desk_shot "$SCREENS/desktop-invite-pasted.png" || fail "screenshot"
keys_to "Norvane Tunnel — I Have an Invite" key --clearmodifiers Return
desk_until eval '[ "$(stored networkId)" = net-home ]' || fail "the pasted invite was not redeemed"
desk_shot "$SCREENS/desktop-joined.png" || fail "screenshot"
open_menu
desk_menu_item_centre "$W/menu" Connect >/dev/null || fail "joined, the menu offers no Connect"
choose Quit
desk_until eval "! kill -0 $APP_PID" || fail "Quit did not end the program"
wait "$APP_PID"
desk_forget "$APP_PID"
echo PASS
