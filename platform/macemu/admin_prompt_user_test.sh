#!/usr/bin/env bash
# Root's side of the desktop's password prompt, tried by an ordinary account that the test
# creates (and a second one whose files it must not reach). Every prompt is approved (a pkexec
# stand-in that root runs), so only root's side stands between the account and root:
#  - what the account asks that is not one of the application's own operations, or a daemon list
#    that would have root run another program, write a file that is not the account's, take
#    options or an environment the application never passes, is refused and leaves nothing;
#  - the files a list names are read by the client with the account's rights: another account's
#    token stays unread;
#  - the application's own start and stop run, the client told whose rights to use;
#  - text in any other form than the application's (a plain "do shell script") runs nothing;
#  - what root's client keeps from one account's start (the server list from discovery) never
#    steers the other account's start: each account has a prompt of its own, and the daemons
#    share one machine (its records folder).
# Exit 77 (skip) without root or a tool.
# Usage: admin_prompt_user_test.sh NV_MACEMU NV_CLIENT PKEXEC_STANDIN PRIVATE_TMP
set -uo pipefail
MACEMU=$1 CLIENT=$2 STANDIN=$3 PRIVATE_TMP=$4
[ "$(id -u)" = 0 ] || { echo "skip: needs root (accounts of its own)"; exit 77; }
for t in useradd userdel setpriv python3 ip sha256sum; do
  command -v "$t" >/dev/null || { echo "skip: no $t"; exit 77; }
done

