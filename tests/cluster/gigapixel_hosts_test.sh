#!/usr/bin/env bash
# A cluster whose hosts together hold less than the image in memory: a generated SIZE x SIZE
# 8-bit image (make_test_image) rebuilt on HOSTS simulated hosts of LIMIT each (hosts_test.sh), so
# that each rank must work out of core, in a scratch directory of this test's own on disk. The
# reference is GradSolve out of core under --memory LIMIT: the same bytes as its run in memory by
# construction (the out-of-core tests hold it to that), in one host's memory where its run in
# memory takes about 10.5 bytes a pixel (11 GB at 32768 x 32768), which a CI machine running the
# rest of the suite beside it may not spare.
#   gigapixel_hosts_test.sh MPIRUN GRADSOLVE GRADSOLVE_MPI MAKE_TEST_IMAGE PARENT
#                           [SIZE [HOSTS [LIMIT]]]
# SIZE defaults to 32768, HOSTS to 4, LIMIT to 1536M. The image, both runs' outputs and the
# scratch files go into a directory made in PARENT and removed at the end, whatever the end.
# Exit status 77 (skipped) with the reason printed where the machine cannot run it: not root, no
# namespaces or memory control groups (hosts_test.sh says), PARENT on a memory file system, too
# little free disk or memory.
set -euo pipefail
mpirun=$1
gradsolve=$2
gradsolve_mpi=$3
make_image=$4
parent=$5
size=${6:-32768}
hosts=${7:-4}
limit=${8:-1536M}
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
gb() { echo "$((($1 + 500000000) / 1000000000)) GB"; }
[ "$(id -u)" -eq 0 ] || skip "network namespaces and control groups need root"
[ -x "$mpirun" ] || skip "mpirun not found (openmpi-bin)"
limit_bytes=$(numfmt --from=iec "$limit" 2>/dev/null) || fail "LIMIT $limit is not a size"

# A file system in memory would charge the outputs and scratch files to the hosts' groups and to
# the machine's memory, which is what the scratch files stand in for.
fs=$(stat -f -c %T "$parent")
case $fs in
  tmpfs | ramfs) skip "$parent is in memory ($fs); the scratch files need a disk" ;;
esac

# The disk holds the input, two runs' Reconstructed.pgm and Error.pgm (a byte a pixel each), and
# the scratch of one run at a time, the solve's double plane (8 bytes a pixel; GradSolve's file
# or the ranks' slabs together), and a sixteenth more for headers and each rank's rounding.
pixels=$((size * size))
need_disk=$((pixels * (1 + 4 + 8) * 17 / 16))
free_disk=$(df --output=avail -B1 "$parent" | tail -1)
[ "$free_disk" -ge "$need_disk" ] ||
  skip "$parent has $(gb "$free_disk") free; the image, outputs and scratch need $(gb "$need_disk")"
# The runs take turns: GradSolve under --memory LIMIT, then HOSTS groups of LIMIT, which their page
# cache fills; a sixteenth more for mpirun and the runtime's daemons beside them.
need_memory=$((limit_bytes * hosts * 17 / 16))
available=$(($(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo) * 1024))
[ "$available" -ge "$need_memory" ] ||
  skip "$(gb "$available") of memory available; $hosts hosts of $limit need $(gb "$need_memory")"

work=$(mktemp -d "$(realpath "$parent")/gigapixel-hosts.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/scratch"

start=$SECONDS
"$make_image" "$size" "$size" "$work/input.pgm"
echo "made a $size x $size image in $((SECONDS - start)) s"
status=0
TMPDIR=$work REFERENCE_OPTIONS="--memory $limit" bash "$here/hosts_test.sh" "$mpirun" \
  "$gradsolve" "$gradsolve_mpi" "$work/input.pgm" "$hosts" "$limit" --scratch "$work/scratch" ||
  status=$?
echo "$((SECONDS - start)) s in all"
exit "$status"
