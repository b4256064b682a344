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
[ "$status" -ne 0 ] && grep -q "not a binary PGM or PPM" "$tmp/out" ||
  fail "a plain PGM was not refused: status $status, $(cat "$tmp/out")"
[ ! -e "$tmp/refused.pgm" ] || fail "a refused input left its output"

"$script" "$photo" "$tmp/compressed.pgm" >"$tmp/out" 2>&1 || fail "the example failed: $(cat "$tmp/out")"
[ "$(cat "$tmp/out")" = "Integrability residual = 0.00549225" ] ||
  fail "the example printed other than the README's residual 0.00549225: $(cat "$tmp/out")"
head -c 16 "$tmp/compressed.pgm" | grep -qa "^P5" || fail "compressed.pgm is not a PGM"

# The manual's workflow: the example writes gx.pfm and gy.pfm, which the command rebuilds with
# the same residual; the picture of its Reconstructed.pfm is the example's picture.
mkdir "$tmp/command"
"$script" --fields "$tmp/command" "$photo" "$tmp/command/example.pgm" >"$tmp/out" 2>&1 ||
  fail "the example with --fields failed: $(cat "$tmp/out")"
cmp -s "$tmp/compressed.pgm" "$tmp/command/example.pgm" || fail "--fields changed the picture"
(cd "$tmp/command" && "$program" --gradients gx.pfm gy.pfm >report.txt) ||
  fail "the command refused the example's fields: $(cat "$tmp/command/report.txt")"
grep -qx "Integrability residual = 0.00549225" "$tmp/command/report.txt" ||
  fail "the command's run of the fields printed another residual: $(cat "$tmp/command/report.txt")"
/usr/bin/python3 - "$script" "$tmp/command" <<'END' || fail "the command's run of the field differs"
import runpy, sys
from pathlib import Path
import numpy as np
script, out = sys.argv[1:]
hdr = runpy.run_path(script, run_name="hdr")  # its functions, without running it
data = Path(out, "Reconstructed.pfm").read_bytes()
magic, size, scale, raster = data.split(b"\n", 3)
width, height = map(int, size.split())
f = np.frombuffer(raster, "<f4").reshape(height, width)[::-1].astype(np.float64)
hdr["to_image"](Path(out, "compressed.pgm"), f)
END
cmp -s "$tmp/compressed.pgm" "$tmp/command/compressed.pgm" ||
  fail "the module's picture differs from the one of the command's Reconstructed.pfm"

# Colour: a PPM whose three channels are the photograph gives, in each channel, the grey
# picture's bytes, and colour fields; one of unequal channels is a colour picture of its size.
/usr/bin/python3 - "$photo" "$tmp" <<'END' || fail "could not make the colour inputs"
import sys
from pathlib import Path
import numpy as np
photo, out = sys.argv[1:]
data = Path(photo).read_bytes()
header, raster = data[:15], data[15:]
assert header == b"P5\n512 512\n255\n", header
grey = np.frombuffer(raster, np.uint8).reshape(512, 512)
same = np.repeat(grey[..., None], 3, axis=-1)
mixed = np.stack([grey, grey[::-1], 255 - grey // 2], axis=-1).astype(">u2") * 257
Path(out, "same.ppm").write_bytes(b"P6\n512 512\n255\n" + same.tobytes())
Path(out, "mixed.ppm").write_bytes(b"P6\n512 512\n65535\n" + mixed.tobytes())
END
mkdir "$tmp/colour"
"$script" --fields "$tmp/colour" "$tmp/same.ppm" "$tmp/same-out.ppm" >"$tmp/out" 2>&1 ||
  fail "the example failed on a colour input: $(cat "$tmp/out")"
[ "$(cat "$tmp/out")" = "Channel 0: Integrability residual = 0.00549225
Channel 1: Integrability residual = 0.00549225
Channel 2: Integrability residual = 0.00549225" ] ||
  fail "the colour run of equal channels printed other residuals: $(cat "$tmp/out")"
"$script" "$tmp/mixed.ppm" "$tmp/mixed-out.ppm" >"$tmp/out" 2>&1 ||
  fail "the example failed on a 16-bit colour input: $(cat "$tmp/out")"
[ "$(grep -c '^Channel [012]: Integrability residual = ' "$tmp/out")" = 3 ] ||
  fail "the 16-bit colour run printed: $(cat "$tmp/out")"
/usr/bin/python3 - "$tmp" <<'END' || fail "the colour outputs are wrong"
import sys
from pathlib import Path
import numpy as np
out = Path(sys.argv[1])
grey = np.frombuffer(out.joinpath("compressed.pgm").read_bytes()[15:], np.uint8)
same = out.joinpath("same-out.ppm").read_bytes()
assert same[:15] == b"P6\n512 512\n255\n", same[:15]
same = np.frombuffer(same[15:], np.uint8).reshape(512 * 512, 3)
for c in range(3):
    assert np.array_equal(same[:, c], grey), f"channel {c} is not the grey picture"
mixed = out.joinpath("mixed-out.ppm").read_bytes()
assert mixed[:15] == b"P6\n512 512\n255\n" and len(mixed) == 15 + 3 * 512 * 512, mixed[:15]
pixels = np.frombuffer(mixed[15:], np.uint8).reshape(512, 512, 3)
assert not np.array_equal(pixels[..., 0], pixels[..., 1])
for name in ("gx.pfm", "gy.pfm"):
    data = out.joinpath("colour", name).read_bytes()
    assert data.startswith(b"PF\n512 512\n-1.0\n") and len(data) == 16 + 12 * 512 * 512, name
END
echo "hdr-compress: the example runs and gives the command's picture, writes the fields the command rebuilds, and works in colour; without the module or on a refused input it writes nothing"
