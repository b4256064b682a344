"""gradsolve.read and gradsolve.write: every format and layout round-trips exactly, Pillow reads
GradSolve's PNG and TIFF exactly (and GradSolve Pillow's), a refused or failed write leaves
no file, and a signal in the middle of a write reaches Python as it would any other call.

Run through CTest, which sets PYTHONPATH to the built package.
"""
import errno
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

import gradsolve

PIL = pytest.importorskip("PIL.Image")


def sample_array(shape, dtype, seed=1):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return (rng.standard_normal(shape) * 1e3).astype(dtype)
    return rng.integers(0, np.iinfo(dtype).max, size=shape, endpoint=True).astype(dtype)


# (extension, shape, dtype): every layout each format holds.
LAYOUTS = [
    ("png", (5, 7), np.uint8),
    ("png", (5, 7, 2), np.uint8),
    ("png", (5, 7, 3), np.uint8),
    ("png", (5, 7, 4), np.uint8),
    ("png", (6, 3), np.uint16),
    ("png", (6, 3, 2), np.uint16),
    ("png", (6, 3, 3), np.uint16),
    ("png", (6, 3, 4), np.uint16),
    ("tiff", (5, 7), np.uint8),
    ("tif", (5, 7, 3), np.uint8),
    ("tiff", (5, 7, 4), np.uint16),
    ("tiff", (9, 4, 2), np.uint16),
    ("tiff", (5, 7), np.float32),
    ("tiff", (5, 7, 3), np.float32),
    ("tiff", (300, 500, 3), np.uint8),  # several strips
    ("ppm", (5, 7, 3), np.uint8),
    ("ppm", (5, 7, 3), np.uint16),
    ("pgm", (5, 7), np.uint8),
    ("pgm", (5, 7), np.uint16),
    ("pfm", (5, 7), np.float32),
    ("pfm", (5, 7, 3), np.float32),
]


@pytest.mark.parametrize("ext,shape,dtype", LAYOUTS)
def test_every_layout_round_trips_exactly(tmp_path, ext, shape, dtype):
    array = sample_array(shape, dtype)
    path = str(tmp_path / f"image.{ext}")
    gradsolve.write(path, array)
    back = gradsolve.read(path)
    assert back.dtype == array.dtype
    assert back.shape == array.shape
    np.testing.assert_array_equal(back, array)
    # A view of another layout is written as the array it shows.
    if len(shape) == 3:
        view = np.ascontiguousarray(array[::-1, ::-1])[::-1, ::-1]
        gradsolve.write(path, view)
        np.testing.assert_array_equal(gradsolve.read(path), array)


# Pillow's modes for the layouts it keeps exactly.
PILLOW = [
    ("png", (5, 7), np.uint8, "L"),
    ("png", (5, 7, 3), np.uint8, "RGB"),
    ("png", (5, 7, 4), np.uint8, "RGBA"),
    ("png", (5, 7, 2), np.uint8, "LA"),
    ("png", (5, 7), np.uint16, "I;16"),
    ("tiff", (5, 7), np.uint8, "L"),
    ("tiff", (5, 7, 3), np.uint8, "RGB"),
    ("tiff", (5, 7, 4), np.uint8, "RGBA"),
    ("tiff", (5, 7), np.uint16, "I;16"),
    ("tiff", (5, 7), np.float32, "F"),
]


@pytest.mark.parametrize("ext,shape,dtype,mode", PILLOW)
def test_pillow_reads_what_gradsolve_writes_and_back(tmp_path, ext, shape, dtype, mode):
    array = sample_array(shape, dtype, seed=2)
    ours = str(tmp_path / f"ours.{ext}")
    gradsolve.write(ours, array)
    with PIL.open(ours) as image:
        # Pillow opens a 16-bit grey PNG as 32-bit integers ("I"), of the same values.
        assert image.mode in (mode, "I" if mode == "I;16" else mode)
        np.testing.assert_array_equal(np.asarray(image), array)
    theirs = str(tmp_path / f"theirs.{ext}")
    PIL.fromarray(array).save(theirs)
    np.testing.assert_array_equal(gradsolve.read(theirs), array)


def test_pillows_compressed_and_tiled_tiffs_are_read(tmp_path):
    array = sample_array((70, 90, 3), np.uint8, seed=3)
    for compression in ["raw", "tiff_lzw", "tiff_adobe_deflate", "packbits"]:
        path = str(tmp_path / f"{compression}.tiff")
        PIL.fromarray(array).save(path, compression=compression)
        np.testing.assert_array_equal(gradsolve.read(path), array)
    tiled = str(tmp_path / "tiled.tiff")
    # Tiles, and a big-endian file of 16-bit samples: written by libtiff's own tiffcp, when it
    # is there.
    if os.system(f"tiffcp -t -w 16 -l 32 {tmp_path}/raw.tiff {tiled} 2>/dev/null") == 0:
        np.testing.assert_array_equal(gradsolve.read(tiled), array)
    deep = sample_array((33, 17, 3), np.uint16, seed=6)
    little = str(tmp_path / "little.tiff")
    big = str(tmp_path / "big.tiff")
    gradsolve.write(little, deep)
    if os.system(f"tiffcp -B -c lzw {little} {big} 2>/dev/null") == 0:
        with open(big, "rb") as f:
            assert f.read(2) == b"MM"
        np.testing.assert_array_equal(gradsolve.read(big), deep)


