#!/usr/bin/env bash
# "Check a site that will not open…" end to end: the application's check (BypassCheck and the
# status menu's action, in bypass_check_driver) asks the real nv-client in TUN mode through its
# loopback API inside the client namespace. reach-direct.test answers only past the tunnel,
# reach-vpn.test only through it (tun_world.sh). "Let it go direct" stores the domain and asks
# for a reconnect; the reconnect is done here, by restarting the client with the stored list,
# after which reach-direct.test opens.
#
# Usage: sitecheck_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU DRIVER   (root; exit 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3 DRIVER=$4
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib/harness.sh"
nv_need_root "the site-check end-to-end test"
nv_need_tools ip nft curl dnsmasq python3 openssl

. "$HERE/tun_world.sh"
world_init nvk
world_up

start_client
wait_line "$WORK/client.log" "tun: connected — 10.93.0.2/24" 20
# Through the tunnel the direct-only site is dropped: the reason the user wants to bypass it.
if inc curl -sk --max-time 5 -o /dev/null https://reach-direct.test/; then
  check "reach-direct.test opened through the tunnel"
fi

mkdir -p "$WORK/app"
rc=0
inc timeout 300 "$DRIVER" "${API##*:}" "$WORK/app" reach-direct.test reach-vpn.test \
  >"$WORK/driver.out" 2>"$WORK/driver.err" || rc=$?
cat "$WORK/driver.out"
[ $rc = 0 ] || { tail -20 "$WORK/driver.err"; check "the application's check (status $rc)"; }
grep -qx "reconnect requested" "$WORK/driver.out" || check "no reconnect after \"Let it go direct\""
list=$(sed -n 's/^bypass: //p' "$WORK/driver.out")
[ "$list" = "direct.test,reach-direct.test" ] || check "stored bypass list '$list'"
echo "ok: the check told direct and vpn apart, and the domain was stored"

# The reconnect: the client starts again with the stored list and now routes the site direct.
stop_client
mark=$(lines "$WORK/client.log")
BYPASS=${list:-direct.test} start_client
wait_line "$WORK/client.log" "tun: connected — 10.93.0.2/24" 20 "$mark"
wait_line "$WORK/client.log" "bypass: watching 2 domain(s) for direct routing" 5 "$mark"
page=$(inc curl -sk --max-time 10 https://reach-direct.test/ || true)
[ "$page" = "direct site" ] || check "reach-direct.test after the reconnect: '$page'"
inc ip -4 route show 172.30.13.4/32 | grep -q "dev upc0" ||
  check "no direct route for reach-direct.test: $(inc ip route)"
stop_client
echo "ok: after the reconnect reach-direct.test opens past the tunnel"
checks_passed