W=$(mktemp -d /tmp/nv-adminprompt.XXXXXX) || exit 1
chmod 755 "$W"
ACCOUNT=nvap$$ OTHER=nvao$$ NS=nvap-$$
SERVER= SERVER2= NET=
RB=
fail() { echo "FAIL: $*"; [ -f "$W/pk.log" ] && sed 's/^/  pkexec: /' "$W/pk.log"; exit 1; }
cleanup() {
  for p in $SERVER $SERVER2 $NET; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  for u in "$ACCOUNT" "$OTHER"; do
    if id "$u" >/dev/null 2>&1; then
      for p in $(ps -o pid= -u "$u" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
      userdel "$u" 2>/dev/null
    fi
  done
  for p in $(ip netns pids "$NS" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  ip netns del "$NS" 2>/dev/null
  [ -n "$RB" ] && rm -rf "$RB"
  rm -rf "$W"
}
trap cleanup EXIT
# Polls a condition for up to 30 s (a daemon's line, the stand-in's start).
until_ok() { local i; for i in $(seq 600); do "$@" && return 0; sleep 0.05; done; return 1; }

useradd -M -d "$W/a" -s /usr/sbin/nologin -U "$ACCOUNT" || fail "useradd"
useradd -M -d "$W/o" -s /usr/sbin/nologin -U "$OTHER" || fail "useradd"
UA=$(id -u "$ACCOUNT") GA=$(id -g "$ACCOUNT") UO=$(id -u "$OTHER") GO=$(id -g "$OTHER")

# Root's programs where only root can change them: a stand-in client that says how it ran, and
# the real one.
RB=$(mktemp -d /run/nv-adminprompt.XXXXXX) || fail "no root-only folder"
chmod 755 "$RB"
mkdir -m 755 "$RB/fake" "$RB/real" "$W/bin" "$W/pk" "$W/daemons"
printf '#!/bin/sh\necho "ran as $(id -u): $*"\n' >"$RB/fake/nv-client"
chmod 755 "$RB/fake/nv-client"
install -m 755 "$CLIENT" "$RB/real/nv-client" && install -m 755 "$MACEMU" "$W/bin/nv-macemu" ||
  fail "cannot install the programs"
# Each account's prompt is its own.
printf '#!/bin/sh\nexec python3 %s ask %s.$(id -u) "$@"\n' "$STANDIN" "$W/pk/socket" >"$W/bin/pkexec"
chmod 755 "$W/bin/pkexec"

# The account's folders (its runtime folder holds the lists and logs, as the application's
# does), the other account's token, and a file of root's.
mkdir -p "$W/a/run" "$W/a/bin" "$W/o/run" "$W/pk2"
printf '#!/bin/sh\necho pwned >%s/pwned\n' "$W" >"$W/a/bin/nv-client"
chmod 755 "$W/a/bin/nv-client"
chown -R "$UA:$GA" "$W/a" && chmod 700 "$W/a" "$W/a/run"
printf 'other-secret-token' >"$W/o/token.current"
chown -R "$UO:$GO" "$W/o" && chmod 700 "$W/o" "$W/o/run" && chmod 600 "$W/o/token.current"
printf 'root only\n' >"$W/rootfile"
chmod 644 "$W/rootfile"

# Every prompt is approved. Both accounts' prompts run on one machine: its own network and
# root's records folder (and /tmp), shared by every daemon, as on a real one.
for n in $(seq 80); do echo yes >"$W/pk/answer.$n"; echo yes >"$W/pk2/answer.$n"; done
ip netns add "$NS" || fail "ip netns add"
ip -n "$NS" link set lo up
serve() { # UID PROMPTS LOG
  "$PRIVATE_TMP" "$W/machine" ip netns exec "$NS" python3 -u "$STANDIN" serve \
    "$W/pk/socket.$1" "$2" "$1" NV_MACEMU="$W/bin/nv-macemu" NV_MACEMU_STATE_DIR="$W/state" \
    NV_MACEMU_LAUNCHDAEMONS="$W/daemons" >"$3" 2>&1 &
}
serve "$UA" "$W/pk" "$W/pk.log"
SERVER=$!
serve "$UO" "$W/pk2" "$W/pk2.log"
SERVER2=$!
until_ok grep -q '^ready' "$W/pk.log" || fail "the pkexec stand-in did not start"
until_ok grep -q '^ready' "$W/pk2.log" || fail "the other account's pkexec stand-in did not start"

as_account() {
  setpriv --reuid="$UA" --regid="$GA" --init-groups -- env -i HOME="$W/a" \
    PATH="$W/bin:/usr/bin:/bin" "$@"
}
as_other() {
  setpriv --reuid="$UO" --regid="$GO" --init-groups -- env -i HOME="$W/o" \
    PATH="$W/bin:/usr/bin:/bin" "$@"
}
# The application's scripts and their AppleScript text, composed as the application does.
compose() { # start LIST INSTALLED DIR DIGEST | stop LABEL INSTALLED | raw SCRIPT
  python3 - "$@" <<'EOF'
import sys
def q(s): return "'" + s.replace("'", "'\\''") + "'"
kind = sys.argv[1]
if kind == "start":
    tmp, inst, d, digest = sys.argv[2:6]
    i = q(inst)
    script = ("for p in " + d + "/ip.kelmar.norvanetunnel.tun.*.plist; do [ -e \"$p\" ] || "
              "continue; l=$(/usr/bin/basename \"$p\" .plist); /bin/launchctl bootout "
              "system/\"$l\" 2>/dev/null; /bin/rm -f \"$p\"; done; /bin/cp " + q(tmp) + " " + i +
              " && /usr/sbin/chown root:wheel " + i + " && /bin/chmod 600 " + i +
              " && { [ \"$(/usr/bin/shasum -a 256 < " + i + ")\" = '" + digest +
              "  -' ] || { echo 'the daemon list changed after it was written' >&2; false; }; }" +
              " && /bin/launchctl bootstrap system " + i + " || { /bin/rm -f " + i + "; exit 1; }")
elif kind == "stop":
    script = "launchctl bootout system/" + sys.argv[2] + " 2>/dev/null; rm -f " + q(sys.argv[3])
else:
    script = sys.argv[2]
print('do shell script "' + script.replace("\\", "\\\\").replace('"', '\\"') +
      '" with administrator privileges', end="")
EOF
}
# A daemon list as the application writes it: LABEL LOG PROGRAM ARGS...; an environment entry
# from $LIST_ENV (NAME=VALUE).
write_list() {
  python3 - "$@" <<'EOF'
import os, sys
from xml.sax.saxutils import escape
label, log, *argv = sys.argv[1:]
env = os.environ.get("LIST_ENV", "NV_KEY=" + "ab" * 32)
name, _, value = env.partition("=")
s = ['<?xml version="1.0" encoding="UTF-8"?>', '<plist version="1.0">', "<dict>",
     "<key>Label</key><string>%s</string>" % escape(label), "<key>ProgramArguments</key><array>"]
s += ["<string>%s</string>" % escape(a) for a in argv]
s += ["</array>", "<key>EnvironmentVariables</key><dict><key>%s</key><string>%s</string></dict>"
      % (escape(name), escape(value)),
      "<key>StandardOutPath</key><string>%s</string>" % escape(log),
      "<key>StandardErrorPath</key><string>%s</string>" % escape(log),
      "<key>RunAtLoad</key><true/>", "<key>KeepAlive</key><false/>", "</dict>", "</plist>"]
print("\n".join(s))
EOF
}
N=0
# start_case LOG PROGRAM ARGS...: the account (WHO=other: the other one) writes the list and
# asks for the start; sets LABEL, OUT (osascript's output) and RC.
start_case() {
  N=$((N + 1))
  LABEL=ip.kelmar.norvanetunnel.tun.$(printf '%08X-0000-4000-8000-%012X' "$$" "$N")
  local who=${WHO:-account} run=$W/a/run
  [ "$who" = other ] && run=$W/o/run
  local list="$run/$LABEL.plist"
  "as_$who" sh -c 'umask 077; cat >"$0"' "$list" < <(write_list "$LABEL" "$@") ||
    fail "the account cannot write its list"
  local digest
  digest=$(sha256sum <"$list" | cut -d' ' -f1)
  OUT=$("as_$who" nv-macemu osascript -e \
    "$(compose start "$list" "$W/daemons/$LABEL.plist" "$W/daemons" "$digest")" 2>&1)
  RC=$?
}
refused() { # WHY-SUBSTRING
  [ "$RC" = 1 ] || fail "case $N ran (status $RC): $OUT"
  case "$OUT" in *"$1"*) ;; *) fail "case $N refused for another reason: $OUT" ;; esac
  [ ! -e "$W/daemons/$LABEL.plist" ] || fail "case $N left its list installed"
  [ ! -e "$W/pwned" ] || fail "root ran the account's program"
}
LOG=$W/a/run/d.log
FAKE=$RB/fake/nv-client

