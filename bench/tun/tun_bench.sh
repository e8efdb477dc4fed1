#!/usr/bin/env bash
# TUN data path against the direct path and against wireguard-go in the same network namespaces:
# ping RTT and iperf3 bulk transfers both ways between the client namespace and the server host,
# straight over the link, through nv-client -mode tun and nv-testserver -tun (MTU 1500), and
# through a wireguard-go pair (wireguard's own MTU, 1420). Prints all three and the ratios.
# Measurements only: slow numbers do not fail it; a set-up that does not work does.
#
#   client ns                        server ns
#   upc0 172.30.9.2/24 ------------- ups0 172.30.9.1/24   (direct path)
#   utun93 10.93.0.2/24 == tunnel == utun92 10.93.0.1/24  (tunnel path)
#   nvwgcID 10.94.0.2/24 == wg ===== nvwgsID 10.94.0.1/24 (wireguard-go, over the same link)
#
# Usage: tun_bench.sh NV_CLIENT NV_TESTSERVER NV_MACEMU [SECONDS]   (root; exit 77 = skipped)
# Without wireguard-go and wg installed the wireguard-go column is left out.
# Environment: NV_TUN_BENCH_HOLD=FILE keeps the setup up after the measurement for as long as
# FILE exists (for perf or strace against the running programs).
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3 SECS=${4:-5}
. "$(dirname "$0")/../../tests/e2e/netns/lib/harness.sh"
nv_need_root "the TUN benchmark"
nv_need_tools ip ping iperf3 python3

ID=$$
NSC=nvb-c-$ID NSS=nvb-s-$ID
WGC=nvwgc$ID WGS=nvwgs$ID  # also the names of wireguard-go's control sockets, so unique per run
WORK=$(mktemp -d /tmp/nv-tun-bench.XXXXXX)
KEY=$(printf '%064x' 9)
SERVER_ADDR=172.30.9.1:9443
PIDS=()

