#!/usr/bin/env bash
# Runs the built nv-client as a process and checks exit statuses and what it writes.
# Usage: cli_test.sh <path-to-nv-client>
set -u
BIN="$(realpath "$1")"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
fails=0
date_re='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '

# check NAME WANT_STATUS LAST_LINE_REGEX -- ARGS...
check() {
  local name="$1" want="$2" re="$3"
  shift 4
  "$BIN" "$@" >"$TMP/out" 2>"$TMP/err" </dev/null
  local got=$?
  local last
  last="$(tail -n 1 "$TMP/err")"
  if [[ $got -ne $want ]]; then
    echo "FAIL $name: exit status $got, want $want"; cat "$TMP/err"; fails=$((fails + 1))
  elif ! [[ "$last" =~ $re ]]; then
    echo "FAIL $name: last stderr line [$last] does not match [$re]"; fails=$((fails + 1))
  else
    echo "ok   $name"
  fi
}

check "missing server" 1 "${date_re}-server or -servers is required\$" --
check "missing server with -auth-bootstrap" 1 "${date_re}-server or -servers is required\$" -- -auth-bootstrap
check "bad key" 1 "${date_re}key must be 32 bytes in hex \\(64 hex chars\\): give the server's key with -key or NV_KEY \\(after -login it is \"key\" in ~/.config/norvane-tunnel/vpn-config.json\\)\$" -- -server 127.0.0.1:9 -key 0123
check "62-digit key" 1 "key must be 32 bytes in hex" -- -server 127.0.0.1:9 -key "$(printf 'a%.0s' {1..62})"
check "undefined flag" 1 "${date_re}flag provided but not defined: -nope \\(see -h\\)\$" -- -nope
check "stray word ends the start" 1 "${date_re}unexpected argument \"stray\": options after it were not read; nv-client takes options only \\(a value with blanks is quoted\\)\$" -- stray -nope

# The usage listing: Go layout, program name, and never a secret default.
# Help that was asked for is an answer: standard output, status 0.
NV_KEY=4e564b45595345435245540000000000000000000000000000000000000000ff NV_TOKEN=tok-secret \
  "$BIN" -h >"$TMP/help" 2>"$TMP/help.err"
help_status=$?
if [[ $help_status -ne 0 || -s "$TMP/help.err" ]] ||
   ! head -n 1 "$TMP/help" | grep -qx "Usage of $BIN:" ||
   ! grep -qx '  -key string' "$TMP/help" ||
   ! grep -q 'client mode: socks | tun (default "socks")$' "$TMP/help" ||
   grep -q -e 4e564b45 -e tok-secret "$TMP/help"; then
  echo "FAIL usage listing"; cat "$TMP/help"; fails=$((fails + 1))
else
  echo "ok   usage listing"
fi

# Configuration file: a wrong type ends with "config: " before anything else.
printf 'server = "127.0.0.1:9"\nmux = "yes"\n' >"$TMP/bad.toml"
check "toml wrong type" 1 "${date_re}config: toml: line 2 \\(last key \"mux\"\\): incompatible types" -- -config "$TMP/bad.toml"
# The file's key beats NV_KEY, and a flag beats the file.
printf 'server = "127.0.0.1:9"\nkey = "xyz"\n' >"$TMP/key.toml"
NV_KEY="$(printf 'a%.0s' {1..64})" check "toml key beats NV_KEY" 1 "key must be 32 bytes" -- -config "$TMP/key.toml"
NV_KEY="$(printf 'a%.0s' {1..64})" check "NV_KEY used without a file" 1 "${date_re}-mtls-cert requires TLS to be enabled \\(-tls\\)\$" -- -server 127.0.0.1:9 -mtls-cert c.crt

# JSON log form applies to the fatal line once the log is set up; -log-file gets it too (0600).
check "json fatal line" 1 '^\{"time":"[0-9T:.+-]+(Z|[+-][0-9]{2}:[0-9]{2})","level":"INFO","msg":"-server or -servers is required"\}$' -- -log-json -log-file "$TMP/c.log"
if [[ "$(stat -c %a "$TMP/c.log")" != 600 ]] || ! grep -q '"msg":"-server or -servers is required"' "$TMP/c.log"; then
  echo "FAIL log file"; ls -l "$TMP/c.log"; cat "$TMP/c.log"; fails=$((fails + 1))
else
  echo "ok   log file"
fi
check "log file in a missing folder" 1 "${date_re}log-file: open $TMP/none/x.log: no such file or directory\$" -- -server 127.0.0.1:9 -log-file "$TMP/none/x.log"

# Certificate generation: the six lines and exit status 0, or the build says it lacks it.
mkdir -p "$TMP/keys"
(cd "$TMP" && "$BIN" -gen-cert keys/client -mode tap >"$TMP/out" 2>"$TMP/err")
status=$?
if [[ $status -eq 0 ]]; then
  if [[ "$(sed -n 1p "$TMP/out")" == "Certificate : keys/client.crt" &&
        "$(sed -n 2p "$TMP/out")" == "Key         : keys/client.key" &&
        "$(sed -n 3p "$TMP/out")" =~ ^Server\ pin\ \ :\ sha256:[0-9a-f]{64}$ &&
        "$(sed -n 6p "$TMP/out")" == "Add to client: -tls -mtls-cert keys/client.crt -mtls-key keys/client.key" &&
        "$(stat -c %a "$TMP/keys/client.key")" == 600 ]] &&
     openssl x509 -in "$TMP/keys/client.crt" -noout -subject | grep -q "CN *= *norvane-client"; then
    echo "ok   gen-cert"
  else
    echo "FAIL gen-cert output"; cat "$TMP/out"; fails=$((fails + 1))
  fi
elif grep -q "gen-cert: certificate generation is not available in this build" "$TMP/err"; then
  echo "ok   gen-cert (not in this build)"
else
  echo "FAIL gen-cert: status $status"; cat "$TMP/err"; fails=$((fails + 1))
fi

[[ $fails -eq 0 ]]