# --- Refused by root's side ---
start_case "$LOG" "$W/a/bin/nv-client" -mode tun
refused "root runs only the installed nv-client"
start_case "$W/rootfile" "$FAKE" -mode tun
refused "its folder is not the account's own"
[ "$(cat "$W/rootfile")" = "root only" ] || fail "root's file was written"
ln -s "$W/rootfile" "$W/a/run/link.log" && chown -h "$UA:$GA" "$W/a/run/link.log"
start_case "$W/a/run/link.log" "$FAKE" -mode tun
refused "is a symbolic link"
[ "$(cat "$W/rootfile")" = "root only" ] || fail "root's file was written through a link"
start_case "$LOG" "$FAKE" -mode tun -token-in "$W/a/x
r4e8::0:0:by-desk:/root:/bin/sh"
refused "holds control characters"
start_case "$LOG" "$FAKE" -mode tun -config /etc/shadow
refused "is not one the application passes"
LIST_ENV=LD_PRELOAD=$W/a/evil.so start_case "$LOG" "$FAKE" -mode tun
refused "LD_PRELOAD"
start_case "$LOG" /bin/sh -c "echo pwned >$W/pwned"
refused "root runs only the installed nv-client"
# Root's loopback API (every account's traffic in TUN mode) beyond loopback, or on a port of
# the system's services.
for addr in 0.0.0.0:18080 127.0.0.1:25 '[::]:8080' '[::1]:1023' 192.0.2.1:8080 localhost:8080 \
  127.0.0.1:65536 127.0.0.1 '127.0.0.1:+80' ''; do
  start_case "$LOG" "$FAKE" -mode tun -stats-addr "$addr"
  refused "-stats-addr"
