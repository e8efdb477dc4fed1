#!/usr/bin/env bash
# nv-client -login-google hands its authorization URL to the desktop's browser: the macOS tool
# `open`, which nv-macemu provides, gives a URL to xdg-open. The xdg-open on PATH here records the
# URL and, as a browser whose user refuses at Google would, follows the redirect back to the
# client's loopback listener with the state and an error; the client then ends with that error.
# Usage: login_google_browser.sh NV_CLIENT NV_MACEMU
set -uo pipefail
CLIENT=$1 MACEMU=$2
command -v curl >/dev/null || { echo "skip: curl is missing"; exit 77; }
W=$(mktemp -d "${TMPDIR:-/tmp}/nv-login-google.XXXXXX")
trap 'kill "$PID" 2>/dev/null; rm -rf "$W"' EXIT
fail() { echo "FAIL: $*"; cat "$W/client.out" 2>/dev/null; cat "$W/browser.log" 2>/dev/null; exit 1; }

mkdir -p "$W/bin" "$W/home"
cat >"$W/bin/xdg-open" <<'SH'
#!/usr/bin/env python3
import sys, urllib.parse, urllib.request, os
url = sys.argv[1]
log = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser.log")
with open(log, "a") as f:
    f.write(url + "\n")
q = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
back = q["redirect_uri"][0] + "?" + urllib.parse.urlencode(
    {"state": q["state"][0], "error": "access_denied"})
try:
    urllib.request.urlopen(back, timeout=20).read()
except Exception as e:  # the page's status is not the test's business
    with open(log, "a") as f:
        f.write("redirect: %s\n" % e)
SH
chmod 755 "$W/bin/xdg-open"

# Started as a user would, with a client id and the browser on PATH; no display is needed.
env -i PATH="$W/bin:/usr/bin:/bin" HOME="$W/home" NV_MACEMU="$MACEMU" \
  GOOGLE_CLIENT_ID=123-test.apps.googleusercontent.com \
  "$CLIENT" -login-google -server 127.0.0.1:9 </dev/null >"$W/client.out" 2>&1 &
PID=$!
for _ in $(seq 600); do
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$PID" 2>/dev/null && fail "nv-client did not end after the browser answered"
wait "$PID"
rc=$?
PID=
[ -s "$W/browser.log" ] || fail "xdg-open was never run"
url=$(head -n1 "$W/browser.log")
case "$url" in
  https://accounts.google.com/o/oauth2/v2/auth\?access_type=online\&client_id=123-test.apps.googleusercontent.com\&code_challenge=*) ;;
  *) fail "not the authorization URL: $url" ;;
esac
grep -q 'redirect_uri=http%3A%2F%2F127.0.0.1%3A[0-9]*%2Fcallback' <<<"$url" || fail "redirect_uri: $url"
[ "$rc" = 1 ] || fail "exit status $rc"
grep -q 'google sign-in: google: access_denied' "$W/client.out" || fail "the browser's answer did not reach the client"
echo PASS
