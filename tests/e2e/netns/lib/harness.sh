# Shared pieces of the network-namespace scripts (end-to-end tests and benchmarks). Source it
# after `set -euo pipefail`; it only defines functions. Exit status 77 means "skipped" to ctest.

# Run as `flock LOCKFILE bash script`, the script inherits the lock's descriptor, and so would
# every server it starts: one left behind by a killed run would hold the lock for good. No child
# of a script that sources this gets it (flock itself keeps the lock until the script ends).
for _nv_fd in /proc/$$/fd/*; do
  _nv_n=${_nv_fd##*/}
  [ "$_nv_n" -gt 2 ] && [ "$_nv_n" -lt 255 ] || continue
  case $(readlink "$_nv_fd" 2>/dev/null) in *.lock) eval "exec $_nv_n<&-" ;; esac
done
unset _nv_fd _nv_n

# nv_need_root WHAT: skip unless running as root.
nv_need_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: $1 needs root (network namespaces, TUN devices)"
    exit 77
  fi
}

# nv_need_tools TOOL...: skip when one of them is not installed.
nv_need_tools() {
  local t
  for t; do command -v "$t" >/dev/null || { echo "SKIP: $t is not installed"; exit 77; }; done
}

fail() { echo "FAIL: $*"; exit 1; }

# wait_line FILE TEXT SECONDS [FROM_LINE]: waits for TEXT to appear in FILE after line FROM_LINE.
wait_line() {
  local file=$1 text=$2 secs=$3 from=${4:-0} i
  for ((i = 0; i < secs * 10; i++)); do
    if tail -n +"$((from + 1))" "$file" 2>/dev/null | grep -qF -- "$text"; then return 0; fi
    sleep 0.1
  done
  fail "no \"$text\" in $file within ${secs}s"
}
lines() { wc -l <"$1"; }

# nv_add_netns NS...: new namespaces with their loopback up.
nv_add_netns() {
  local ns
  for ns; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
}

# nv_del_netns NS...: removes them, quietly (also those never made).
nv_del_netns() {
  local ns
  for ns; do
    # Whatever still runs in the namespace goes first: a server started through a shell function
    # in the background is a grandchild the test's own kill does not reach, and it would keep
    # the namespace alive after its name is gone.
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}

# nv_link NS_A IF_A CIDR_A NS_B IF_B CIDR_B: a veth pair between two namespaces, addressed and up.
# (Not named veth*: the client's uplink detection must see an ordinary interface.)
nv_link() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$1" link set "$2" up
  ip -n "$4" addr add "$6" dev "$5"
  ip -n "$4" link set "$5" up
}

# nv_uplink NS_C IF_C NS_S IF_S NET: the client's uplink on the /24 network NET (as 172.31.1):
# the client's end .2 with its default route through the server's end .1, IPv4 only on the
# client's end (no link-local IPv6 chatter for a leak count to trip over).
nv_uplink() {
  nv_link "$1" "$2" "$5.2/24" "$3" "$4" "$5.1/24"
  ip -n "$1" route add default via "$5.1"
  ip netns exec "$1" sysctl -qw "net.ipv6.conf.$2.disable_ipv6=1"
}

# nv_kill PID...: SIGKILL each, quietly, then reap.
nv_kill() {
  local p
  for p; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

# nv_end RC WORK: the last step of a test's EXIT trap: on failure (not a skip) shows the client's
# and the server's logs from WORK, then removes WORK and exits with RC.
nv_end() {
  if [ "$1" -ne 0 ] && [ "$1" -ne 77 ]; then
    echo "---- client log"; cat "$2/client.log" 2>/dev/null || true
    echo "---- server log"; cat "$2/server.log" 2>/dev/null || true
  fi
  rm -rf "$2"
  exit "$1"
}

# "$NV_PRIVATE_TMP" DIR CMD...: CMD with a /tmp of its own (see private_tmp.sh). A program, not a
# function, so that $! of a background start is the started program itself.
NV_PRIVATE_TMP=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/private_tmp.sh
