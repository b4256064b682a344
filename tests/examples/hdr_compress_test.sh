#!/usr/bin/env bash
# examples/hdr-compress as the README runs it: on the bundled photograph it writes the field, the
# reconstruction and the picture, with the residual the README quotes; without a GradSolve, or
# when GradSolve fails, it says so and leaves no gx.pfm or gy.pfm behind.
#   hdr_compress_test.sh GRADSOLVE SOURCE_DIR
set -euo pipefail
program=$1
source=$2
. "$source/tests/packaging/common.sh"
script=$source/examples/hdr-compress
photo=$source/examples/astronaut.pgm
# The script's own interpreter; without NumPy there is nothing to check.
/usr/bin/python3 -c 'import numpy' 2>/dev/null || { echo "skipped: python3-numpy is not installed"; exit 77; }

status=0
"$script" "$tmp/no-such/GradSolve" "$photo" "$tmp/missing" >"$tmp/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a missing GradSolve did not fail the script"
grep -q "scripts/run-sample" "$tmp/out" || fail "a missing GradSolve is not explained: $(cat "$tmp/out")"
[ ! -e "$tmp/missing" ] || fail "a missing GradSolve left $(ls -A "$tmp/missing")"

printf '#!/bin/sh\nexit 3\n' >"$tmp/failing"
chmod +x "$tmp/failing"
status=0
"$script" "$tmp/failing" "$photo" "$tmp/failed" >"$tmp/out" 2>&1 || status=$?
[ "$status" -eq 3 ] || fail "a failing GradSolve gave status $status, not its own 3"
[ -z "$(ls -A "$tmp/failed")" ] || fail "a failing GradSolve left $(ls -A "$tmp/failed")"

"$script" "$program" "$photo" "$tmp/hdr" >"$tmp/out" 2>&1 || fail "the example failed: $(cat "$tmp/out")"
[ "$(cd "$tmp/hdr" && ls)" = "$(printf '%s\n' Reconstructed.pfm compressed.pgm gx.pfm gy.pfm)" ] ||
  fail "the example wrote $(ls "$tmp/hdr")"
grep -qx "Integrability residual = 0.00549225" "$tmp/out" ||
  fail "the residual is not the README's 0.00549225: $(cat "$tmp/out")"
head -c 16 "$tmp/hdr/compressed.pgm" | grep -qa "^P5" || fail "compressed.pgm is not a PGM"
echo "hdr-compress: the example runs, and a missing or failing GradSolve leaves nothing behind"
