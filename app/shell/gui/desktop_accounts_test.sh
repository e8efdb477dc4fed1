#!/usr/bin/env bash
# Two desktop accounts on one machine, each running NorvaneTunnel on its own display (Xvfb,
# openbox, trayer) in its own client network namespace, each with its own administrator prompt
# (a pkexec stand-in per account that the test answers), its own service and tunnel server:
#  - A connects in TUN mode: root's daemon is A's, the menu says Connected, a page comes through
#    A's tunnel;
#  - B, who has a SOCKS nv-client of its own running from a terminal, starts NorvaneTunnel: B's
#    menu says Disconnected (A's tunnel is not B's to show), B's log never picks A's daemon up,
#    and B's hand-started client keeps running;
#  - B connects and disconnects (SOCKS mode: two full tunnels cannot share one machine's routes),
#    with no administrator prompt;
#  - throughout, A's daemon keeps running, A's menu stays Connected and A's page still comes
#    through; A's Disconnect then stops it.
#
#   ns A (program of A)  dta0 172.31.11.2 ---- dsa0 172.31.11.1  ns S: service and tunnel server
#   ns B (program of B)  dtb0 172.31.12.2 ---- dsb0 172.31.12.1  of each account
#
# Exit 77 (skip) without root or a tool.
# Usage: desktop_accounts_test.sh APP NV_CLIENT NV_TESTSERVER NV_MACEMU NV_FAKESERVICE SCREENS_DIR
set -uo pipefail
APP=$1 CLIENT=$2 SERVER=$3 MACEMU=$4 FAKESERVICE=$5 SCREENS=$6
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/desktop_lib.sh"
[ "$(id -u)" = 0 ] || { echo "skip: needs root (accounts of its own, network namespaces)"; exit 77; }
desk_need Xvfb openbox trayer xdotool xwininfo import curl python3 ip nft useradd userdel setpriv

