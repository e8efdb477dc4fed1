# shellcheck shell=bash
# Shared steps of the desktop tests run by an ordinary account (sourced after desktop_lib.sh):
# the account that the test creates and removes, with its own home, runtime folder and desktop
# session bus, in a client network namespace of a real X session; the server's namespace with
# the service, the tunnel server and a web server behind the tunnel; the administrator step
# through a pkexec stand-in that runs the program as root only once the test has answered its
# prompt (every prompt counted).
#
#   client ns (program, account)           server ns (service, tunnel server, web servers)
#   dtu0 172.31.8.2/24  ----------------  dtv0 172.31.8.1/24, utun92 10.92.0.1/24
#                                          and 172.31.8.3 (a web server reached past the tunnel)
#
# The caller sets APP CLIENT SERVER MACEMU FAKESERVICE SCREENS HERE and calls user_begin.

USER_PAGE="hello to an ordinary account"

# Exits with 77 (skipped) without root or a tool the account's world needs.
user_need() {
  [ "$(id -u)" = 0 ] || { echo "skip: needs root (an account of its own, network namespaces)"; exit 77; }
  desk_need Xvfb openbox trayer xdotool xwininfo import curl python3 ip nft useradd userdel \
    setpriv dbus-run-session /usr/bin/python3
}