cleanup() {
  local rc=$?
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.5
  nv_kill "${PIDS[@]}"
  nv_del_netns "$NSC" "$NSS"
  if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
    echo "---- client log"; tail -n 30 "$WORK/client.log" 2>/dev/null || true
    echo "---- server log"; tail -n 30 "$WORK/server.log" 2>/dev/null || true
  fi
  rm -rf "$WORK"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inc() { ip netns exec "$NSC" "$@"; }
ins() { ip netns exec "$NSS" "$@"; }
wait_for() {  # wait_for SECONDS COMMAND...
  local secs=$1 i; shift
  for ((i = 0; i < secs * 10; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

nv_add_netns "$NSC" "$NSS"
nv_link "$NSC" upc0 172.30.9.2/24 "$NSS" ups0 172.30.9.1/24
ip -n "$NSC" route add default via 172.30.9.1

# ip netns exec itself, not a function: $! must be the program, for the cleanup to reach it.
ip netns exec "$NSS" "$SERVER" -key "$KEY" -listen "$SERVER_ADDR" -token tok -tun -tun-dev utun92 \
  -tun-cidr 10.93.0.1/24 -tun-assign "10.93.0.2/24 gw=10.93.0.1" \
  >"$WORK/server.out" 2>"$WORK/server.log" &
PIDS+=($!); echo "server pid $!" >"$WORK/pids"
wait_for 10 grep -q "listening tcp" "$WORK/server.out" || fail "server did not start"
"$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
  ip netns exec "$NSC" "$CLIENT" -mode tun -server "$SERVER_ADDR" -key "$KEY" -token tok \
  -tun-dev utun93 -status-addr 127.0.0.1:9193 >"$WORK/client.log" 2>&1 &
PIDS+=($!)
wait_for 20 grep -q "tun: connected" "$WORK/client.log" || fail "client did not connect"
wait_for 10 inc ping -c 1 -W 1 10.93.0.1 || fail "no ping through the tunnel"

# wireguard-go: one device per namespace, keyed to each other over the same veth link.
WG=0
if command -v wireguard-go >/dev/null && command -v wg >/dev/null; then
  WG=1
  (umask 077; wg genkey >"$WORK/wgc.key"; wg genkey >"$WORK/wgs.key")
  wg_up() {  # wg_up NS IF ADDR KEY PEER_KEY PORT PEER_ADDR [ENDPOINT]
    WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 ip netns exec "$1" wireguard-go -f "$2" \
      >"$WORK/$2.log" 2>&1 &
    PIDS+=($!)
    wait_for 10 ip -n "$1" link show "$2" || fail "wireguard-go did not make $2"
    wait_for 10 test -S "/var/run/wireguard/$2.sock" || fail "wireguard-go $2 has no control socket"
    ip netns exec "$1" wg set "$2" private-key "$4" listen-port "$6" \
      peer "$(wg pubkey <"$5")" allowed-ips "$7/32" ${8:+endpoint "$8"}
    ip -n "$1" addr add "$3" dev "$2"
    ip -n "$1" link set "$2" up
  }
  wg_up "$NSS" "$WGS" 10.94.0.1/24 "$WORK/wgs.key" "$WORK/wgc.key" 51820 10.94.0.2
  wg_up "$NSC" "$WGC" 10.94.0.2/24 "$WORK/wgc.key" "$WORK/wgs.key" 51821 10.94.0.1 \
    172.30.9.1:51820
  wait_for 10 inc ping -c 1 -W 1 10.94.0.1 || fail "no ping through wireguard-go"
  mtu() { ip -n "$NSC" -o link show "$1" | sed -n 's/.* mtu \([0-9]*\).*/\1/p'; }
  echo "MTU: tunnel $(mtu utun93), wireguard-go $(mtu "$WGC")"
fi

ip netns exec "$NSS" iperf3 -s -B 0.0.0.0 -p 5201 >"$WORK/iperf.log" 2>&1 &
PIDS+=($!)
wait_for 10 inc bash -c "exec 3<>/dev/tcp/172.30.9.1/5201" || fail "iperf3 server did not start"

rtt() { inc ping -q -c 50 -i 0.02 "$1" | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p'; }
bulk() {  # bytes per second received: bulk HOST [-R]  (-R: the server sends, the client receives)
  inc iperf3 -c "$1" -p 5201 -t "$SECS" -J ${2:-} | python3 -c \
    'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8)'
}
rtt_direct=$(rtt 172.30.9.1); rtt_tun=$(rtt 10.93.0.1)
up_direct=$(bulk 172.30.9.1); up_tun=$(bulk 10.93.0.1)
down_direct=$(bulk 172.30.9.1 -R); down_tun=$(bulk 10.93.0.1 -R)
rtt_wg= up_wg= down_wg=
if [ $WG = 1 ]; then
  rtt_wg=$(rtt 10.94.0.1); up_wg=$(bulk 10.94.0.1); down_wg=$(bulk 10.94.0.1 -R)
fi
python3 - "$rtt_direct" "$rtt_tun" "$rtt_wg" "$up_direct" "$up_tun" "$up_wg" "$down_direct" \
  "$down_tun" "$down_wg" <<'EOF2'
import math, sys
rd, rt, rw, ud, ut, uw, dd, dt, dw = (float(a or 0) or float("nan") for a in sys.argv[1:])
wg = not math.isnan(rw)
line = f"ping rtt (avg of 50)  direct {rd:.3f} ms  tunnel {rt:.3f} ms (added {rt - rd:.3f})"
if wg:
    line += f"  wireguard-go {rw:.3f} ms (added {rw - rd:.3f})"
print(line + f"  ratio tunnel/direct {rt / rd:.2f}")
for name, d, t, w in (("upload", ud, ut, uw), ("download", dd, dt, dw)):
    line = f"iperf3 {name:9}      direct {d / 1e6:.0f} MB/s  tunnel {t / 1e6:.0f} MB/s"
    if wg:
        line += f"  wireguard-go {w / 1e6:.0f} MB/s"
    line += f"  ratio tunnel/direct {t / d:.3f}"
    if wg:
        line += f"  tunnel/wireguard-go {t / w:.2f}"
    print(line)
EOF2
if [ -n "${NV_TUN_BENCH_HOLD:-}" ]; then
  echo "holding: client ns $NSC, server ns $NSS; removing $NV_TUN_BENCH_HOLD ends"
  while [ -e "$NV_TUN_BENCH_HOLD" ]; do sleep 0.2; done
fi