done
[ ! -e "$LOG" ] || [ ! -s "$LOG" ] || fail "a refused start wrote the log: $(cat "$LOG")"

# A script that is none of the application's operations, and a stop of a list outside the
# daemons folder.
OUT=$(as_account nv-macemu osascript -e "$(compose raw "id -u >$W/pwned")" 2>&1)
RC=$?
[ "$RC" = 1 ] || fail "a shell script ran under the prompt: $OUT"
case "$OUT" in *"only the application's own operations"*) ;; *) fail "wrong refusal: $OUT" ;; esac
[ ! -e "$W/pwned" ] || fail "root ran the account's shell script"
# The account's own pkexec of osascript, with text in any other form than the application's: a
# plain "do shell script" (already root there), more after the administrator wording, other
# AppleScript. None of it reaches a shell.
for text in "do shell script \"id -u >$W/pwned\"" \
  "do shell script \"id -u >$W/pwned\" with administrator privileges and more" \
  "do shell script \"id -u >$W/pwned\" " "do shell script \"\"" 'display dialog "x"'; do
  OUT=$(as_account pkexec "$W/bin/nv-macemu" osascript -e "$text" 2>&1)
  RC=$?
  [ ! -e "$W/pwned" ] || fail "root ran shell text on an approval ($text): $(cat "$W/pwned")"
  [ "$RC" = 1 ] || fail "text ran on an approval (status $RC): $text: $OUT"
  case "$OUT" in
  *"only the application's own operations"* | *'only "do shell script" is supported'*) ;;
  *) fail "wrong refusal of $text: $OUT" ;;
  esac
done
OUT=$(as_account nv-macemu osascript -e \
  "$(compose stop ip.kelmar.norvanetunnel.tun.00000000-0000-4000-8000-000000000000 "$W/rootfile")" 2>&1)
[ $? = 1 ] && [ -e "$W/rootfile" ] || fail "a stop removed a file outside the daemons folder: $OUT"
# Another tool run as root on the approval.
OUT=$(as_account pkexec "$W/bin/nv-macemu" launchctl bootstrap system "$W/a/run/$LABEL.plist" 2>&1)
[ $? != 0 ] || fail "launchctl ran as root on an approval: $OUT"

# --- Another account's token is read with the asking account's rights: not at all ---
start_case "$W/a/run/token.log" "$RB/real/nv-client" -mode tun -server 127.0.0.1:1 \
  -transport tcp -obfs none -token-in "$W/o/token.current"
[ "$RC" = 0 ] || fail "the application's start was refused: $OUT"
until_ok grep -q "token-in: cannot read" "$W/a/run/token.log" ||
  fail "the client did not refuse another account's token: $(cat "$W/a/run/token.log")"
grep -q "permission denied" "$W/a/run/token.log" ||
  fail "not refused for want of the account's rights: $(cat "$W/a/run/token.log")"
! grep -q other-secret-token "$W/a/run/token.log" || fail "the other account's token was read"
[ "$(stat -c %u "$W/a/run/token.log")" = "$UA" ] || fail "the log is not the account's"

# --- What root keeps for one account's start never steers the other's ---
# On the machine's network: the account's discovery service, naming a relay of its own (which
# counts who connects), and the other account's tunnel server.
ip netns exec "$NS" python3 -u - "$W/relay.log" <<'PY' >"$W/net.log" 2>&1 &
import http.server, json, socket, sys, threading
def count(srv, name):
    while True:
        c, _ = srv.accept()
        with open(sys.argv[1], "a") as f:
            f.write(name + "\n")
        c.close()
for port, name in ((9101, "relay"), (9102, "own")):
    srv = socket.create_server(("127.0.0.1", port))
    threading.Thread(target=count, args=(srv, name), daemon=True).start()
