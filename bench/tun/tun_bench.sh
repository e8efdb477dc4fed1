#!/usr/bin/env bash
# TUN data path against the direct path in the same network namespaces: ping RTT and iperf3 bulk
# transfers both ways between the client namespace and the server host, once straight over the
# link and once through nv-client -mode tun and nv-testserver -tun. Prints both and the ratios.
# Measurements only: slow numbers do not fail it; a set-up that does not work does.
#
#   client ns                        server ns
#   upc0 172.30.9.2/24 ------------- ups0 172.30.9.1/24   (direct path)
#   utun93 10.93.0.2/24 == tunnel == utun92 10.93.0.1/24  (tunnel path)
#
# Usage: tun_bench.sh NV_CLIENT NV_TESTSERVER NV_MACEMU [SECONDS]   (root; exit 77 = skipped)
# Environment: NV_TUN_BENCH_HOLD=FILE keeps the setup up after the measurement for as long as
# FILE exists (for perf or strace against the running programs).
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3 SECS=${4:-5}
. "$(dirname "$0")/../../tests/e2e/netns/lib/harness.sh"
nv_need_root "the TUN benchmark"
nv_need_tools ip ping iperf3 python3

ID=$$
NSC=nvb-c-$ID NSS=nvb-s-$ID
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
python3 - "$rtt_direct" "$rtt_tun" "$up_direct" "$up_tun" "$down_direct" "$down_tun" <<'EOF2'
import sys
rd, rt, ud, ut, dd, dt = (float(a or 0) or float("nan") for a in sys.argv[1:])
print(f"ping rtt (avg of 50)  direct {rd:.3f} ms  tunnel {rt:.3f} ms  "
      f"added {rt - rd:.3f} ms  ratio {rt / rd:.2f}")
for name, d, t in (("upload", ud, ut), ("download", dd, dt)):
    print(f"iperf3 {name:9}      direct {d / 1e6:.0f} MB/s  tunnel {t / 1e6:.0f} MB/s  "
          f"ratio {t / d:.3f}")
EOF2
if [ -n "${NV_TUN_BENCH_HOLD:-}" ]; then
  echo "holding: client ns $NSC, server ns $NSS; removing $NV_TUN_BENCH_HOLD ends"
  while [ -e "$NV_TUN_BENCH_HOLD" ]; do sleep 0.2; done
fi
