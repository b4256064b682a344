#!/usr/bin/env bash
# examples/hdr-compress as the README runs it, on the module PYTHONPATH names: on the bundled
# photograph it prints the residual the README quotes and writes the picture, whose bytes are
# those of the command's Reconstructed.pfm run through the same display step; without the module,
# or on an input it refuses, it says so and writes nothing.
#   hdr_compress_test.sh GRADSOLVE SOURCE_DIR
set -euo pipefail
program=$1
source=$2
. "$source/tests/packaging/common.sh"
script=$source/examples/hdr-compress
photo=$source/examples/astronaut.pgm
# The script's own interpreter; without NumPy there is nothing to check.
/usr/bin/python3 -c 'import numpy' 2>/dev/null || { echo "skipped: python3-numpy is not installed"; exit 77; }

# A module that cannot be imported, ahead of any installed one.
mkdir -p "$tmp/broken/gradsolve"
echo 'from gradsolve._gradsolve import reconstruct' >"$tmp/broken/gradsolve/__init__.py"
status=0
(cd "$tmp" && PYTHONPATH=$tmp/broken "$script" "$photo" missing.pgm) >"$tmp/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a missing module did not fail the script"
grep -q "scripts/run-sample" "$tmp/out" || fail "a missing module is not explained: $(cat "$tmp/out")"
[ ! -e "$tmp/missing.pgm" ] || fail "a missing module left missing.pgm"

printf 'P2\n2 1\n255\n0 1\n' >"$tmp/plain.pgm"
status=0
"$script" "$tmp/plain.pgm" "$tmp/refused.pgm" >"$tmp/out" 2>&1 || status=$?
[ "$status" -ne 0 ] && grep -q "not a binary PGM" "$tmp/out" ||
  fail "a plain PGM was not refused: status $status, $(cat "$tmp/out")"
[ ! -e "$tmp/refused.pgm" ] || fail "a refused input left its output"

"$script" "$photo" "$tmp/compressed.pgm" >"$tmp/out" 2>&1 || fail "the example failed: $(cat "$tmp/out")"
[ "$(cat "$tmp/out")" = "Integrability residual = 0.00549225" ] ||
  fail "the example printed other than the README's residual 0.00549225: $(cat "$tmp/out")"
head -c 16 "$tmp/compressed.pgm" | grep -qa "^P5" || fail "compressed.pgm is not a PGM"

# The same field through the command's files: the picture of its Reconstructed.pfm is the same.
mkdir "$tmp/command"
/usr/bin/python3 - "$script" "$photo" "$tmp/command" "$program" <<'END' || fail "the command's run of the field differs"
import runpy, subprocess, sys
from pathlib import Path
import numpy as np
script, photo, out, program = sys.argv[1:]
hdr = runpy.run_path(script, run_name="hdr")  # its functions, without running it
gx, gy = hdr["attenuated_gradients"](hdr["read_pgm"](photo), 0.85)
for name, plane in (("gx.pfm", gx), ("gy.pfm", gy)):
    height, width = plane.shape
    Path(out, name).write_bytes(b"Pf\n%d %d\n-1.0\n" % (width, height) + plane[::-1].astype("<f4").tobytes())
report = subprocess.run([program, "--gradients", "gx.pfm", "gy.pfm"], cwd=out, check=True,
                        capture_output=True, text=True).stdout
assert "\nIntegrability residual = 0.00549225\n" in report, report
raster = Path(out, "Reconstructed.pfm").read_bytes()[-4 * gx.size:]
f = np.frombuffer(raster, "<f4").reshape(gx.shape)[::-1].astype(np.float64)
hdr["to_pgm"](Path(out, "compressed.pgm"), f)
END
cmp -s "$tmp/compressed.pgm" "$tmp/command/compressed.pgm" ||
  fail "the module's picture differs from the one of the command's Reconstructed.pfm"
echo "hdr-compress: the example runs and gives the command's picture; without the module or on a refused input it writes nothing"
