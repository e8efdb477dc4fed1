#!/usr/bin/env bash
# TUN mode with the kill switch, run by an ordinary account, the daemon ended by root from
# outside: booted out through launchd (its record goes with it: launchctl can say nothing of it
# any more), SIGTERM by its process id, SIGKILL (a crash). Each time the menu leaves Connected
# within seconds and says whether traffic is protected, as the firewall and a direct fetch show:
# lifted and going out direct, or held by the crashed daemon's kill switch, also after a
# Disconnect chosen while the next daemon's prompt is open.
#
# The account's world: desktop_user_lib.sh.
# Exit 77 (skip) without root or a tool.
# Usage: desktop_tun_ended_test.sh APP NV_CLIENT NV_TESTSERVER NV_MACEMU NV_FAKESERVICE SCREENS_DIR
set -uo pipefail
APP=$1 CLIENT=$2 SERVER=$3 MACEMU=$4 FAKESERVICE=$5 SCREENS=$6
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/desktop_lib.sh"
. "$HERE/desktop_user_lib.sh"
user_need
user_begin tun-ended dk
user_start_direct_web

# Within seconds of the end the menu says neither Connected nor more than is true.
ended() { # HOW SAYS SHOT
  DESK_WAIT=10 desk_until eval '! desk_menu_has "$U/menu" "● Connected"' ||
    fail "the menu still says Connected after $1"
  DESK_WAIT=10 desk_until desk_menu_has "$U/menu" "$2" || fail "the menu does not say '$2' after $1"
  shot_menu "tun-daemon-$3-account-en"
}

user_write_kill_switch_prefs
start_app app-tun-ended.log
open_menu
choose Connect
connect_tun 1
fetch_tunnel || fail "no page through the tunnel"
# Booted out by root: its record is gone, and only its process and its last lines tell its end.
in_c env NV_MACEMU_STATE_DIR="$W/macemu" "$W/bin/nv-macemu" launchctl bootout "system/$LABEL" ||
  fail "root's boot-out of the account's daemon failed"
ended "a boot-out from outside" "traffic NOT protected" booted-out
firewall && fail "the kill switch outlived the booted-out daemon"
direct_fetch || fail "no direct fetch once the daemon was booted out"
# The program starts the next daemon by itself (a prompt each time).
connect_tun 2
kill -TERM "$(daemon_pid)" || fail "no daemon to end"
ended "SIGTERM" "traffic NOT protected" terminated
firewall && fail "the kill switch outlived the daemon's SIGTERM"
direct_fetch || fail "no direct fetch once the daemon ended"
connect_tun 3
# A crash leaves root's firewall: nothing goes out, and the menu says so.
kill -KILL "$(daemon_pid)" || fail "no daemon to kill"
ended "SIGKILL" "traffic held by the kill switch" crashed
firewall || fail "the crashed daemon's kill switch is gone"
direct_fetch && fail "a direct fetch went out while the kill switch holds"
# The program starts the next daemon by itself; the user chooses Disconnect while its prompt is
# open. The crashed daemon's firewall outlives that: either it is lifted and traffic goes out
# direct, or the menu goes on saying that the kill switch holds it.
DESK_WAIT=30 desk_until test -e "$PK/prompt.4" || fail "no prompt for the next daemon"
grep -qF "bootstrap system" "$PK/prompt.4" || fail "prompt 4 is not a start: $(cat "$PK/prompt.4")"
open_menu
choose Disconnect
desk_until desk_menu_has "$U/menu" "○ Disconnected" || fail "not disconnected"
{ DESK_WAIT=15 desk_until eval '! firewall' && direct_fetch; } ||
  desk_menu_has "$U/menu" "traffic held by the kill switch" ||
  fail "Disconnected, the crashed daemon's kill switch holds traffic, and the menu is silent"
shot_menu "tun-daemon-crashed-disconnected-account-en"
quit_app
echo PASS
