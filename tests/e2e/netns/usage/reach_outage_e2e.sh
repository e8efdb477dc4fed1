#!/usr/bin/env bash
# /reach while the tunnel is down: the real nv-client in TUN mode, the tunnel server stopped
# under it. The host's own resolver (a dnsmasq past the uplink, on the server host but not its
# tunnel) answers home.test with the site that only the uplink reaches; the tunnel's resolver
# does not know the name. While the tunnel is up the system resolver is the tunnel's; once it is
# lost the session's routes still send the system resolver's questions into the dead tunnel.
# The direct path must ask the host's resolver from the uplink, and so still tell "direct".
# (The namespaces and sites: tun_world.sh.)
#
# Usage: reach_outage_e2e.sh NV_CLIENT NV_TESTSERVER NV_MACEMU   (root; exit 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib/harness.sh"
nv_need_root "the /reach outage end-to-end test"
nv_need_tools ip nft curl dnsmasq python3 openssl getent

. "$HERE/tun_world.sh"
world_init nvo
world_up

# The host's resolver: beyond the uplink's network (so with the tunnel's routes in place only a
# socket bound to the uplink reaches it), and never through the tunnel.
ip -n "$NSS" addr add 172.30.13.5/32 dev lo
ins nft add rule inet nvtest input iifname "utun94" ip daddr 172.30.13.5 drop
bg ins dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --bind-dynamic \
  --listen-address=172.30.13.5 --port=53 --user=root --pid-file= \
  --address=/home.test/172.30.13.4
printf 'nameserver 172.30.13.5\noptions timeout:1 attempts:1\n' >"/etc/netns/$NSC/resolv.conf"
for _ in $(seq 100); do inc getent ahostsv4 home.test >/dev/null && break; sleep 0.1; done
inc getent ahostsv4 home.test | grep -q 172.30.13.4 || fail "the host's resolver does not answer"

# verdicts JSON HOST=VERDICT...: each host's verdict, and a direct answer where it is "direct".
verdicts() {
  python3 - "$@" <<'EOF'
import json, sys
r = {x["host"]: x for x in json.loads(sys.argv[1])["results"]}
for want in sys.argv[2:]:
    host, verdict = want.split("=")
    got = r[host]
    assert got["verdict"] == verdict, got
    if verdict == "direct":
        assert got["direct"]["reached"] and got["direct"]["status"] == 200, got
        assert not got["tunnel"]["reached"], got
EOF
}

start_client
wait_line "$WORK/client.log" "tun: connected — 10.93.0.2/24" 20

# ---- 1. tunnel up: names only the host's resolver knows, and names only the tunnel's
reach=$(api "/reach?hosts=home.test,reach-direct.test,reach-vpn.test")
verdicts "$reach" home.test=direct reach-direct.test=direct reach-vpn.test=vpn ||
  check "/reach with the tunnel up: $reach"
echo "ok: with the tunnel up, the direct path asks the host's resolver, then the system's"

# ---- 2. the tunnel server stops: the session is left without a tunnel, its routes stay
pid=
want=$(readlink -f "$SERVER")
for p in $(ip netns pids "$NSS"); do
  [ "$(readlink -f "/proc/$p/exe" 2>/dev/null)" = "$want" ] && pid=$p
done
[ -n "$pid" ] || fail "no nv-testserver in $NSS"
mark=$(lines "$WORK/client.log")
kill -TERM "$pid"
wait_line "$WORK/client.log" "tun: tunnel lost, reconnecting" 30 "$mark"

reach=$(api "/reach?hosts=home.test")
verdicts "$reach" home.test=direct || check "/reach during the outage: $reach"
echo "ok: during the outage /reach still tells a site reachable directly"

stop_client
checks_passed
