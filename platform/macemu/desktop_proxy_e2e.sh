#!/bin/sh
# networksetup's SOCKS proxy read back from the desktop's own settings: GNOME's through a real
# gsettings and dconf on a private session bus, KDE's kioslaverc, both in a private home folder,
# in a network namespace of its own with one Ethernet-like interface. Then the same as an
# ordinary account (nobody) on a session bus of its own, while the state folder is root's: the
# setting is the account's, changed as that account, with its records in its own state folder.
# Usage: desktop_proxy_e2e.sh <nv-macemu>
set -eu
macemu=$1
[ "$(id -u)" = 0 ] || { echo "needs root (a network namespace)"; exit 77; }
for t in gsettings dbus-run-session unshare setpriv; do
  command -v "$t" >/dev/null || { echo "missing $t"; exit 77; }
done
gsettings list-schemas 2>/dev/null | grep -qx org.gnome.system.proxy || { echo "no proxy schema"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/home" "$tmp/run" "$tmp/state"
# The account's home and a copy of the program it may run, below a folder it may traverse.
chmod 755 "$tmp"
mkdir -m 700 "$tmp/acct" "$tmp/acct/run" && mkdir -m 755 "$tmp/bin" && cp "$macemu" "$tmp/bin/nv-macemu" &&
  chmod 755 "$tmp/bin/nv-macemu" && chown -R 65534:65534 "$tmp/acct" || exit 1

cat > "$tmp/inside.sh" <<'INNER'
set -eu
ns() { "$MACEMU" networksetup "$@"; }
fail() { echo "FAIL: $*"; exit 1; }
kde=$XDG_CONFIG_HOME/kioslaverc

# Before: a user's own KDE group and GNOME's defaults.
printf '[Proxy Settings]\nNoProxyFor=localhost\nProxyType=0\n' > "$kde"
cp "$kde" "$tmp_before"
[ "$(gsettings get org.gnome.system.proxy mode)" = "'none'" ] || fail "mode before"

ns -setsocksfirewallproxy Ethernet 127.0.0.1 1090 || fail "set exit status"
ns -setsocksfirewallproxystate Ethernet on || fail "state exit status"
[ "$(gsettings get org.gnome.system.proxy mode)" = "'manual'" ] || fail "mode on"
[ "$(gsettings get org.gnome.system.proxy.socks host)" = "'127.0.0.1'" ] || fail "host on"
[ "$(gsettings get org.gnome.system.proxy.socks port)" = "1090" ] || fail "port on"
grep -qx 'ProxyType=1' "$kde" || fail "kde type on"
grep -qx 'socksProxy=socks://127.0.0.1 1090' "$kde" || fail "kde socks on"

ns -setsocksfirewallproxystate Ethernet off || fail "off exit status"
[ "$(gsettings get org.gnome.system.proxy mode)" = "'none'" ] || fail "mode off"
[ "$(gsettings get org.gnome.system.proxy.socks host)" = "''" ] || fail "host off"
cmp "$kde" "$tmp_before" || fail "kde off"

# A proxy the user set while ours was on stays after off.
ns -setsocksfirewallproxystate Ethernet on
gsettings set org.gnome.system.proxy.socks host 'proxy.corp'
ns -setsocksfirewallproxystate Ethernet off
[ "$(gsettings get org.gnome.system.proxy mode)" = "'manual'" ] || fail "user's proxy turned off"

setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin \
  HOME="$acct" XDG_CONFIG_HOME="$acct/.config" XDG_STATE_HOME="$acct/state" \
  XDG_RUNTIME_DIR="$acct/run" GSETTINGS_BACKEND=dconf NV_MACEMU_STATE_DIR="$NV_MACEMU_STATE_DIR" \
  MACEMU="$acct_bin/nv-macemu" dbus-run-session -- sh "$acct_sh" || fail "as an ordinary account"
echo ok
INNER

cat > "$tmp/account.sh" <<'INNER'
set -eu
ns() { "$MACEMU" networksetup "$@"; }
fail() { echo "FAIL (account): $*"; exit 1; }
svc=$(ns -listnetworkserviceorder | sed -nE 's/^\(1\) (.*)$/\1/p')
[ -n "$svc" ] || fail "no network service"
ns -setsocksfirewallproxy "$svc" 127.0.0.1 1091 || fail "set exit status"
[ "$(gsettings get org.gnome.system.proxy mode)" = "'manual'" ] || fail "mode on"
[ "$(gsettings get org.gnome.system.proxy.socks port)" = "1091" ] || fail "port on"
ns -getsocksfirewallproxy "$svc" | grep -qx 'Port: 1091' || fail "get"
[ -f "$XDG_STATE_HOME/nv-macemu/netsvc.json" ] || fail "no record in the account's own folder"
ns -setsocksfirewallproxystate "$svc" off || fail "off exit status"
[ "$(gsettings get org.gnome.system.proxy mode)" = "'none'" ] || fail "mode off"
INNER

export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_RUNTIME_DIR="$tmp/run"
export XDG_CURRENT_DESKTOP=KDE NV_MACEMU_STATE_DIR="$tmp/state" MACEMU="$macemu"
export NV_MACEMU_RESOLV_CONF="$tmp/resolv.conf" tmp_before="$tmp/kde.before"
export GSETTINGS_BACKEND=dconf acct="$tmp/acct" acct_bin="$tmp/bin" acct_sh="$tmp/account.sh"
mkdir -p "$XDG_CONFIG_HOME"
unshare --net sh -c '
  ip link add nvpx0 type veth peer name nvpx1 && ip link set nvpx0 up &&
  exec dbus-run-session -- sh "$0"' "$tmp/inside.sh"
