#!/usr/bin/env bash
# A daemon is the account's that asked for it. Two ordinary accounts that the test creates (and
# removes) share one machine, each with its own approved password prompt (a pkexec stand-in per
# account that root runs, PKEXEC_UID its account's): account B, acting as the other account would,
#  - reads A's daemon's status and sees whose it is, not its own;
#  - asks to stop A's daemon: refused, A's daemon keeps running and its list stays;
#  - starts its own daemon: A's is not booted out;
#  - starts a daemon under A's label: refused, A's daemon and list untouched;
# while each account's own start still replaces that account's earlier daemon and its own stop
# works.
# Exit 77 (skip) without root or a tool.
# Usage: daemon_owner_user_test.sh NV_MACEMU PKEXEC_STANDIN
set -uo pipefail
MACEMU=$1 STANDIN=$2
HERE=$(cd "$(dirname "$0")" && pwd)
SCRIPTS=$HERE/admin_scripts.py
[ "$(id -u)" = 0 ] || { echo "skip: needs root (accounts of its own)"; exit 77; }
for t in useradd userdel setpriv python3 sha256sum; do
  command -v "$t" >/dev/null || { echo "skip: no $t"; exit 77; }
done

W=$(mktemp -d /tmp/nv-daemonowner.XXXXXX) || exit 1
chmod 755 "$W"
A=nvoa$$ B=nvob$$
SERVERS=()
RB=
fail() { echo "FAIL: $*"; for f in "$W"/pk-*.log; do [ -f "$f" ] && sed "s|^|  $f: |" "$f"; done; exit 1; }
cleanup() {
  local p
  for p in "${SERVERS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  # The daemons root started for this test, by the ids its records hold.
  python3 - "$W/state-launchd/launchd.json" <<'PY' 2>/dev/null
import json, os, signal, sys
for rec in json.load(open(sys.argv[1])).values():
    try:
        os.kill(rec["pid"], signal.SIGKILL)
    except Exception:
        pass
PY
  for u in "$A" "$B"; do
    if id "$u" >/dev/null 2>&1; then
      for p in $(ps -o pid= -u "$u" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
      userdel "$u" 2>/dev/null
    fi
  done
  [ -n "$RB" ] && rm -rf "$RB"
  rm -rf "$W"
}
trap cleanup EXIT
# Polls a condition for up to 30 s.
until_ok() { local i; for i in $(seq 600); do "$@" && return 0; sleep 0.05; done; return 1; }

useradd -M -d "$W/$A" -s /usr/sbin/nologin -U "$A" || fail "useradd"
useradd -M -d "$W/$B" -s /usr/sbin/nologin -U "$B" || fail "useradd"

# A client of root's that keeps running until it is stopped, where only root can change it.
RB=$(mktemp -d /run/nv-daemonowner.XXXXXX) || fail "no root-only folder"
chmod 755 "$RB"
printf '#!/bin/sh\necho "up as $(id -u): $*"\nexec sleep 600\n' >"$RB/nv-client"
chmod 755 "$RB/nv-client"
mkdir -m 755 "$W/bin" "$W/daemons"
install -m 755 "$MACEMU" "$W/bin/nv-macemu" || fail "cannot install nv-macemu"
state() { NV_MACEMU_STATE_DIR=$W/state NV_MACEMU_LAUNCHDAEMONS=$W/daemons "$W/bin/nv-macemu" "$@"; }

# Each account: its home with a private runtime folder, its own pkexec that asks its own
# approving stand-in.
for u in "$A" "$B"; do
  mkdir -p "$W/$u/run" "$W/$u/bin" "$W/pk-$u"
  chmod 755 "$W/pk-$u"
  printf '#!/bin/sh\nexec python3 %s ask %s "$@"\n' "$STANDIN" "$W/pk-$u/socket" >"$W/$u/bin/pkexec"
  chmod 755 "$W/$u/bin/pkexec"
  chown -R "$u:$u" "$W/$u" && chmod 700 "$W/$u" "$W/$u/run"
  for n in $(seq 20); do echo yes >"$W/pk-$u/answer.$n"; done
  python3 -u "$STANDIN" serve "$W/pk-$u/socket" "$W/pk-$u" "$(id -u "$u")" \
    NV_MACEMU="$W/bin/nv-macemu" NV_MACEMU_STATE_DIR="$W/state" \
    NV_MACEMU_LAUNCHDAEMONS="$W/daemons" >"$W/pk-$u.log" 2>&1 &
  SERVERS+=("$!")
  until_ok grep -q '^ready' "$W/pk-$u.log" || fail "the pkexec stand-in of $u did not start"
done

as() { # ACCOUNT COMMAND...
  local u=$1
  shift
  setpriv --reuid="$u" --regid="$u" --init-groups -- env -i HOME="$W/$u" \
    PATH="$W/$u/bin:$W/bin:/usr/bin:/bin" NV_MACEMU_STATE_DIR="$W/state" "$@"
}
N=0
# start ACCOUNT [LABEL]: the account writes its list (for a new label unless one is given) and
# asks for the start; sets LABEL, OUT and RC.
start() {
  local u=$1 list digest
  N=$((N + 1))
  LABEL=${2:-ip.kelmar.norvanetunnel.tun.$(printf '%08X-0000-4000-8000-%012X' "$$" "$N")}
  list=$W/$u/run/$LABEL.plist
  as "$u" sh -c 'umask 077; cat >"$0"' "$list" \
    < <(python3 "$SCRIPTS" list "$LABEL" "$W/$u/run/$LABEL.log" "$RB/nv-client" -mode tun) ||
    fail "$u cannot write its list"
  digest=$(sha256sum <"$list" | cut -d' ' -f1)
  OUT=$(as "$u" nv-macemu osascript -e \
    "$(python3 "$SCRIPTS" start "$list" "$W/daemons/$LABEL.plist" "$W/daemons" "$digest")" 2>&1)
  RC=$?
}
stop() { # ACCOUNT LABEL: sets OUT and RC
  OUT=$(as "$1" nv-macemu osascript -e \
    "$(python3 "$SCRIPTS" stop "$2" "$W/daemons/$2.plist")" 2>&1)
  RC=$?
}
running() { state launchctl print "system/$1" 2>/dev/null | grep -q 'state = running'; }
up() { # ACCOUNT LABEL: the daemon wrote its line, as root, for that account
  until_ok grep -q "^up as 0: -mode tun -account-uid $(id -u "$1")\$" "$W/$1/run/$2.log"
}

# --- A's daemon, and what B sees of it ---
start "$A"
[ "$RC" = 0 ] || fail "A's start was refused: $OUT"
LA=$LABEL
up "$A" "$LA" || fail "A's daemon did not run: $(cat "$W/$A/run/$LA.log")"
SEEN=$(as "$B" nv-macemu launchctl print "system/$LA") || fail "B cannot read a daemon's status"
grep -q "state = running" <<<"$SEEN" || fail "B does not see A's daemon running: $SEEN"
grep -qx "$(printf '\towner uid = %s' "$(id -u "$A")")" <<<"$SEEN" ||
  fail "the status does not say A's daemon is A's: $SEEN"
LIST_SUM=$(sha256sum <"$W/daemons/$LA.plist")

# --- B's stop of A's label ---
stop "$B" "$LA"
[ "$RC" = 1 ] || fail "B stopped A's daemon (status $RC): $OUT"
case "$OUT" in *"is another account's"*) ;; *) fail "B's stop refused for another reason: $OUT" ;; esac
running "$LA" || fail "A's daemon is not running after B's refused stop"
[ -e "$W/daemons/$LA.plist" ] || fail "B's refused stop removed A's list"

