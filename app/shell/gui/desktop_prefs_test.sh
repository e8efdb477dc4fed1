#!/usr/bin/env bash
# NorvaneTunnel's settings when the account's home cannot hold them, and where its windows open,
# on a screen of 1440 by 900 (Xvfb, openbox, trayer), run by an ordinary account that the test
# creates (and removes) with a home on a small file system of its own:
#  - a settings file cut to 200 bytes: at start the program says that the settings could not be
#    read, naming the copy it kept, and takes the last whole copy, so the account's token in the
#    secret file is used (the menu offers Connect, not Sign In, and no sign-in window opens);
#  - Settings and I Have an Invite open in the middle of the work area, and Settings neither
#    moves nor resizes when Advanced opens and closes;
#  - the home full: unticking Block Trackers is refused where it was made (the reason under the
#    row), the settings file is unchanged, and the Logs window says so, and says once that
#    app.log cannot be written.
# Exit 77 (skip) without root or a tool.
# Usage: desktop_prefs_test.sh APP SCREENS_DIR
set -uo pipefail
APP=$1 SCREENS=$2
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/desktop_lib.sh"
[ "$(id -u)" = 0 ] || { echo "skip: needs root (an account and a file system of its own)"; exit 77; }
desk_need Xvfb openbox trayer xdotool xwininfo xprop import python3 useradd userdel setpriv mount