in_c() { ip netns exec "$NSC" "$@"; }
account_pids() { ps -o pid= -u "$ACCOUNT" 2>/dev/null; }
user_cleanup() {
  local pids p ns
  # The account's processes go first (by their ids), then root's daemons of this test.
  if id "$ACCOUNT" >/dev/null 2>&1; then
    pids=$(account_pids)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null
  fi
  desk_drop_launchd
  desk_cleanup
  for ns in "$NSC" "$NSS"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  if id "$ACCOUNT" >/dev/null 2>&1; then
    for p in $(account_pids); do kill -9 "$p" 2>/dev/null; done
    userdel "$ACCOUNT" 2>/dev/null
  fi
  if [ -n "${ROOT_BIN:-}" ]; then
    # A daemon list that launchd no longer holds (a crashed daemon's, one whose boot-out the
    # program never asked for) still names this test's client: it goes too, and no one else's.
    grep -lF -- "$ROOT_BIN/" /Library/LaunchDaemons/*.plist 2>/dev/null | xargs -r rm -f
    rm -rf "$ROOT_BIN"
  fi
  [ -n "${DESK_KEEP:-}" ] || rm -rf "$W"
}

# The whole world of test NAME; TAG names its namespaces (nvTAG-c-PID, nvTAG-s-PID) and its
# account (nvTAGPID).
user_begin() { # NAME TAG
  # Every folder the account reaches hangs off a path it may traverse.
  TMPDIR=/tmp desk_begin "$1"
  chmod 755 "$W"
  NSC=nv$2-c-$$ NSS=nv$2-s-$$ ACCOUNT=nv$2$$
  U=$W/u PK=$W/pk
  trap user_cleanup EXIT
  mkdir -p "$SCREENS" "$W/bin" "$PK" "$W/www"
  chmod 755 "$W/bin" "$PK"

  useradd -M -d "$U/home" -s /usr/sbin/nologin -U "$ACCOUNT" || fail "useradd"
  UID_T=$(id -u "$ACCOUNT") GID_T=$(id -g "$ACCOUNT")

  desk_start_x || fail "no X session with a tray"
  desk_netns_pair "$NSC" "$NSS" dtu0 dtv0 172.31.8
  desk_start_tun_side "$SERVER" "$NSS" 172.31.8.1 utun92 10.92.0 8092 "$USER_PAGE" "$W/www"
  desk_start_service "$FAKESERVICE" 172.31.8.1:9443 "$KEY" "$TOKEN" 172.31.8.1:0 \
    ip netns exec "$NSS" || fail "nv-fakeservice did not start"

  # The programs where the account may run them; root runs nv-client only from a path that no
  # one but root can change, as a package installs it.
  install -m 755 "$APP" "$W/bin/NorvaneTunnel" && install -m 755 "$MACEMU" "$W/bin/nv-macemu" ||
    fail "cannot copy the programs"
  local base
  for base in /run /var/lib; do [ -d "$base" ] && [ -w "$base" ] && break; done
  ROOT_BIN=$(mktemp -d "$base/nv-desktop-$1.XXXXXX") || fail "no root-only folder for nv-client"
  chmod 755 "$ROOT_BIN"
  install -m 755 "$CLIENT" "$ROOT_BIN/nv-client" || fail "cannot install nv-client"
  # The account's pkexec; the machine's settings (where its stand-ins keep their state) are
  # root's.
  printf '#!/bin/sh\nexec python3 %s ask %s "$@"\n' "$HERE/pkexec_standin.py" "$PK/socket" \
    >"$W/bin/pkexec"
  chmod 755 "$W/bin/pkexec"
  ip netns exec "$NSC" python3 -u "$HERE/pkexec_standin.py" serve "$PK/socket" "$PK" "$UID_T" \
    NV_MACEMU="$W/bin/nv-macemu" NV_MACEMU_STATE_DIR="$W/macemu" >"$W/pkexec.log" 2>&1 &
  DESK_PIDS+=("$!")
  desk_until grep -q '^ready' "$W/pkexec.log" || fail "the pkexec stand-in did not start"

  # The account's world: home, XDG folders, runtime folder (0700), its temporary folder, the
  # probe files; written as root, then handed to the account.
  export NV_APP_HOME=$U/home/app
  mkdir -p "$U/home/bin" "$NV_APP_HOME/config" "$U/run" "$U/tmp" "$U/home/xdg-config" \
    "$U/home/data" "$U/home/state"
  ln -s "$ROOT_BIN/nv-client" "$U/home/bin/nv-client"
  ACCOUNT_ENV=(HOME="$U/home" USER="$ACCOUNT" LOGNAME="$ACCOUNT" PATH="$W/bin:/usr/bin:/bin"
    NV_APP_HOME="$NV_APP_HOME" NV_APP_SECRET_STORE=file TMPDIR="$U/tmp"
    XDG_DATA_HOME="$U/home/data" XDG_CONFIG_HOME="$U/home/xdg-config"
    XDG_STATE_HOME="$U/home/state" XDG_RUNTIME_DIR="$U/run" XDG_CURRENT_DESKTOP=
    GSETTINGS_BACKEND=dconf DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb
    NV_TEST_MENU_GEOMETRY="$U/menu" NV_TEST_WINDOWS="$U/windows" NV_TEST_FOCUS="$U/focus"
    NV_MACEMU="$W/bin/nv-macemu" NV_MACEMU_STATE_DIR="$W/macemu")
}

# Runs a command as the account in the client namespace, with the account's environment only.
as_account() {
  in_c setpriv --reuid="$UID_T" --regid="$GID_T" --init-groups -- env -i "${ACCOUNT_ENV[@]}" "$@"
}
own() { chown -R "$UID_T:$GID_T" "$U" && chmod 700 "$U" "$U/run"; }

# One run of the program as the account, in a desktop session bus of its own (dconf on it).
start_app() { # LOG
  rm -f "$U/menu" "$U/bus"
  own
  as_account dbus-run-session -- sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS" >"$0.bus"; exec "$1"' \
    "$U/session" "$W/bin/NorvaneTunnel" >"$W/$1" 2>&1 &
  APP_PID=$!
  DESK_PIDS+=("$APP_PID")
  desk_until test -s "$U/menu" || fail "the program did not build its menu"
}
quit_app() { # [ITEM]
  open_menu
  choose "${1:-Quit}"
  desk_until eval "! kill -0 $APP_PID" || fail "Quit did not end the program"
  wait "$APP_PID"
  desk_forget "$APP_PID"
}
open_menu() { desk_open_menu "$U/menu"; }
choose() { desk_choose "$U/menu" "$1"; }
close_menu() {
  xdotool key Escape
  desk_until eval '! desk_menu_visible "$U/menu"' || fail "the menu did not close"
}
# The open menu as the screenshot desktop-menu-$1.png, then closed.
shot_menu() { # NAME
  open_menu
  desk_shot "$SCREENS/desktop-menu-$1.png" || fail "screenshot"
  close_menu
}
prompts() { ls "$PK"/prompt.* 2>/dev/null | wc -l; }
# Waits for prompt N, checks that it is for what $2 says, and answers yes.
answer_prompt() { # N TEXT
  DESK_WAIT=90 desk_until test -e "$PK/prompt.$1" || fail "no administrator prompt $1"
  grep -qF -- "$2" "$PK/prompt.$1" || fail "prompt $1 is not for '$2': $(cat "$PK/prompt.$1")"
  echo yes >"$PK/answer.$1"
}
root_daemon() { ip netns pids "$NSC" | xargs -r ps -o user=,comm= -p | grep -q '^root *nv-client$'; }
daemon_age() { ip netns pids "$NSC" | xargs -r ps -o etimes=,comm= -p | awk '$2 == "nv-client" { print $1; exit }'; }
tun_device() { ip -n "$NSC" -o link show | grep -q ': utun[0-9]*:'; }
fetch_tunnel() {
  [ "$(as_account curl -sS --max-time 20 http://10.92.0.1:8092/index.html)" = "$USER_PAGE" ]
}

# --- TUN mode with the kill switch ---
# A web server on a second address of the server's link: reached only past the tunnel.
user_start_direct_web() {
  ip -n "$NSS" addr add 172.31.8.3/24 dev dtv0 || fail "no second address on the server's link"
  mkdir -p "$W/direct" && echo "direct" >"$W/direct/index.html"
  ip netns exec "$NSS" python3 -u -m http.server 8093 --bind 172.31.8.3 --directory "$W/direct" \
    >"$W/direct.log" 2>&1 &
  DESK_PIDS+=("$!")
  desk_until grep -q 'Serving HTTP on' "$W/direct.log" || fail "no direct web server"
}
direct_fetch() {
  [ "$(as_account curl -sS --max-time 5 http://172.31.8.3:8093/index.html 2>/dev/null)" = direct ]
}
firewall() { in_c nft list table inet nv_pf >/dev/null 2>&1; }
daemon_pid() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]]["pid"])' \
    "$W/macemu-launchd/launchd.json" "$LABEL"
}
# Preferences in TUN mode, English, with the kill switch ticked.
user_write_kill_switch_prefs() {
  desk_write_prefs en tun
  python3 - "$NV_APP_HOME/config/preferences.json" <<'PY'
import json, sys
prefs = json.load(open(sys.argv[1]))
cfg = json.loads(prefs["tunnelConfig"])
cfg["killSwitch"] = True
prefs["tunnelConfig"] = json.dumps(cfg)
json.dump(prefs, open(sys.argv[1], "w"))
PY
}
# After a Connect: answers prompt N, waits for Connected, and checks the kill switch holds
# (its table, no direct fetch); sets LABEL, the daemon's.
connect_tun() { # PROMPT
  answer_prompt "$1" "bootstrap system"
  LABEL=$(grep -o 'ip\.kelmar\.norvanetunnel\.tun\.[0-9A-F-]\{36\}' "$PK/prompt.$1" | head -n1)
  DESK_WAIT=90 desk_until desk_menu_has "$U/menu" "● Connected" || fail "not connected (prompt $1)"
  desk_until firewall || fail "no kill switch while connected (prompt $1)"
  ! direct_fetch || fail "a direct fetch went out past the kill switch (prompt $1)"
}