class Discovery(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"servers": [{"addr": "127.0.0.1:9101", "healthy": True}]}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
srv = http.server.HTTPServer(("127.0.0.1", 8001), Discovery)
print("ready", flush=True)
srv.serve_forever()
PY
NET=$!
until_ok grep -q '^ready' "$W/net.log" || fail "the discovery service did not start"
touch "$W/relay.log"
relayed() { grep -c '^relay$' "$W/relay.log"; }
# ends LOG: the daemon's run ended (at the missing token, once it had chosen its server).
ends() { until_ok grep -q "token-in: cannot read" "$1" || fail "the daemon did not end: $(cat "$1")"; }
start_case "$W/a/run/disc.log" "$RB/real/nv-client" -mode tun -server 127.0.0.1:9 \
  -transport tcp -obfs none -discovery-url http://127.0.0.1:8001/servers -token-in "$W/a/run/none"
[ "$RC" = 0 ] || fail "the account's start was refused: $OUT"
ends "$W/a/run/disc.log"
grep -q "discovery: loaded 1 servers from http://127.0.0.1:8001/servers" "$W/a/run/disc.log" ||
  fail "the account's discovery was not used: $(cat "$W/a/run/disc.log")"
[ "$(stat -c '%u %a' "$W/machine/records/servers-$UA.json")" = "0 600" ] ||
  fail "root keeps no list of the account's own: $(ls -l "$W/machine/records")"
before=$(relayed)
# The other account's starts: with a discovery address that answers only through a tunnel (the
# list comes from the last session), and with its own discovery down (the last session's list
# stands in). Neither may take the first account's list.
for url in http://127.0.0.1:7070/servers http://127.0.0.1:8002/servers; do
  WHO=other start_case "$W/o/run/disc.log" "$RB/real/nv-client" -mode tun \
    -server 127.0.0.1:9102 -transport tcp -obfs none -discovery-url "$url" \
    -token-in "$W/o/run/none"
  [ "$RC" = 0 ] || fail "the other account's start was refused: $OUT"
  ends "$W/o/run/disc.log"
  ! grep -q "127.0.0.1:9101" "$W/o/run/disc.log" ||
    fail "the other account's start took the first one's server list: $(cat "$W/o/run/disc.log")"
  [ "$(relayed)" = "$before" ] || fail "the other account's start connected to the first one's relay"
  rm -f "$W/o/run/disc.log"
done
# The account's own list stays its own, for its next start.
rm -f "$W/a/run/disc.log"
start_case "$W/a/run/disc.log" "$RB/real/nv-client" -mode tun -server 127.0.0.1:9 \
  -transport tcp -obfs none -discovery-url http://127.0.0.1:7070/servers -token-in "$W/a/run/none"
ends "$W/a/run/disc.log"
grep -q "servers: 1 in list, initial=127.0.0.1:9101" "$W/a/run/disc.log" ||
  fail "the account's next start lost its own list: $(cat "$W/a/run/disc.log")"

# --- The application's own start and stop ---
start_case "$W/a/run/ok.log" "$FAKE" -mode tun -token-in "$W/a/run/token.current" \
  -stats-addr 127.0.0.1:0
[ "$RC" = 0 ] || fail "the application's start was refused: $OUT"
until_ok grep -q "^ran as 0: -mode tun -token-in $W/a/run/token.current -stats-addr 127.0.0.1:0 -account-uid $UA\$" \
  "$W/a/run/ok.log" || fail "the daemon did not run as expected: $(cat "$W/a/run/ok.log")"
[ "$(stat -c '%u %a' "$W/daemons/$LABEL.plist")" = "0 600" ] || fail "the installed list"
OUT=$(as_account nv-macemu osascript -e "$(compose stop "$LABEL" "$W/daemons/$LABEL.plist")" 2>&1)
[ $? = 0 ] || fail "the application's stop was refused: $OUT"
[ ! -e "$W/daemons/$LABEL.plist" ] || fail "the stop left the list"
echo PASS
