#!/bin/sh
# networksetup's SOCKS proxy read back from the desktop's own settings: GNOME's through a real
# gsettings and dconf on a private session bus, KDE's kioslaverc, both in a private home folder,
# in a network namespace of its own with one Ethernet-like interface.
# Usage: desktop_proxy_e2e.sh <nv-macemu>
set -eu
macemu=$1
[ "$(id -u)" = 0 ] || { echo "needs root (a network namespace)"; exit 77; }
for t in gsettings dbus-run-session unshare; do
  command -v "$t" >/dev/null || { echo "missing $t"; exit 77; }
done
gsettings list-schemas 2>/dev/null | grep -qx org.gnome.system.proxy || { echo "no proxy schema"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/home" "$tmp/run" "$tmp/state"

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
echo ok
INNER

export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_RUNTIME_DIR="$tmp/run"
export XDG_CURRENT_DESKTOP=KDE NV_MACEMU_STATE_DIR="$tmp/state" MACEMU="$macemu"
export NV_MACEMU_RESOLV_CONF="$tmp/resolv.conf" tmp_before="$tmp/kde.before"
export GSETTINGS_BACKEND=dconf
mkdir -p "$XDG_CONFIG_HOME"
unshare --net sh -c '
  ip link add nvpx0 type veth peer name nvpx1 && ip link set nvpx0 up &&
  exec dbus-run-session -- sh "$0"' "$tmp/inside.sh"