TMPDIR=/tmp desk_begin prefs
chmod 755 "$W"
ACCOUNT=nvdp$$
U=$W/u
account_pids() { ps -o pid= -u "$ACCOUNT" 2>/dev/null; }
cleanup() {
  local pids
  if id "$ACCOUNT" >/dev/null 2>&1; then
    pids=$(account_pids)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null
  fi
  desk_cleanup
  mountpoint -q "$U/home" && umount -l "$U/home"
  id "$ACCOUNT" >/dev/null 2>&1 && userdel "$ACCOUNT" 2>/dev/null
  [ -n "${DESK_KEEP:-}" ] || rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$SCREENS" "$W/bin" "$U/home" "$U/run" "$U/tmp"
useradd -M -d "$U/home" -s /usr/sbin/nologin -U "$ACCOUNT" || fail "useradd"
UID_T=$(id -u "$ACCOUNT") GID_T=$(id -g "$ACCOUNT")
mount -t tmpfs -o size=2m,mode=0700 tmpfs "$U/home" || fail "cannot mount a home of its own"
chown "$UID_T:$GID_T" "$U/home" "$U" "$U/run" "$U/tmp" && chmod 700 "$U/run" || fail "chown"
install -m 755 "$APP" "$W/bin/NorvaneTunnel" || fail "cannot copy the program"

DESK_SCREEN=1440x900 desk_start_x || fail "no X session with a tray"

ACCOUNT_ENV=(HOME="$U/home" USER="$ACCOUNT" LOGNAME="$ACCOUNT" PATH="$W/bin:/usr/bin:/bin" LANG=C.UTF-8
  NV_APP_SECRET_STORE=file TMPDIR="$U/tmp" XDG_RUNTIME_DIR="$U/run" XDG_CURRENT_DESKTOP=
  DBUS_SESSION_BUS_ADDRESS=disabled: DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb
  NV_TEST_MENU_GEOMETRY="$U/menu" NV_TEST_WINDOWS="$U/windows" NV_TEST_FOCUS="$U/focus"
  NV_TEST_NOTIFICATIONS="$U/notifications")
as_account() { setpriv --reuid="$UID_T" --regid="$GID_T" --init-groups -- env -i "${ACCOUNT_ENV[@]}" "$@"; }
CONFIG=$U/home/.config/NorvaneTunnel
PREFS=$CONFIG/preferences.json
LOG=$U/home/.local/state/NorvaneTunnel/app.log

start_app() { # LOG
  rm -f "$U/menu" "$U/windows" "$U/notifications"
  as_account "$W/bin/NorvaneTunnel" >"$W/$1" 2>&1 &
  APP_PID=$!
  DESK_PIDS+=("$APP_PID")
  desk_until test -s "$U/menu" || fail "the program did not build its menu"
}
open_menu() { desk_open_menu "$U/menu"; }
choose() { desk_choose "$U/menu" "$@"; }
quit_app() {
  open_menu
  choose Quit
  desk_until eval "! kill -0 $APP_PID" || fail "Quit did not end the program"
  wait "$APP_PID"
  desk_forget "$APP_PID"
}
# x y width height of window $1's frame (title bar and borders included).
frame_of() {
  local info ax ay rx ry w h
  info=$(xwininfo -id "$1") || return 1
  ax=$(awk -F: '/Absolute upper-left X/ { print $2 + 0 }' <<<"$info")
  ay=$(awk -F: '/Absolute upper-left Y/ { print $2 + 0 }' <<<"$info")
  rx=$(awk -F: '/Relative upper-left X/ { print $2 + 0 }' <<<"$info")
  ry=$(awk -F: '/Relative upper-left Y/ { print $2 + 0 }' <<<"$info")
  w=$(awk -F: '/^ *Width/ { print $2 + 0 }' <<<"$info")
  h=$(awk -F: '/^ *Height/ { print $2 + 0 }' <<<"$info")
  echo $((ax - rx)) $((ay - ry)) $((w + 2 * rx)) $((h + ry + rx))
}
# True when window $1's frame lies within the work area beside the panel, its centre within 20
# pixels of the work area's (the frame's title bar is guessed before the window is framed).
centred() {
  local x y w h ax ay aw ah
  read -r x y w h < <(frame_of "$1") || return 1
  IFS=', ' read -r ax ay aw ah < <(xprop -root _NET_WORKAREA | sed 's/.*= //' | cut -d, -f1-4)
  [ "$x" -ge "$ax" ] && [ "$y" -ge "$ay" ] && [ $((x + w)) -le $((ax + aw)) ] &&
    [ $((y + h)) -le $((ay + ah)) ] &&
    [ $(((2 * x + w - 2 * ax - aw) / 2)) -le 20 ] && [ $(((2 * x + w - 2 * ax - aw) / 2)) -ge -20 ] &&
    [ $(((2 * y + h - 2 * ay - ah) / 2)) -le 20 ] && [ $(((2 * y + h - 2 * ay - ah) / 2)) -ge -20 ]
}
label_of() { desk_window_block "$U/windows" "$1" | awk -F'\t' -v n="$2" '$1 == "label" && $2 == n { print $3 }' | tail -n1; }
logs_text() { desk_window_block "$U/windows" "Norvane Tunnel — Logs" | awk -F'\t' '$1 == "text" { print $3 }'; }

# First run: a signed-in account's settings as a sign-in leaves them (the token moves from the
# settings to the secret file at once, which writes the settings and their copy).
as_account mkdir -p "$CONFIG"
as_account python3 -c '
import json, sys
cfg = {"server": "127.0.0.1:9", "authProxyPort": "9", "token": "tok-account", "keyHex": "ab" * 32,
       "lastEmail": "user@example.com", "mode": "socks", "transport": "tcp", "obfs": "none",
       "tlsEnabled": False, "keyFirst": False, "keyFirstMigrated": True, "tlsSkipVerify": True}
json.dump({"tunnelConfig": json.dumps(cfg), "appLanguage": "en"}, open(sys.argv[1], "w"))
' "$PREFS" || fail "cannot write the settings"
start_app app-1.log
desk_until grep -q tok-account "$CONFIG/secrets.json" || fail "the token did not move to the secret file"
desk_until test -s "$PREFS.bak" || fail "no copy of the settings was kept"
quit_app

# The settings file cut to 200 bytes.
as_account python3 -c 'import sys; p = sys.argv[1]; d = open(p, "rb").read()[:200]; open(p, "wb").write(d)' "$PREFS"
start_app app-2.log
desk_until grep -q "Settings could not be read" "$U/notifications" ||
  fail "nothing told the user that the settings could not be read"
grep -qF "$PREFS.unreadable" "$U/notifications" || fail "the notice does not name the kept file: $(cat "$U/notifications")"
test -s "$PREFS.unreadable" || fail "the damaged file was not kept"
menu_item_is() { tail -n +2 "$U/menu" 2>/dev/null | cut -f6 | grep -qx -- "$1"; }
desk_until menu_item_is Connect || fail "the account's session was not used: $(cut -f6 "$U/menu")"
desk_menu_has "$U/menu" "Sign In" && fail "the menu asks to sign in: the token went unused"
desk_window "Norvane Tunnel — Sign In" >/dev/null && fail "the sign-in window opened: the token went unused"

# Settings: in the middle, and still when Advanced opens and closes.
SETTINGS="Norvane Tunnel — Settings"
open_menu
choose "Settings…" App
desk_until desk_window "$SETTINGS" || fail "no Settings window"
win=$(desk_window "$SETTINGS")
desk_until centred "$win" || fail "Settings is not centred: $(frame_of "$win"), work area $(xprop -root _NET_WORKAREA)"
before=$(frame_of "$win")
desk_shot "$SCREENS/desktop-prefs-settings-closed.png"
desk_click_button "$U/windows" "$SETTINGS" "Advanced (auto-configured)" || fail "no Advanced toggle"
desk_until eval '[ "$(desk_window_block "$U/windows" "$SETTINGS" | grep -c "^field	keyHex")" -ge 1 ]'
for turn in 1 2 3 4 5; do xwininfo -id "$win" >/dev/null; done # a few round trips for the window manager
[ "$(frame_of "$win")" = "$before" ] || fail "Settings moved when Advanced opened: $before → $(frame_of "$win")"
desk_shot "$SCREENS/desktop-prefs-settings-advanced.png"
# The window has not moved: the places of its controls written when it opened still hold.
desk_click_button "$U/windows" "$SETTINGS" "Advanced (auto-configured)" || fail "no Advanced toggle"
for turn in 1 2 3 4 5; do xwininfo -id "$win" >/dev/null; done
[ "$(frame_of "$win")" = "$before" ] || fail "Settings moved when Advanced closed: $before → $(frame_of "$win")"

# The home full: the click on Block Trackers is refused where it was made.
stored=$(md5sum <"$PREFS")
dd if=/dev/zero of="$U/home/filler" bs=4k 2>/dev/null
# The log's last page too: the disk takes no more of anything.
as_account sh -c 'yes "(the disk fills up)" >>"$1"' sh "$LOG" 2>/dev/null
# From the keyboard: Tab to the switch, Space.
xdotool windowactivate --sync "$win" 2>/dev/null
for n in $(seq 60); do
  cut -f3 "$U/focus" 2>/dev/null | grep -qx blockTrackers && break
  prev=$(cat "$U/focus" 2>/dev/null)
  xdotool key --clearmodifiers Tab
  desk_until eval '[ "$(cat "$U/focus" 2>/dev/null)" != "$prev" ]' || fail "Tab moved no focus"
done
cut -f3 "$U/focus" | grep -qx blockTrackers || fail "Tab never reached Block Trackers: $(cat "$U/focus")"
xdotool key --clearmodifiers space
# Brought forward again from the menu, the window's probe block is written anew.
open_menu
choose "Settings…" App
desk_until eval '[ -n "$(label_of "$SETTINGS" saveError)" ]' || fail "no reason shown in Settings"
label_of "$SETTINGS" saveError | grep -qF "the disk is full" || fail "the reason: $(label_of "$SETTINGS" saveError)"
[ "$(md5sum <"$PREFS")" = "$stored" ] || fail "the settings file changed on a full disk"
desk_shot "$SCREENS/desktop-prefs-not-saved.png"
xdotool key --clearmodifiers ctrl+w
open_menu
choose "Logs…" App
desk_until eval 'logs_text | grep -qF "settings not saved"' || fail "the Logs window does not say the setting was not saved"
[ "$(logs_text | grep -cF "app.log cannot be written")" = 1 ] ||
  fail "app.log's failure is not said once: $(logs_text | grep -F app.log)"
logs_text | grep -qF "settings could not be read" || fail "the Logs window does not say the settings were damaged"
xdotool key --clearmodifiers ctrl+w
rm -f "$U/home/filler"

# I Have an Invite: in the middle too.
JOIN="Norvane Tunnel — I Have an Invite"
open_menu
choose "I Have an Invite…" Networks
desk_until desk_window "$JOIN" || fail "no invite window"
win=$(desk_window "$JOIN")
desk_until centred "$win" || fail "the invite window is not centred: $(frame_of "$win"), work area $(xprop -root _NET_WORKAREA)"
xdotool key --clearmodifiers ctrl+w
quit_app

# After a restart the box shows what was stored: ticked.
grep -q '\\"blockTrackers\\":false' "$PREFS" && fail "the refused setting was stored"
echo PASS
