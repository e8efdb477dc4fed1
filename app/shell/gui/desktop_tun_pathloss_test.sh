#!/usr/bin/env bash
# TUN mode with the kill switch, run by an ordinary account, connected, while the machine's
# network changes under the tunnel (in the account's namespace) or the path dies silently:
#  - readdress: the client's address changes (the old one gone, a new one and the default route
#    back, as a DHCP client does): within seconds the tunnel carries traffic again and the menu
#    says Connected (not a dead tunnel for the 90 s until the keepalive gives up);
#  - linkdown: the link goes down (its address with it) for 6 s and comes back with another
#    address: within seconds of the link going the menu leaves Connected;
#  - silent: the server's side drops everything the link brings, with no change on the link,
#    while traffic is sent: within seconds the menu leaves Connected.
# While no tunnel is up the kill switch holds (its table, no direct fetch) and the menu says so;
# once the path is back the tunnel is dialled again, the menu says Connected and a page comes
# through it.
#
# The account's world: desktop_user_lib.sh.
# Exit 77 (skip) without root or a tool.
# Usage: desktop_tun_pathloss_test.sh APP NV_CLIENT NV_TESTSERVER NV_MACEMU NV_FAKESERVICE SCREENS_DIR
set -uo pipefail
APP=$1 CLIENT=$2 SERVER=$3 MACEMU=$4 FAKESERVICE=$5 SCREENS=$6
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/desktop_lib.sh"
. "$HERE/desktop_user_lib.sh"
user_need
desk_need ping
user_begin tun-pathloss dp
user_start_direct_web
# Seconds from the fault until the menu has left Connected (the keepalive alone takes 90), and
# from the path's return until the menu says Connected again.
LEFT_WITHIN=25 BACK_WITHIN=40

user_write_kill_switch_prefs
start_app app-tun-pathloss.log
open_menu
choose Connect
connect_tun 1
fetch_tunnel || fail "no page through the tunnel"
# Traffic through the tunnel all along, as a machine in use sends it: a live tunnel hears back.
in_c ping -q -i 0.2 10.92.0.1 >/dev/null 2>&1 &
DESK_PIDS+=("$!")

connected() { desk_menu_has "$U/menu" "● Connected"; }
# The menu's status line, for the messages.
status_line() { tail -n +2 "$U/menu" | cut -f6 | grep -m1 -E '^ ?[●○]'; }
# The client's address becomes ADDR (the old one gone), with the default route a DHCP client
# would put back.
readdress() { # ADDR
  ip -n "$NSC" addr flush dev dtu0 &&
    ip -n "$NSC" addr add "$1/24" dev dtu0 &&
    ip -n "$NSC" route replace default via 172.31.8.1 dev dtu0
}
# The router (the server's side of the link) drops everything, saying nothing.
router_drop() {
  ip netns exec "$NSS" nft "add table inet nvdrop; \
    add chain inet nvdrop in { type filter hook input priority -300; policy accept; }; \
    add chain inet nvdrop out { type filter hook output priority -300; policy accept; }; \
    add rule inet nvdrop in iifname \"dtv0\" drop; \
    add rule inet nvdrop out oifname \"dtv0\" drop"
}
# No tunnel: the kill switch holds, and the menu says so.
held() { # ROW
  desk_menu_has "$U/menu" "traffic held by the kill switch" ||
    fail "$1: the menu does not say the kill switch holds: $(status_line)"
  firewall || fail "$1: the kill switch is gone while the tunnel is down"
  ! direct_fetch || fail "$1: a direct fetch went out while the tunnel is down"
}
# The path is back: the tunnel is dialled again and carries a page.
back() { # ROW
  DESK_WAIT=$BACK_WITHIN desk_until connected ||
    fail "$1: the menu does not say Connected $BACK_WITHIN s after the path came back"
  fetch_tunnel || fail "$1: no page through the tunnel once the menu says Connected again"
  firewall || fail "$1: no kill switch once connected again"
}

# --- readdress: the new address works at once; the tunnel must follow it within seconds ---
t0=$SECONDS
readdress 172.31.8.5 || fail "readdress: cannot change the address"
DESK_WAIT=$LEFT_WITHIN desk_until eval 'connected && fetch_tunnel' ||
  fail "readdress: no page through the tunnel $LEFT_WITHIN s after the address changed ($(status_line))"
echo "ok: readdress: the tunnel carries traffic again $((SECONDS - t0)) s after the address changed"
firewall || fail "readdress: no kill switch"

# --- linkdown: 6 s without a link, then another address ---
t0=$SECONDS
ip -n "$NSC" link set dtu0 down && ip -n "$NSC" addr flush dev dtu0 || fail "linkdown: cannot take the link down"
DESK_WAIT=$LEFT_WITHIN desk_until eval '! connected' ||
  fail "linkdown: the menu still says Connected $LEFT_WITHIN s after the link went down"
echo "ok: linkdown: the menu left Connected after $((SECONDS - t0)) s"
held linkdown
shot_menu "tun-link-down-account-en"
desk_until eval '[ $((SECONDS - t0)) -ge 6 ]'
ip -n "$NSC" link set dtu0 up && readdress 172.31.8.6 || fail "linkdown: cannot bring the link back"
back linkdown

# --- silent: the router drops everything while traffic is sent ---
t0=$SECONDS
router_drop || fail "silent: cannot drop on the server's side"
DESK_WAIT=$LEFT_WITHIN desk_until eval '! connected' ||
  fail "silent: the menu still says Connected $LEFT_WITHIN s into a silent loss"
echo "ok: silent: the menu left Connected after $((SECONDS - t0)) s"
held silent
ip netns exec "$NSS" nft delete table inet nvdrop || fail "silent: cannot lift the drop"
back silent

open_menu
choose Disconnect
answer_prompt 2 "bootout system/$LABEL"
desk_until desk_menu_has "$U/menu" "○ Disconnected" || fail "not disconnected"
desk_until eval '! firewall' || fail "Disconnect left the kill switch"
quit_app
echo PASS