def test_a_palette_png_reads_as_rgb(tmp_path):
    array = sample_array((6, 5, 3), np.uint8, seed=4) // 64 * 64
    path = str(tmp_path / "palette.png")
    PIL.fromarray(array).convert("P").save(path)
    with PIL.open(path) as image:
        want = np.asarray(image.convert("RGB"))
    np.testing.assert_array_equal(gradsolve.read(path), want)


def test_refused_and_failed_writes_leave_no_file(tmp_path):
    path = tmp_path / "kept.png"
    path.write_bytes(b"keep me")
    refusals = [
        (str(path), np.zeros((3, 3), np.float32), ValueError, "PNG cannot hold"),
        (str(path), np.zeros((3, 3), np.int32), TypeError, "int32"),
        (str(path), np.zeros((3, 3, 5), np.uint8), ValueError, "1 to 4 channels"),
        (str(path), np.zeros((3,), np.uint8), ValueError, "1-D"),
        (str(tmp_path / "image.jpg"), np.zeros((3, 3), np.uint8), ValueError, "extension"),
    ]
    for where, array, error, words in refusals:
        with pytest.raises(error, match=words):
            gradsolve.write(where, array)
    assert path.read_bytes() == b"keep me"
    with pytest.raises(FileNotFoundError) as missing:
        gradsolve.write(str(tmp_path / "absent" / "image.png"), np.zeros((3, 3), np.uint8))
    assert missing.value.errno == errno.ENOENT
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.png"]


def test_unreadable_cut_and_lying_files_raise(tmp_path):
    good = str(tmp_path / "good.png")
    gradsolve.write(good, sample_array((40, 30, 3), np.uint8))
    data = open(good, "rb").read()
    cut = tmp_path / "cut.png"
    cut.write_bytes(data[: len(data) // 2])
    with pytest.raises(ValueError, match="is not a valid image"):
        gradsolve.read(str(cut))
    words = tmp_path / "words.png"
    words.write_bytes(b"not an image at all")
    with pytest.raises(ValueError, match="not an image of a format read here"):
        gradsolve.read(str(words))
    with pytest.raises(FileNotFoundError):
        gradsolve.read(str(tmp_path / "absent.png"))
    liar = tmp_path / "liar.ppm"
    liar.write_bytes(b"P6\n46341 46341\n255\n\x01\x02\x03\x04")
    with pytest.raises(ValueError, match="more than its 23 bytes can hold"):
        gradsolve.read(str(liar))


# A child interpreter that writes one image while a signal lands in the middle of the write (the
# preloaded library raises it after the temporary's first bytes), and says what came of it.
SIGNALLED_WRITE = r"""
import signal, sys
import numpy as np
import gradsolve
path, handled = sys.argv[1], sys.argv[2] == "handled"
calls = []
if handled:
    signal.signal(signal.SIGINT, lambda signum, frame: calls.append(signum))
rows = np.arange(300 * 400 * 3, dtype=np.uint32).reshape(300, 400, 3)
array = (rows * 2654435761 >> 13).astype(np.uint8)
try:
    gradsolve.write(path, array)
except KeyboardInterrupt:
    print("KeyboardInterrupt")
else:
    print("written", calls, bool((gradsolve.read(path) == array).all()))
"""


def write_under_signal(tmp_path, ext, signum, handled=False):
    shim = os.environ.get("GRADSOLVE_SIGNAL_IN_WRITE")
    if not shim:
        pytest.skip("GRADSOLVE_SIGNAL_IN_WRITE names no preloaded library (run through CTest)")
    path = tmp_path / f"image.{ext}"
    path.write_bytes(b"keep me")
    env = dict(os.environ)
    env["LD_PRELOAD"] = (env.get("LD_PRELOAD", "") + " " + shim).strip()
    env["GRADSOLVE_TEST_SIGNAL"] = str(int(signum))
    env["GRADSOLVE_TEST_SIGNAL_PREFIX"] = f".image.{ext}."
    child = subprocess.run(
        [sys.executable, "-c", SIGNALLED_WRITE, str(path), "handled" if handled else "plain"],
        env=env, capture_output=True, text=True, timeout=60)
    return child, path


# Ctrl-C in the middle of a write reaches Python as KeyboardInterrupt, as in any other call: the
# write stops, its temporary is gone and the file of that name is as it was. The PNG is written
# through the encoder's stream, the PPM and the TIFF whole.
@pytest.mark.parametrize("ext", ["png", "ppm", "tiff"])
def test_sigint_in_a_write_raises_keyboard_interrupt_and_leaves_the_file(tmp_path, ext):
    child, path = write_under_signal(tmp_path, ext, signal.SIGINT)
    assert (child.returncode, child.stdout, child.stderr) == (0, "KeyboardInterrupt\n", "")
    assert path.read_bytes() == b"keep me"
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]


# A handler that raises nothing runs, and the write begins again and completes, as Python
# retries a call a signal interrupted; a signal left at its default still ends the process,
# leaving no temporary and the file as it was.
def test_a_handled_signal_lets_the_write_complete_and_sigterm_ends_it_cleanly(tmp_path):
    child, path = write_under_signal(tmp_path, "png", signal.SIGINT, handled=True)
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout == f"written [{int(signal.SIGINT)}] True\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]
    path.unlink()
    child, path = write_under_signal(tmp_path, "ppm", signal.SIGTERM)
    assert (child.returncode, child.stdout) == (-signal.SIGTERM, "")
    assert path.read_bytes() == b"keep me"
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]