# --- B's own start leaves A's daemon alone ---
start "$B"
[ "$RC" = 0 ] || fail "B's start was refused: $OUT"
LB=$LABEL
up "$B" "$LB" || fail "B's daemon did not run: $(cat "$W/$B/run/$LB.log")"
running "$LA" || fail "B's start booted out A's daemon"
[ "$(sha256sum <"$W/daemons/$LA.plist")" = "$LIST_SUM" ] || fail "B's start changed A's list"

# --- B's start under A's label ---
start "$B" "$LA"
[ "$RC" = 1 ] || fail "B started a daemon under A's label (status $RC): $OUT"
case "$OUT" in *"is another account's"*) ;; *) fail "refused for another reason: $OUT" ;; esac
running "$LA" || fail "B's start under A's label ended A's daemon"
[ "$(sha256sum <"$W/daemons/$LA.plist")" = "$LIST_SUM" ] || fail "B's start replaced A's list"
running "$LB" || fail "B's refused start ended B's own daemon"

# --- Each account's own: a start replaces the earlier one, a stop ends it ---
start "$A"
[ "$RC" = 0 ] || fail "A's second start was refused: $OUT"
LA2=$LABEL
up "$A" "$LA2" || fail "A's second daemon did not run"
until_ok eval '! running "$LA"' || fail "A's second start left A's first daemon running"
[ ! -e "$W/daemons/$LA.plist" ] || fail "A's second start left A's first list"
running "$LB" || fail "A's start booted out B's daemon"
stop "$A" "$LA2"
[ "$RC" = 0 ] || fail "A's stop of its own daemon was refused: $OUT"
! running "$LA2" && [ ! -e "$W/daemons/$LA2.plist" ] || fail "A's stop left its daemon or list"
running "$LB" || fail "A's stop ended B's daemon"
stop "$B" "$LB"
[ "$RC" = 0 ] || fail "B's stop of its own daemon was refused: $OUT"
! running "$LB" || fail "B's stop left its daemon running"
echo PASS
