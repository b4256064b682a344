#!/usr/bin/env bash
# A small cluster simulated on one machine: HOSTS network namespaces, each joined by a veth pair
# to a bridge in a namespace of its own (the switch), with an address of one private /24 and
# nothing else but its loopback, so no packet leaves them; and each host in a memory control group
# of its own, limited to LIMIT bytes, as a node with that much memory. mpirun runs on the first
# host and starts one rank on every other through Open MPI's rsh launcher, with an agent that
# enters the host's control group and namespace where ssh would log in. The ranks talk over TCP
# alone (btl tcp,self), restricted to the cluster's subnet. GradSolve-mpi then rebuilds IMAGE on
# the cluster, and its report, status and files must be GradSolve's; each host's peak memory, as
# its control group counts it (page cache included), is printed, and no host may have met the
# out-of-memory killer.
#   hosts_test.sh MPIRUN GRADSOLVE GRADSOLVE_MPI IMAGE [HOSTS [LIMIT [OPTION...]]]
# HOSTS defaults to 4 (1 to 200), LIMIT to 1.5 GiB (bytes, or with a K, M or G suffix); OPTIONs go
# to both programs, the words of $REFERENCE_OPTIONS to GradSolve alone (--memory, say, where the
# machine is to be spared GradSolve's run in memory). Both runs together must end within
# $HOSTS_TIME_LIMIT seconds (default 1800), or they are stopped and the test fails. Exit status 77
# (skipped) with the reason printed where namespaces or memory control groups cannot be made.
set -euo pipefail
mpirun=$1
gradsolve=$2
gradsolve_mpi=$3
image=$4
hosts=${5:-4}
limit=${6:-1536M}
shift $(($# < 6 ? $# : 6))
options=("$@")

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces and control groups need root"
command -v ip >/dev/null || skip "no ip command (iproute2)"
[ -x "$mpirun" ] || skip "mpirun not found (openmpi-bin)"
[ "$hosts" -ge 1 ] && [ "$hosts" -le 200 ] || fail "HOSTS must be from 1 to 200, not $hosts"
limit_bytes=$(numfmt --from=iec "$limit" 2>/dev/null) || fail "LIMIT $limit is not a size"
read -r -a reference_options <<<"${REFERENCE_OPTIONS:-}"
# One deadline for both runs, kept by timeout(1) so that this script's cleanup still runs: a
# harness that killed it instead would leave the control groups behind.
deadline=$((SECONDS + ${HOSTS_TIME_LIMIT:-1800}))
check_time() {  # sets left, the seconds left before the deadline
  left=$((deadline - SECONDS))
  [ "$left" -gt 0 ] || fail "out of time (HOSTS_TIME_LIMIT ${HOSTS_TIME_LIMIT:-1800} s)"
}

# The rest runs in a mount namespace of its own: the mounts that name the network namespaces
# (/run/netns) then vanish with it, also when the test is killed.
if [ -z "${GRADSOLVE_HOSTS_MOUNTS:-}" ]; then
  unshare --mount --propagation private true 2>/dev/null ||
    skip "cannot make a mount namespace (unshare --mount)"
  GRADSOLVE_HOSTS_MOUNTS=private exec unshare --mount --propagation private bash "$0" \
    "$mpirun" "$gradsolve" "$gradsolve_mpi" "$image" "$hosts" "$limit" "${options[@]}"
fi

# The memory controller: cgroup v2's unified hierarchy where it has one, else v1's.
cgroot=
# The killer's count: a line "oom_kill N" of events_file.
if [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw memory /sys/fs/cgroup/cgroup.controllers; then
  cgroot=/sys/fs/cgroup
  limit_file=memory.max
  peak_file=memory.peak
  events_file=memory.events
elif [ -d /sys/fs/cgroup/memory ]; then
  cgroot=/sys/fs/cgroup/memory
  limit_file=memory.limit_in_bytes
  peak_file=memory.max_usage_in_bytes
  events_file=memory.oom_control
else
  skip "no memory control group hierarchy"
fi

# Names unique to this run, so that runs in other build trees at the same time never meet; a
# link name has at most 15 characters.
tag=gs$$
switch=gradsolve-$$-switch
tmp=$(mktemp -d)
made_ns=()
made_cg=()
cleanup() {
  local ns pid cg
  [ -z "${sampler:-}" ] || kill "$sampler" 2>/dev/null || true
  for ns in "${made_ns[@]}"; do
    # Whatever this test left running in its own namespaces, and nothing else.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns delete "$ns" 2>/dev/null || true # takes its end of each veth pair with it
  done
  for cg in "${made_cg[@]}"; do
    for pid in $(cat "$cg/cgroup.procs" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    for _ in 1 2 3 4 5; do rmdir "$cg" 2>/dev/null && break; sleep 0.2; done
  done
  umount "$tmp/cgroups" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# ip netns exec mounts a sysfs of the namespace's own over /sys, which hides the control groups:
# the agents reach them through a mount of the hierarchy outside /sys.
mkdir "$tmp/cgroups"
mount --bind "$cgroot" "$tmp/cgroups" 2>/dev/null || skip "cannot bind-mount $cgroot"
cgroot=$tmp/cgroups

subnet=10.218.19.0/24
addr() { echo "10.218.19.$(($1 + 1))"; }
ip netns add "$switch" 2>"$tmp/err" || skip "cannot make a network namespace: $(cat "$tmp/err")"
made_ns+=("$switch")
ip -n "$switch" link add br0 type bridge
ip -n "$switch" link set br0 up
for ((h = 0; h < hosts; h++)); do
  ns=gradsolve-$$-h$h
  ip netns add "$ns"
  made_ns+=("$ns")
  ip link add "${tag}h$h" type veth peer name "${tag}s$h" 2>"$tmp/err" ||
    skip "cannot make a veth pair: $(cat "$tmp/err")"
  ip link set "${tag}h$h" netns "$ns"
  ip link set "${tag}s$h" netns "$switch"
  ip -n "$switch" link set "${tag}s$h" master br0 up
  ip -n "$ns" addr add "$(addr $h)/24" dev "${tag}h$h"
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "${tag}h$h" up
  cg=$cgroot/gradsolve-$$-h$h
  mkdir "$cg" 2>"$tmp/err" || skip "cannot make a memory control group: $(cat "$tmp/err")"
  made_cg+=("$cg")
  echo "$limit_bytes" >"$cg/$limit_file" 2>"$tmp/err" ||
    skip "cannot limit a memory control group: $(cat "$tmp/err")"
  # No swap to spill to either, where the group could use it.
  [ -f "$cg/memory.swap.max" ] && echo 0 >"$cg/memory.swap.max"
  [ -f "$cg/memory.memsw.limit_in_bytes" ] && echo "$limit_bytes" >"$cg/memory.memsw.limit_in_bytes"
done

# The rsh agent: Open MPI calls it as ssh, "agent [options] HOST COMMAND...", the command being
# shell text; each host name maps to one namespace and one control group, any other is refused.
agent=$tmp/agent
{
  echo '#!/bin/sh'
  echo 'while [ "${1#-}" != "$1" ]; do shift; done'
  echo 'host=$1'
  echo 'shift'
  echo 'case $host in'
  for ((h = 0; h < hosts; h++)); do echo "  $(addr $h)) h=$h ;;"; done
  echo '  *) echo "agent: unknown host $host" >&2; exit 1 ;;'
  echo 'esac'
  echo "echo \$\$ >$cgroot/gradsolve-$$-h\$h/cgroup.procs || exit 1"
  echo "exec ip netns exec gradsolve-$$-h\$h sh -c \"\$*\""
} >"$agent"
chmod +x "$agent"

host_list=$(for ((h = 0; h < hosts; h++)); do printf '%s%s:1' "$([ $h -gt 0 ] && echo ,)" "$(addr $h)"; done)
# The hosts share this machine's cores: without --bind-to none each would bind its rank to its
# own first core, the same one. Open MPI's session directory is the test's own.
on_cluster() {
  timeout "$left" sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$cgroot/gradsolve-$$-h0" \
    ip netns exec "gradsolve-$$-h0" "$mpirun" --allow-run-as-root -n "$hosts" --host "$host_list" \
    --bind-to none --mca plm rsh --mca plm_rsh_agent "$agent" --mca orte_tmpdir_base "$tmp" \
    --mca btl tcp,self --mca btl_tcp_if_include "$subnet" --mca oob_tcp_if_include "$subnet" "$@"
}

mkdir "$tmp/one" "$tmp/cluster"
ln -s "$(realpath "$image")" "$tmp/image"
want_status=0
check_time
start=$(date +%s%N)
(cd "$tmp/one" && timeout "$left" "$gradsolve" "${reference_options[@]}" "${options[@]}" \
  ../image >report) || want_status=$?
end=$(date +%s%N)
[ "$want_status" -ne 124 ] || fail "GradSolve did not end in time"
ms=$(((end - start) / 1000000))
printf 'GradSolve%s: %d.%03d s\n' "${REFERENCE_OPTIONS:+ $REFERENCE_OPTIONS}" $((ms / 1000)) $((ms % 1000))
# What the ranks themselves hold, sampled every 0.1 s: each group's anonymous and shared memory,
# the page cache of the files left out, which the kernel lets fill a group to its limit.
sample_own() {
  local -a most=()
  local h v
  while :; do
    for ((h = 0; h < hosts; h++)); do
      v=$(awk '$1 == "rss" || $1 == "anon" || $1 == "shmem" { n += $2 }
        END { printf "%.0f\n", n }' "$cgroot/gradsolve-$$-h$h/memory.stat" 2>/dev/null) || v=0
      [ "$v" -le "${most[h]:-0}" ] || most[h]=$v
    done
    echo "${most[*]}" >"$tmp/own.new" && mv "$tmp/own.new" "$tmp/own"
    sleep 0.1
  done
}
sample_own &
sampler=$!
# Open MPI gives up on a host whose daemon does not call back in time, which a busy machine can
# cause before any rank has started: such a launch is tried again, at most three times in all.
for attempt in 1 2 3; do
  rm -rf "$tmp/cluster" && mkdir "$tmp/cluster"
  check_time
  got_status=0
  start=$(date +%s%N)
  (cd "$tmp/cluster" && on_cluster "$gradsolve_mpi" "${options[@]}" ../image >report 2>"$tmp/err") ||
    got_status=$?
  end=$(date +%s%N)
  grep -q "ORTE was unable to reliably start\|ORTE does not know how to route" "$tmp/err" || break
  echo "launch $attempt: a daemon did not start; trying again"
done
kill "$sampler"
wait "$sampler" 2>/dev/null || true
sampler=
read -r -a own <"$tmp/own" || own=()
ms=$(((end - start) / 1000000))
printf 'GradSolve-mpi on %d host(s): %d.%03d s\n' "$hosts" $((ms / 1000)) $((ms % 1000))
[ "$got_status" -ne 124 ] || fail "GradSolve-mpi did not end in time"
over=
for ((h = 0; h < hosts; h++)); do
  cg=$cgroot/gradsolve-$$-h$h
  peak=$(cat "$cg/$peak_file" 2>/dev/null) || peak=
  kills=$(awk '$1 == "oom_kill" { print $2 }' "$cg/$events_file" 2>/dev/null) || kills=
  if [ -z "$peak" ]; then
    echo "host $h peak memory not counted by this kernel ($peak_file), limit $limit_bytes bytes"
  else
    echo "host $h peak memory $peak bytes of $limit_bytes, its ranks' own at most ${own[h]:-?} (sampled)"
    [ "$peak" -le "$limit_bytes" ] || over+=" host $h's peak $peak is over its limit;"
  fi
  [ "${kills:-0}" -eq 0 ] || over+=" host $h met the out-of-memory killer $kills times;"
done
[ -z "$over" ] || fail "${over%;}"
[ "$got_status" -eq "$want_status" ] ||
  fail "GradSolve-mpi ended with $got_status, GradSolve with $want_status: $(head -c 2000 "$tmp/err")"
diff -r "$tmp/one" "$tmp/cluster" || fail "GradSolve-mpi's report or files differ from GradSolve's"
echo "hosts: $hosts ranks in namespaces and memory groups of $limit over TCP; GradSolve-mpi's report and files are GradSolve's"
