#!/usr/bin/env bash
# Wake-ups of an idle TUN tunnel: nv-client -mode tun against nv-testserver -tun in two network
# namespaces, nothing sent once connected. Over SECONDS it counts the context switches
# (voluntary + involuntary) of every thread of the client, from /proc/PID/task/*/status, and
# prints the total per second and each thread's share by name. Each run makes its own namespaces
# (the PID in their names), so two builds can be measured side by side.
#
# Usage: tun_idle_wakes.sh NV_CLIENT NV_TESTSERVER NV_MACEMU [SECONDS]   (root; 77 = skipped)
set -euo pipefail

CLIENT=$1 SERVER=$2 MACEMU=$3 SECS=${4:-300}
. "$(dirname "$0")/../../tests/e2e/netns/lib/harness.sh"
nv_need_root "the idle TUN benchmark"
nv_need_tools ip python3

ID=$$
NSC=nvw-c-$ID NSS=nvw-s-$ID
WORK=$(mktemp -d /tmp/nv-tun-wakes.XXXXXX)
KEY=$(printf '%064x' 5)
SERVER_ADDR=172.30.5.1:9443
PIDS=()

cleanup() {
  local rc=$?
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for p in "${PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  nv_kill "${PIDS[@]}"
  nv_del_netns "$NSC" "$NSS"
  if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
    echo "---- client log"; tail -n 30 "$WORK/client.log" 2>/dev/null || true
  fi
  rm -rf "$WORK"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

nv_add_netns "$NSC" "$NSS"
nv_link "$NSC" upc0 172.30.5.2/24 "$NSS" ups0 172.30.5.1/24
ip -n "$NSC" route add default via 172.30.5.1
touch "$WORK/server.out" "$WORK/client.log"

ip netns exec "$NSS" "$SERVER" -key "$KEY" -listen "$SERVER_ADDR" -token tok -tun \
  -tun-dev utun94 -tun-cidr 10.95.0.1/24 -tun-assign "10.95.0.2/24 gw=10.95.0.1" \
  >"$WORK/server.out" 2>"$WORK/server.log" &
PIDS+=($!)
wait_line "$WORK/server.out" "listening tcp" 10
"$NV_PRIVATE_TMP" "$WORK" env NV_MACEMU="$MACEMU" NV_MACEMU_STATE_DIR="$WORK/macemu" \
  ip netns exec "$NSC" "$CLIENT" -mode tun -server "$SERVER_ADDR" -key "$KEY" -token tok \
  -tun-dev utun95 >"$WORK/client.log" 2>&1 &
PIDS+=($!)
wait_line "$WORK/client.log" "tun: connected — " 30

# The client process itself (the launcher execs down to it).
CPID=
for _ in $(seq 50); do
  CPID=$(ip netns pids "$NSC" | while read -r p; do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$(readlink -f "$CLIENT")" ] && echo "$p"
  done | head -n 1)
  [ -n "$CPID" ] && break
  sleep 0.1
done
[ -n "$CPID" ] || fail "no nv-client process in $NSC"
sleep 5  # let the start-up's one-off work settle before counting

python3 - "$CPID" "$SECS" <<'EOF'
import collections, glob, os, sys, time
pid, secs = sys.argv[1], float(sys.argv[2])
def snap():
    out = {}
    for d in glob.glob(f"/proc/{pid}/task/*"):
        try:
            name = open(f"{d}/comm").read().strip()
            n = 0
            for line in open(f"{d}/status"):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    n += int(line.split()[1])
            out[os.path.basename(d)] = (name, n)
        except OSError:
            pass
    return out
a = snap(); time.sleep(secs); b = snap()
per = collections.Counter()
total = 0
for tid, (name, n) in b.items():
    d = n - a.get(tid, (name, 0))[1]
    per[name] += d
    total += d
print(f"idle tun: {len(b)} threads, {total} context switches in {secs:.0f} s = "
      f"{total / secs:.2f}/s")
for name, d in per.most_common():
    if d:
        print(f"  {name:16} {d / secs:6.2f}/s")
if os.environ.get("NV_WAKES_TIDS"):
    for tid, (name, n) in sorted(b.items()):
        d = n - a.get(tid, (name, 0))[1]
        if d:
            print(f"  tid {tid} {name:16} {d / secs:6.2f}/s")
EOF
# NV_WAKES_GDB=1: every thread's stack as well, to tell the busy ones apart.
if [ -n "${NV_WAKES_GDB:-}" ]; then
  gdb -p "$CPID" -batch -ex "thread apply all bt 14" 2>/dev/null | grep -E "^Thread|^#" || true
fi