# Every folder the accounts reach hangs off a path they may traverse.
TMPDIR=/tmp desk_begin accounts
chmod 755 "$W"
NSA=nvda-a-$$ NSB=nvda-b-$$ NSS=nvda-s-$$
A=nvda$$ B=nvdb$$
cleanup() {
  local u p ns
  for u in "$A" "$B"; do
    id "$u" >/dev/null 2>&1 && for p in $(ps -o pid= -u "$u" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  done
  desk_drop_launchd
  desk_cleanup
  for ns in "$NSA" "$NSB" "$NSS"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  for u in "$A" "$B"; do
    if id "$u" >/dev/null 2>&1; then
      for p in $(ps -o pid= -u "$u" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
      userdel "$u" 2>/dev/null
    fi
  done
  [ -n "${ROOT_BIN:-}" ] && rm -rf "$ROOT_BIN"
  [ -n "${DESK_KEEP:-}" ] || rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$SCREENS" "$W/bin" "$W/www-a" "$W/www-b"
chmod 755 "$W/bin"
useradd -M -d "$W/$A/home" -s /usr/sbin/nologin -U "$A" || fail "useradd"
useradd -M -d "$W/$B/home" -s /usr/sbin/nologin -U "$B" || fail "useradd"

# The network: one server namespace with a link to each account's namespace.
for ns in "$NSA" "$NSB" "$NSS"; do
  ip netns add "$ns" && ip -n "$ns" link set lo up || fail "netns $ns"
done
link() { # NS CDEV SDEV NET
  ip link add "$2" netns "$1" type veth peer name "$3" netns "$NSS" &&
    ip -n "$1" addr add "$4.2/24" dev "$2" && ip -n "$1" link set "$2" up &&
    ip -n "$NSS" addr add "$4.1/24" dev "$3" && ip -n "$NSS" link set "$3" up &&
    ip -n "$1" route add default via "$4.1" || fail "link $2"
  ip netns exec "$1" sysctl -qw "net.ipv6.conf.$2.disable_ipv6=1"
}
link "$NSA" dta0 dsa0 172.31.11
link "$NSB" dtb0 dsb0 172.31.12

install -m 755 "$APP" "$W/bin/NorvaneTunnel" && install -m 755 "$MACEMU" "$W/bin/nv-macemu" ||
  fail "cannot copy the programs"
for base in /run /var/lib; do [ -d "$base" ] && [ -w "$base" ] && break; done
ROOT_BIN=$(mktemp -d "$base/nv-desktop-accounts.XXXXXX") || fail "no root-only folder for nv-client"
chmod 755 "$ROOT_BIN"
install -m 755 "$CLIENT" "$ROOT_BIN/nv-client" || fail "cannot install nv-client"

# Per account (X is a or b): its display (DISPLAY_X), its tunnel server, service, prompt and
# world in $W/ACCOUNT, its preferences in mode MODE (SOCKS: the listen address).
setup_account() { # X ACCOUNT NS NET TUNDEV TUNNET HTTP_PORT MODE [SOCKS]
  local x=$1 u=$2 ns=$3 net=$4 dir=$W/$2
  mkdir -p "$dir/x" "$dir/srv" "$dir/pk" "$dir/home/bin" "$dir/home/app/config" "$dir/run" \
    "$dir/tmp" "$dir/home/xdg-config" "$dir/home/data" "$dir/home/state"
  chmod 755 "$dir/pk"
  DESK_WORK=$dir/x desk_start_x || fail "no X session with a tray for $u"
  printf -v "DISPLAY_$x" %s "$DISPLAY"
  DESK_WORK=$dir/srv desk_start_tun_side "$SERVER" "$NSS" "$net.1" "$5" "$6" "$7" \
    "hello to $u" "$W/www-$x" || fail "no tunnel server for $u"
  DESK_WORK=$dir/srv desk_start_service "$FAKESERVICE" "$net.1:9443" "$KEY" "$TOKEN" "$net.1:0" \
    ip netns exec "$NSS" || fail "nv-fakeservice for $u did not start"
  NV_APP_HOME=$dir/home/app desk_write_prefs en "$8" "${9:-}"
  ln -s "$ROOT_BIN/nv-client" "$dir/home/bin/nv-client"
  printf '#!/bin/sh\nexec python3 %s ask %s "$@"\n' "$HERE/pkexec_standin.py" "$dir/pk/socket" \
    >"$dir/home/bin/pkexec"
  chmod 755 "$dir/home/bin/pkexec"
  ip netns exec "$ns" python3 -u "$HERE/pkexec_standin.py" serve "$dir/pk/socket" "$dir/pk" \
    "$(id -u "$u")" NV_MACEMU="$W/bin/nv-macemu" NV_MACEMU_STATE_DIR="$W/macemu" \
    >"$dir/pkexec.log" 2>&1 &
  DESK_PIDS+=("$!")
  desk_until grep -q '^ready' "$dir/pkexec.log" || fail "the pkexec stand-in of $u did not start"
  chown -R "$u:$u" "$dir/home" "$dir/run" "$dir/tmp" && chmod 700 "$dir/run" || fail "chown"
  chmod 755 "$dir"
}
free_port() { # NS
  ip netns exec "$1" python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
B_SOCKS=127.0.0.1:$(free_port "$NSB")
setup_account a "$A" "$NSA" 172.31.11 utun95 10.95.0 8095 tun
setup_account b "$B" "$NSB" 172.31.12 utun96 10.96.0 8096 socks "$B_SOCKS"

# Runs a command as account X in its namespace, with its environment only.
as() { # X COMMAND...
  local x=$1 u ns dir disp
  shift
  [ "$x" = a ] && u=$A ns=$NSA disp=$DISPLAY_a || u=$B ns=$NSB disp=$DISPLAY_b
  dir=$W/$u
  ip netns exec "$ns" setpriv --reuid="$u" --regid="$u" --init-groups -- env -i \
    HOME="$dir/home" USER="$u" LOGNAME="$u" PATH="$dir/home/bin:$W/bin:/usr/bin:/bin" \
    NV_APP_HOME="$dir/home/app" NV_APP_SECRET_STORE=file TMPDIR="$dir/tmp" \
    XDG_DATA_HOME="$dir/home/data" XDG_CONFIG_HOME="$dir/home/xdg-config" \
    XDG_STATE_HOME="$dir/home/state" XDG_RUNTIME_DIR="$dir/run" XDG_CURRENT_DESKTOP= \
    DBUS_SESSION_BUS_ADDRESS=disabled: DISPLAY="$disp" QT_QPA_PLATFORM=xcb \
    NV_TEST_MENU_GEOMETRY="$dir/home/menu" NV_TEST_WINDOWS="$dir/home/windows" \
    NV_TEST_FOCUS="$dir/home/focus" \
    NV_MACEMU="$W/bin/nv-macemu" NV_MACEMU_STATE_DIR="$W/macemu" "$@"
}
dir_of() { [ "$1" = a ] && echo "$W/$A" || echo "$W/$B"; }
start_app() { # X
  local dir
  dir=$(dir_of "$1")
  rm -f "$dir/home/menu"
  as "$1" "$W/bin/NorvaneTunnel" >"$W/app-$1.log" 2>&1 &
  printf -v "APP_$1" %s "$!"
  DESK_PIDS+=("$!")
  desk_until test -s "$dir/home/menu" || fail "the program of $1 did not build its menu"
}
# The desktop helpers act on the display and probe files of account X.
on() { # X FUNCTION ARGS...
  local x=$1 dir
  shift
  dir=$(dir_of "$x")
  [ "$x" = a ] && DISPLAY=$DISPLAY_a || DISPLAY=$DISPLAY_b
  export DISPLAY
  APP_PID=$([ "$x" = a ] && echo "${APP_a:-0}" || echo "${APP_b:-0}")
  MENU=$dir/home/menu "$@"
}
open_menu() { desk_open_menu "$MENU"; }
choose() { desk_choose "$MENU" "$1"; }
menu_has() { desk_until desk_menu_has "$MENU" "$1"; }
close_menu() { xdotool key Escape; desk_until eval '! desk_menu_visible "$MENU"' || fail "the menu did not close"; }
answer_prompt() { # X N TEXT
  local pk
  pk=$(dir_of "$1")/pk
  DESK_WAIT=90 desk_until test -e "$pk/prompt.$2" || fail "no administrator prompt $2 of $1"
  grep -qF -- "$3" "$pk/prompt.$2" || fail "prompt $2 of $1 is not for '$3': $(cat "$pk/prompt.$2")"
  echo yes >"$pk/answer.$2"
}
label_of() { grep -oE 'ip\.kelmar\.norvanetunnel\.tun\.[0-9A-F]{8}-[0-9A-F-]{27}' "$(dir_of "$1")/pk/prompt.$2" | head -n1; }
daemon_runs() { NV_MACEMU_STATE_DIR=$W/macemu "$W/bin/nv-macemu" launchctl print "system/$1" 2>/dev/null | grep -q 'state = running'; }
app_log() { cat "$(dir_of "$1")"/home/app/logs/*.log 2>/dev/null; }
page_a() { [ "$(as a curl -sS --max-time 20 http://10.95.0.1:8095/index.html)" = "hello to $A" ]; }
# A's tunnel is as A's menu says: the daemon runs, the menu says Connected, the page comes through.
a_holds() { # WHEN
  daemon_runs "$LA" || fail "A's daemon is not running $1"
  on a menu_has "● Connected" || fail "A's menu is not connected $1"
  page_a || fail "A's page does not come through A's tunnel $1"
}

# --- A connects ---
start_app a
on a open_menu
on a menu_has "○ Disconnected" || fail "A is not disconnected at start"
on a choose Connect
answer_prompt a 1 "bootstrap system"
LA=$(label_of a 1)
DESK_WAIT=90 on a menu_has "● Connected" || fail "A did not connect"
a_holds "once connected"

# --- B, with a SOCKS client of its own from a terminal, starts the program ---
HAND_PORT=$(free_port "$NSB")
as b "$ROOT_BIN/nv-client" -mode socks -socks "127.0.0.1:$HAND_PORT" -server 172.31.12.1:9 \
  -transport tcp -obfs none -key "$(python3 -c 'import secrets; print(secrets.token_hex(32))')" \
  >"$W/hand.log" 2>&1 &
HAND=$!
DESK_PIDS+=("$HAND")
desk_until grep -q "listening on 127.0.0.1:$HAND_PORT" "$W/hand.log" || fail "B's own SOCKS client did not start"
HAND_CLIENT=$(pgrep -u "$B" -x nv-client) || fail "no nv-client of B's"
b_clients() { pgrep -u "$B" -x nv-client | sort | tr '\n' ' '; }
start_app b
on b open_menu
on b menu_has "○ Disconnected" || fail "B's menu does not say Disconnected with A's tunnel up"
on b desk_shot "$SCREENS/desktop-menu-other-account-tunnel-en.png" || fail "screenshot"
on b close_menu
! app_log b | grep -q "Picked up" || fail "B picked up a tunnel: $(app_log b | grep 'Picked up')"
# The program's clean-up at its start has run once its menu exists: the client is the same one.
[ "$(b_clients)" = "$HAND_CLIENT " ] || fail "B's start ended B's own SOCKS client ($(b_clients))"
a_holds "after B's program started"

# --- B connects and disconnects its own session ---
on b open_menu
on b choose Connect
DESK_WAIT=90 on b menu_has "● Connected" || fail "B did not connect"
page=$(as b curl -sS --max-time 20 --noproxy '' --socks5-hostname "$B_SOCKS" \
  http://10.96.0.1:8096/index.html) || fail "curl through B's SOCKS proxy"
[ "$page" = "hello to $B" ] || fail "wrong page through B's proxy: $page"
a_holds "after B's Connect"
on b open_menu
on b choose Disconnect
on b menu_has "○ Disconnected" || fail "B did not disconnect"
desk_until eval '[ "$(b_clients)" = "$HAND_CLIENT " ]' || fail "B's Disconnect left B's client running"
a_holds "after B's Disconnect"
[ -z "$(ls "$W/$B/pk/" | grep '^prompt')" ] || fail "B was asked for the administrator password"

# --- A disconnects ---
on a open_menu
on a choose Disconnect
answer_prompt a 2 "bootout system/$LA"
on a menu_has "○ Disconnected" || fail "A did not disconnect"
desk_until eval '! daemon_runs "$LA"' || fail "A's Disconnect left A's daemon running"
kill -0 "$HAND" || fail "B's own SOCKS client ended"
echo PASS
