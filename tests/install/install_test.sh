#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR WITH_APP
# Installs BUILD_DIR into a scratch DESTDIR and builds the Debian package from it; for both, checks
# the layout and that the installed nv-client runs the nv-macemu beside it with neither
# $NV_MACEMU nor PATH pointing there.
set -euo pipefail
BUILD=$1
WITH_APP=$2
WORK=$(mktemp -d "${TMPDIR:-/tmp}/nv-install-test.XXXXXX")
CLIENT_PID=
cleanup() {
  [ -n "$CLIENT_PID" ] && kill "$CLIENT_PID" 2>/dev/null && wait "$CLIENT_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

check_layout() { # root
  local root=$1 p a
  for p in nv-client nv-macemu nv-testserver; do
    [ -x "$root/usr/bin/$p" ] || fail "$root/usr/bin/$p missing"
  done
  for a in route ifconfig netstat pfctl networksetup scutil; do
    local link=$root/usr/libexec/norvane/applets/$a
    [ -L "$link" ] || fail "applet link $link missing"
    [ "$(readlink -f "$link")" = "$(readlink -f "$root/usr/bin/nv-macemu")" ] ||
      fail "$link does not lead to nv-macemu: $(readlink "$link")"
  done
  [ -f "$root/usr/share/doc/norvane-tunnel-client/copyright" ] || fail "client copyright missing"
  # pkexec grants the prompt for this path only: it must be where the program is installed.
  local policy=$root/usr/share/polkit-1/actions/ip.kelmar.norvanetunnel.policy
  [ -f "$policy" ] || fail "administrator prompt policy missing"
  grep -qF '<annotate key="org.freedesktop.policykit.exec.path">/usr/bin/nv-macemu</annotate>' \
    "$policy" || fail "the policy names another program: $(grep exec.path "$policy")"
  local page=$root/usr/share/man/man1/nv-client.1.gz
  [ -f "$page" ] || fail "nv-client(1) missing"
  if command -v man >/dev/null; then
    local text
    text=$(LC_ALL=C MANWIDTH=100 man -l "$page" | col -b 2>"$WORK/man.err") || { cat "$WORK/man.err" >&2; fail "man -l $page"; }
    for want in "NAME" "nv-client - Norvane tunnel client" "-kill-switch" "-socks" "NV_KEY"; do
      grep -qF -- "$want" <<<"$text" || fail "nv-client(1) lacks '$want'"
    done
  fi
  if [ "$WITH_APP" = 1 ]; then
    [ -x "$root/usr/bin/NorvaneTunnel" ] || fail "NorvaneTunnel missing"
    local entries=("$root"/usr/share/applications/*.desktop)
    [ "${#entries[@]}" = 1 ] || fail "one desktop entry expected: ${entries[*]}"
    grep -q '^MimeType=x-scheme-handler/norvanetunnel;' "${entries[0]}" ||
      fail "no desktop entry handles norvanetunnel: links"
    local icon
    icon=$(sed -n 's/^Icon=//p' "${entries[0]}")
    [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
      fail "the desktop entry's icon '$icon' is not installed under hicolor"
    [ -f "$root/usr/share/doc/norvane-tunnel/copyright" ] || fail "application copyright missing"
  fi
  echo "layout ok: $root"
}

# A stand-in at bin/nv-macemu records each call and runs the installed one; the Google sign-in
# asks the macOS tool `open` to show its page, which nv-client maps to nv-macemu.
check_finds_macemu() { # root
  local bin=$1/usr/bin calls=$WORK/calls.$RANDOM i
  mv "$bin/nv-macemu" "$bin/nv-macemu.installed"
  cat >"$bin/nv-macemu" <<SH
#!/bin/sh
echo "\$*" >>"$calls"
exec "\$(dirname "\$0")/nv-macemu.installed" "\$@"
SH
  chmod 755 "$bin/nv-macemu"
  mkdir -p "$WORK/home"
  env -u NV_MACEMU PATH=/usr/bin:/bin HOME="$WORK/home" GOOGLE_CLIENT_ID=test.apps.example \
    "$bin/nv-client" -login-google -server 127.0.0.1:9 </dev/null >"$WORK/client.out" 2>&1 &
  CLIENT_PID=$!
  for i in $(seq 300); do
    grep -q '^open https://' "$calls" 2>/dev/null && break
    kill -0 "$CLIENT_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill "$CLIENT_PID" 2>/dev/null || true
  wait "$CLIENT_PID" 2>/dev/null || true
  CLIENT_PID=
  grep -q '^open https://' "$calls" 2>/dev/null || {
    cat "$WORK/client.out" >&2
    fail "$bin/nv-client did not run the nv-macemu beside it"
  }
  mv "$bin/nv-macemu.installed" "$bin/nv-macemu"
  echo "nv-client ran $bin/nv-macemu"
}

DESTDIR=$WORK/root cmake --install "$BUILD" --prefix /usr >"$WORK/install.log" ||
  { cat "$WORK/install.log" >&2; fail "cmake --install"; }
check_layout "$WORK/root"
check_finds_macemu "$WORK/root"

cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1 ||
  { cat "$WORK/cpack.log" >&2; fail "cpack -G DEB"; }
client_deb=$(ls "$WORK"/pkg/norvane-tunnel-client_*.deb) || fail "no norvane-tunnel-client package"
dpkg-deb -f "$client_deb" Package | grep -qx norvane-tunnel-client || fail "client package name"
depends=$(dpkg-deb -f "$client_deb" Depends)
for d in libssl3 iproute2 nftables procps lsof xdg-utils; do
  grep -q "$d" <<<"$depends" || fail "client Depends lacks $d: $depends"
done
! grep -qi "qt" <<<"$depends" || fail "the command-line package needs Qt: $depends"
dpkg-deb -I "$client_deb"
dpkg-deb -x "$client_deb" "$WORK/deb"
if [ "$WITH_APP" = 1 ]; then
  app_deb=$(ls "$WORK"/pkg/norvane-tunnel_*.deb) || fail "no norvane-tunnel package"
  depends=$(dpkg-deb -f "$app_deb" Depends)
  grep -q "norvane-tunnel-client (= " <<<"$depends" || fail "the application does not depend on the client: $depends"
  grep -q "xdg-utils" <<<"$depends" || fail "application Depends lacks xdg-utils: $depends"
  dpkg-deb -c "$app_deb" | grep -q 'usr/bin/nv-client$' && fail "nv-client is in the application's package"
  dpkg-deb -I "$app_deb"
  dpkg-deb -x "$app_deb" "$WORK/deb"
fi
check_layout "$WORK/deb"
check_finds_macemu "$WORK/deb"
echo "install and package ok"
