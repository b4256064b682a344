#!/usr/bin/env bash
# Two hosts simulated on one machine: two network namespaces joined by a veth pair, each with an
# address of one private /30 and nothing else but its loopback, so no packet leaves them. mpirun
# runs in the first and starts the second rank in the other through Open MPI's rsh launcher, with
# an agent that enters the namespace (ip netns exec) where ssh would log in. The ranks talk over
# TCP alone (btl tcp,self: no shared memory between them), restricted to the veth pair. Rank 0
# reports each rank's namespace, which must be the two made here, and cluster_check's results
# must be one process's, as on one host. Then GradSolve-mpi runs on the two hosts, and its report,
# status and files must be GradSolve's on the same photograph.
#   two_hosts_test.sh CLUSTER_CHECK MPIRUN GRADSOLVE GRADSOLVE_MPI IMAGE
# Exit status 77 (skipped) with the reason printed where namespaces cannot be made.
set -euo pipefail
check=$1
mpirun=$2
gradsolve=$3
gradsolve_mpi=$4
image=$5

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
command -v ip >/dev/null || skip "no ip command (iproute2)"
[ -x "$mpirun" ] || skip "mpirun not found (openmpi-bin)"

# The rest runs in a mount namespace of its own: the mounts that name the network namespaces
# (/run/netns) then vanish with it, also when the test is killed, and none is left in a root it
# runs in (such as the clean room's).
if [ -z "${GRADSOLVE_TWO_HOSTS_MOUNTS:-}" ]; then
  unshare --mount --propagation private true 2>/dev/null ||
    skip "cannot make a mount namespace (unshare --mount)"
  GRADSOLVE_TWO_HOSTS_MOUNTS=private exec unshare --mount --propagation private bash "$0" "$@"
fi

# Names unique to this run, so that runs in other build trees at the same time never meet; a
# veth name has at most 15 characters.
ns_a=gradsolve-$$-a
ns_b=gradsolve-$$-b
veth_a=gs$$a
veth_b=gs$$b
addr_a=10.218.18.1
addr_b=10.218.18.2
subnet=10.218.18.0/30
tmp=$(mktemp -d)
made=()

cleanup() {
  local ns pid
  for ns in "${made[@]}"; do
    # Whatever this test left running in its own namespaces, and nothing else.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns delete "$ns" 2>/dev/null || true  # takes its end of the veth pair with it
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

for ns in "$ns_a" "$ns_b"; do
  ip netns add "$ns" 2>"$tmp/err" || skip "cannot make a network namespace: $(cat "$tmp/err")"
  made+=("$ns")
done
ip link add "$veth_a" type veth peer name "$veth_b" 2>"$tmp/err" ||
  skip "cannot make a veth pair: $(cat "$tmp/err")"
ip link set "$veth_a" netns "$ns_a"
ip link set "$veth_b" netns "$ns_b"
ip -n "$ns_a" addr add "$addr_a/30" dev "$veth_a"
ip -n "$ns_b" addr add "$addr_b/30" dev "$veth_b"
for ns in "$ns_a" "$ns_b"; do ip -n "$ns" link set lo up; done
ip -n "$ns_a" link set "$veth_a" up
ip -n "$ns_b" link set "$veth_b" up

# The rsh agent: Open MPI calls it as ssh, "agent [options] HOST COMMAND...", the command being
# shell text; each host name maps to one namespace, any other is refused.
agent=$tmp/agent
cat >"$agent" <<AGENT
#!/bin/sh
while [ "\${1#-}" != "\$1" ]; do shift; done
host=\$1
shift
case \$host in
  $addr_a) ns=$ns_a ;;
  $addr_b) ns=$ns_b ;;
  *) echo "agent: unknown host \$host" >&2; exit 1 ;;
esac
echo "\$host" >>"$tmp/agent.log"
exec ip netns exec "\$ns" sh -c "\$*"
AGENT
chmod +x "$agent"

root_flag=()
[ "$(id -u)" -eq 0 ] && root_flag=(--allow-run-as-root)
mkdir "$tmp/work"
# The two "hosts" share this machine's cores: without --bind-to none each would bind its rank to
# its own first core, the same one, and the two would take turns at every message. Open MPI's
# session directory is the test's own, apart from other runs started at the same time.
on_two_hosts() {
  timeout 200 ip netns exec "$ns_a" "$mpirun" "${root_flag[@]}" -n 2 --host "$addr_a:1,$addr_b:1" \
    --bind-to none --mca plm rsh --mca plm_rsh_agent "$agent" --mca orte_tmpdir_base "$tmp" \
    --mca btl tcp,self --mca btl_tcp_if_include "$subnet" --mca oob_tcp_if_include "$subnet" "$@"
}
status=0
on_two_hosts "$check" "$tmp/work" --show-namespaces >"$tmp/out" 2>&1 || status=$?
cat "$tmp/out"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$status" -eq 0 ] || fail "mpirun ended with status $status"
grep -q '^cluster_check: [0-9]* checks on 2 ranks, 0 failed$' "$tmp/out" ||
  fail "cluster_check did not pass on 2 ranks"
grep -qx "$addr_b" "$tmp/agent.log" 2>/dev/null || fail "the second rank was not started by the agent"
for r in 0 1; do
  ns=$([ $r -eq 0 ] && echo "$ns_a" || echo "$ns_b")
  want="net:[$(stat -L -c %i "/run/netns/$ns")]"
  grep -qxF "rank $r network namespace $want" "$tmp/out" || fail "rank $r is not in $ns ($want)"
done

# The program itself, in the shared working directory: the same report, status and files.
mkdir "$tmp/one" "$tmp/two"
cp "$image" "$tmp/image.pgm"
want_status=0
(cd "$tmp/one" && "$gradsolve" --float ../image.pgm >report) || want_status=$?
got_status=0
(cd "$tmp/two" && on_two_hosts "$gradsolve_mpi" --float ../image.pgm >report 2>"$tmp/err") ||
  got_status=$?
[ "$got_status" -eq "$want_status" ] ||
  fail "GradSolve-mpi ended with $got_status, GradSolve with $want_status: $(cat "$tmp/err")"
diff -r "$tmp/one" "$tmp/two" || fail "GradSolve-mpi's report or files differ from GradSolve's"
echo "two hosts: 2 ranks in namespaces $ns_a and $ns_b over TCP, every check passed; GradSolve-mpi's report and files are GradSolve's"
