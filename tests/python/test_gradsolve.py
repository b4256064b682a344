"""The gradsolve module as a numpy user meets it, against the GradSolve command on the same data.

Run through CTest, which sets PYTHONPATH to the built package and GRADSOLVE_EXE to the built
command; GRADSOLVE_SOURCE_DIR names the checkout (for its sample image).
"""
import ast
import inspect
import os
import re
import subprocess
import sys
import threading
import tracemalloc
import warnings
from pathlib import Path

import numpy as np
import pytest

import gradsolve

# Where the command starts its running minimum of the reconstruction (a value v replaces the
# minimum m when v <= m).
RECONSTRUCTION_MIN_START = np.float32(10000000.0)


def command():
    exe = os.environ.get("GRADSOLVE_EXE")
    if not exe:
        pytest.fail("GRADSOLVE_EXE must name the built GradSolve (ctest sets it)")
    return exe


def run(args, cwd):
    result = subprocess.run([command(), *args], cwd=cwd, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def write_pfm(path, plane):
    """A one-channel little-endian PFM, rows from the bottom of the image up."""
    height, width = plane.shape
    with open(path, "wb") as f:
        f.write(b"Pf\n%d %d\n-1.0\n" % (width, height))
        f.write(np.ascontiguousarray(plane[::-1], dtype="<f4").tobytes())


def read_pfm(path):
    data = Path(path).read_bytes()
    magic, size, scale, raster = data.split(b"\n", 3)
    assert magic == b"Pf"
    width, height = map(int, size.split())
    dtype = "<f4" if float(scale) < 0 else ">f4"
    plane = np.frombuffer(raster, dtype=dtype, count=width * height).reshape(height, width)
    return plane[::-1].astype(np.float32)


def write_pgm(path, image):
    height, width = image.shape
    maxval = 65535 if image.dtype == np.uint16 else 255
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n%d\n" % (width, height, maxval))
        f.write(image.astype(">u2" if maxval > 255 else np.uint8).tobytes())


def read_pgm(path):
    """A binary PGM as the command writes one: uint8 up to a maximum grey value of 255, uint16
    (native order, from the file's most significant byte first) above it."""
    data = Path(path).read_bytes()
    # Exactly one white-space character follows the maximum grey value: the raster may start
    # with a byte that split() would take for white space.
    header = re.match(rb"P5\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    width, height, maxval = map(int, header.groups())
    dtype = ">u2" if maxval > 255 else np.uint8
    plane = np.frombuffer(data, dtype, width * height, header.end()).reshape(height, width)
    return plane.astype(plane.dtype.newbyteorder("="))


def shifted_as_the_command_does(reconstruction):
    """The command's shift to minimum 0: the running minimum from its start value, the last of
    equal values in index order winning (so -0.0 after 0.0 wins), then one float subtraction."""
    flat = reconstruction.ravel()
    m = flat.min()
    if m < RECONSTRUCTION_MIN_START:
        m = flat[np.flatnonzero(flat == m)[-1]]
    else:
        m = RECONSTRUCTION_MIN_START
    return reconstruction - np.float32(m)


def bits(plane):
    return np.ascontiguousarray(plane, dtype=np.float32).view(np.uint32)


def field(kind, width, height, seed):
    """A gradient field of the given kind, float32, with junk outside the field (the last column
    of gx and the last row of gy) where the kind allows it: both sides must ignore it."""
    rng = np.random.default_rng(seed)
    if kind == "image":
        gx, gy = gradsolve.gradients(rng.integers(0, 256, (height, width)).astype(np.float32))
    elif kind == "random":
        gx = rng.normal(0.0, 20.0, (height, width)).astype(np.float32)
        gy = rng.normal(0.0, 20.0, (height, width)).astype(np.float32)
    else:  # "smooth": a ramp plus a bump, far from whole numbers
        y, x = np.mgrid[0:height, 0:width]
        f = (0.37 * x - 1.9 * y + 40.0 * np.exp(-((x - width / 3) ** 2 + (y - height / 2) ** 2) / 50.0))
        gx, gy = gradsolve.gradients(f)
        gx[:, -1] = rng.normal(0.0, 1e6, height)
        gy[-1, :] = rng.normal(0.0, 1e6, width)
    return gx, gy


# Sizes for each of the solver's paths: one pixel, one row, one column, direct transforms and
# Bluestein's (odd lengths whose largest prime factor exceeds 40), even and odd.
SIZES = [(1, 1), (2, 1), (1, 2), (3, 2), (7, 1), (1, 9), (2, 2), (64, 48), (61, 47), (130, 7),
         (5, 83), (257, 3)]


@pytest.mark.parametrize("kind", ["random", "image", "smooth"])
@pytest.mark.parametrize("width,height", SIZES)
def test_reconstruct_gives_the_gradient_run_s_floats(tmp_path, kind, width, height):
    gx, gy = field(kind, width, height, seed=width * 1000 + height)
    write_pfm(tmp_path / "gx.pfm", gx)
    write_pfm(tmp_path / "gy.pfm", gy)
    out = run(["--gradients", "gx.pfm", "gy.pfm"], tmp_path)
    want = read_pfm(tmp_path / "Reconstructed.pfm")

    got = gradsolve.reconstruct(gx, gy)
    assert got.dtype == np.float32 and got.shape == (height, width) and got.flags.c_contiguous
    shifted = shifted_as_the_command_does(got)
    np.testing.assert_array_equal(bits(shifted), bits(want))
    residual = gradsolve.integrability_residual(shifted, gx, gy)
    assert f"Integrability residual = {residual:g}\n" in out


@pytest.mark.parametrize("sample", ["uint8", "uint16", "photograph"])
def test_gradients_then_reconstruct_give_the_image_run_s_floats(tmp_path, sample):
    rng = np.random.default_rng(7)
    if sample == "photograph":
        source = Path(os.environ.get("GRADSOLVE_SOURCE_DIR", Path(__file__).parents[2]))
        image = read_pgm(source / "tests" / "data" / "astronaut_301x207.pgm")
    elif sample == "uint16":
        image = rng.integers(0, 65536, (45, 67)).astype(np.uint16)
    else:
        image = rng.integers(3, 256, (53, 1)).astype(np.uint8)
    write_pgm(tmp_path / "in.pgm", image)
    run(["--float", "in.pgm"], tmp_path)
    want = read_pfm(tmp_path / "Reconstructed.pfm")

    gx, gy = gradsolve.gradients(image)
    got = shifted_as_the_command_does(gradsolve.reconstruct(gx, gy))
    np.testing.assert_array_equal(bits(got), bits(want))


@pytest.mark.parametrize("sample,width,height", [
    ("uint8", 1, 1), ("uint8", 1, 9), ("uint8", 97, 61), ("uint16", 83, 1), ("uint16", 61, 47),
    ("photograph", 301, 207),
])
@pytest.mark.parametrize("screen", ["0.05", "2", "1e-3"])
def test_screened_image_run_gives_the_screened_solve_s_floats(tmp_path, sample, width, height,
                                                              screen):
    """--screen's reconstruction is solve's with the float image (the input less its minimum) as
    the data term, to the bit, shifted to minimum 0 as the plain run's is."""
    if sample == "photograph":
        source = Path(os.environ.get("GRADSOLVE_SOURCE_DIR", Path(__file__).parents[2]))
        image = read_pgm(source / "tests" / "data" / "astronaut_301x207.pgm")
    else:
        image = random_image(np.dtype(sample), width, height, seed=width * 100 + height)
    write_pgm(tmp_path / "in.pgm", image)
    run(["--float", "--threads", "3", "--screen", screen, "in.pgm"], tmp_path)
    want = read_pfm(tmp_path / "Reconstructed.pfm")

    gx, gy = gradsolve.gradients(image)
    data = (image.astype(np.float64) - float(image.min())).astype(np.float32)
    got = shifted_as_the_command_does(gradsolve.solve(gx, gy, screen=float(screen), data=data))
    np.testing.assert_array_equal(bits(got), bits(want))
    # The image is the exact solution of both equations, so the runs part by rounding alone
    # (the screened solve keeps the image's mean, the plain one zero): on the photograph, some
    # pixel's bits.
    if sample == "photograph":
        plain = shifted_as_the_command_does(gradsolve.reconstruct(gx, gy))
        assert not np.array_equal(bits(plain), bits(want))


def random_image(dtype, width, height, seed):
    """Samples over the dtype's whole range above a floor, so that the input minimum is usually
    above 0 and a 16-bit reconstruction is not exact."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max
    return rng.integers(int(rng.integers(0, top // 8)), top + 1, (height, width)).astype(dtype)


@pytest.mark.parametrize("sample,width,height", [
    ("uint8", 1, 1), ("uint8", 2, 1), ("uint8", 1, 9), ("uint8", 97, 61), ("uint8", 130, 7),
    ("uint16", 1, 1), ("uint16", 64, 48), ("uint16", 83, 1), ("uint16", 1, 89), ("uint16", 61, 47),
    ("photograph", 301, 207),
])
def test_round_trip_gives_the_image_run_s_files_and_figure(tmp_path, sample, width, height):
    if sample == "photograph":
        source = Path(os.environ.get("GRADSOLVE_SOURCE_DIR", Path(__file__).parents[2]))
        image = read_pgm(source / "tests" / "data" / "astronaut_301x207.pgm")
    else:
        image = random_image(np.dtype(sample), width, height, seed=width * 100 + height)
    write_pgm(tmp_path / "in.pgm", image)
    out = run(["--float", "in.pgm"], tmp_path)
    files = {
        "reconstructed": read_pgm(tmp_path / "Reconstructed.pgm"),
        "error": read_pgm(tmp_path / "Error.pgm"),
        "reconstruction": read_pfm(tmp_path / "Reconstructed.pfm"),
        "difference": read_pfm(tmp_path / "Error.pfm"),
    }
    for threads in (1, 2, 0):
        got = gradsolve.round_trip(image, threads=threads)
        assert isinstance(got, gradsolve.RoundTrip)
        for name, want in files.items():
            plane = getattr(got, name)
            assert plane.dtype == want.dtype and plane.shape == (height, width), name
            assert plane.flags.c_contiguous, name
            np.testing.assert_array_equal(plane.view(np.uint8), want.view(np.uint8),
                                          err_msg=f"{name}, threads={threads}")
        assert type(got.mean_square_error) is float
        assert f"\nMean square error = {got.mean_square_error:f}\n" in out, threads


def test_round_trip_takes_any_layout_and_byte_order_and_writes_no_input():
    image = random_image(np.uint16, 23, 17, seed=4)
    want = gradsolve.round_trip(image)
    wide = np.zeros((34, 46), np.uint16)
    wide[::2, ::2] = image
    for name, other in [("big-endian", image.astype(">u2")), ("Fortran order", np.asfortranarray(image)),
                        ("strided view", wide[::2, ::2])]:
        got = gradsolve.round_trip(other)
        assert got.reconstructed.dtype == np.uint16, name
        for field, plane in zip(got._fields, got):
            np.testing.assert_array_equal(np.asarray(plane), np.asarray(getattr(want, field)),
                                          err_msg=f"{name}: {field}")
    before = image.copy()
    gradsolve.round_trip(image, threads=2)
    np.testing.assert_array_equal(image, before)


@pytest.mark.parametrize("width,height", [(64, 48), (61, 47), (1, 89), (83, 1), (130, 7)])
def test_every_thread_count_gives_the_same_bits(width, height):
    gx, gy = field("random", width, height, seed=3)
    one = gradsolve.reconstruct(gx, gy, threads=1)
    for threads in (2, 0, 5, 1024):
        np.testing.assert_array_equal(bits(gradsolve.reconstruct(gx, gy, threads=threads)),
                                      bits(one), err_msg=f"threads={threads}")


def test_array_likes_are_taken_as_float32():
    rng = np.random.default_rng(11)
    gx64 = rng.normal(0.0, 1.0, (9, 13)) * 1e3 + 1e-4  # values with bits below float32's
    gy64 = rng.normal(0.0, 1.0, (9, 13))
    want = gradsolve.reconstruct(gx64.astype(np.float32), gy64.astype(np.float32))
    wide = np.zeros((18, 26))
    wide[::2, ::2] = gx64
    ints = rng.integers(-300, 300, (9, 13))
    for name, gx, gy, expected in [
        ("float64, rounded", gx64, gy64, want),
        ("Fortran order", np.asfortranarray(gx64.astype(np.float32)), gy64, want),
        ("strided view", wide[::2, ::2], gy64.tolist(), want),
        ("big-endian float32", gx64.astype(">f4"), gy64.astype(">f4"), want),
        ("integers", ints, ints.astype(np.int16),
         gradsolve.reconstruct(ints.astype(np.float32), ints.astype(np.float32))),
    ]:
        np.testing.assert_array_equal(bits(gradsolve.reconstruct(gx, gy)), bits(expected),
                                      err_msg=name)


def colour_layouts(planes):
    """The same (rows, columns, channels) samples in C order, with the channels as the slowest
    axis moved last (a strided view), and as a channel-last view into a wider array."""
    packed = np.ascontiguousarray(planes)
    planar = np.moveaxis(np.ascontiguousarray(np.moveaxis(planes, -1, 0)), 0, -1)
    wide = np.zeros(planes.shape[:2] + (2 * planes.shape[2],), planes.dtype)
    wide[..., ::2] = planes
    return {"packed": packed, "planar": planar, "strided": wide[..., ::2]}


@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize("width,height", [(1, 1), (7, 1), (1, 9), (61, 47), (130, 7)])
def test_colour_is_each_channel_s_2d_call(width, height, channels):
    rng = np.random.default_rng(width * 31 + height + channels)
    image = rng.integers(0, 256, (height, width, channels)).astype(np.uint8)
    for layout, colour in colour_layouts(image).items():
        trip = gradsolve.round_trip(colour, threads=2)
        assert type(trip.mean_square_error) is tuple and len(trip.mean_square_error) == channels
        gx, gy = gradsolve.gradients(colour)
        fields = {"f32": gradsolve.reconstruct(gx, gy, threads=0),
                  "f64": gradsolve.reconstruct(gx, gy, dtype=np.float64)}
        residuals = gradsolve.integrability_residual(fields["f32"], gx, gy)
        assert type(residuals) is tuple and len(residuals) == channels
        for c in range(channels):
            alone = gradsolve.round_trip(image[..., c])
            for name in trip._fields:
                got, want = getattr(trip, name), getattr(alone, name)
                if name == "mean_square_error":
                    assert got[c] == want, (layout, c)
                    continue
                assert got.shape == image.shape and got.dtype == want.dtype, (layout, name)
                assert got.flags.c_contiguous, (layout, name)
                np.testing.assert_array_equal(np.ascontiguousarray(got[..., c]).view(np.uint8),
                                              want.view(np.uint8),
                                              err_msg=f"{layout}, {name}, channel {c}")
            x, y = gradsolve.gradients(image[..., c])
            np.testing.assert_array_equal(bits(gx[..., c]), bits(x), err_msg=f"{layout} gx {c}")
            np.testing.assert_array_equal(bits(gy[..., c]), bits(y), err_msg=f"{layout} gy {c}")
            np.testing.assert_array_equal(bits(fields["f32"][..., c]),
                                          bits(gradsolve.reconstruct(x, y)), err_msg=layout)
            f64 = gradsolve.reconstruct(x, y, dtype=np.float64)
            assert fields["f64"].dtype == np.float64 and fields["f64"].flags.c_contiguous
            np.testing.assert_array_equal(fields["f64"][..., c].view(np.uint64),
                                          f64.view(np.uint64), err_msg=layout)
            assert residuals[c] == gradsolve.integrability_residual(
                fields["f32"][..., c], x, y), (layout, c)


def test_colour_reconstruct_gives_the_gradient_run_of_each_channel(tmp_path):
    gx = np.stack([field("smooth", 45, 33, seed=c)[0] for c in range(3)], axis=-1)
    gy = np.stack([field("smooth", 45, 33, seed=c)[1] for c in range(3)], axis=-1)
    got = gradsolve.reconstruct(gx, gy)
    for c in range(3):
        write_pfm(tmp_path / "gx.pfm", gx[..., c])
        write_pfm(tmp_path / "gy.pfm", gy[..., c])
        run(["--gradients", "gx.pfm", "gy.pfm"], tmp_path)
        want = read_pfm(tmp_path / "Reconstructed.pfm")
        np.testing.assert_array_equal(bits(shifted_as_the_command_does(got[..., c])), bits(want))


def cosine_transform_solve(gx, gy):
    """The Neumann Poisson solve in float64 by scipy's cosine transforms: the divergence by
    backward differences (outside the field 0), its DCT-II divided by the Laplacian's
    eigenvalues with the constant term 0, and the inverse transform."""
    import scipy.fft
    height, width = gx.shape
    gx = np.array(gx, np.float64)
    gy = np.array(gy, np.float64)
    gx[:, -1] = 0.0
    gy[-1, :] = 0.0
    divergence = gx.copy()
    divergence[:, 1:] -= gx[:, :-1]
    down = gy.copy()
    down[1:, :] -= gy[:-1, :]
    divergence += down
    k = np.arange(height)[:, None]
    l = np.arange(width)[None, :]
    eigenvalues = 2.0 * np.cos(np.pi * k / height) + 2.0 * np.cos(np.pi * l / width) - 4.0
    eigenvalues[0, 0] = 1.0
    spectrum = scipy.fft.dctn(divergence, type=2) / eigenvalues
    spectrum[0, 0] = 0.0
    return scipy.fft.idctn(spectrum, type=2)


@pytest.mark.parametrize("kind", ["random", "smooth", "fine"])
@pytest.mark.parametrize("width,height", SIZES + [(400, 301)])
def test_float64_agrees_with_a_float64_cosine_transform_solve(kind, width, height):
    rng = np.random.default_rng(width * 7 + height)
    if kind == "fine":  # values with bits far below float32's, which the float path would lose
        gx = rng.normal(0.0, 1.0, (height, width)) * (1.0 + 1e-12)
        gy = rng.normal(0.0, 1.0, (height, width)) + 1e-10
    else:
        gx, gy = (np.asarray(g, np.float64) for g in field(kind, width, height, seed=width))
    want = cosine_transform_solve(gx, gy)
    scale = max(np.abs(want).max(), np.finfo(np.float64).tiny)
    for threads in (1, 3, 0):
        got = gradsolve.reconstruct(gx, gy, threads=threads, dtype=np.float64)
        assert got.dtype == np.float64 and got.shape == (height, width) and got.flags.c_contiguous
        assert np.abs(got - want).max() <= 1e-9 * scale, (threads, np.abs(got - want).max(), scale)
        if threads == 1:
            one = got
        np.testing.assert_array_equal(got.view(np.uint64), one.view(np.uint64), err_msg=threads)
    # The float32 path is off by far more: the double path is not it widened.
    single = gradsolve.reconstruct(gx, gy)
    if width * height > 2 and kind != "smooth":
        assert np.abs(single - want).max() > 1e-9 * scale


def test_float64_takes_any_real_dtype_and_layout_without_rounding_to_float32():
    rng = np.random.default_rng(21)
    gx = rng.normal(0.0, 1.0, (17, 23)) + 1e-9
    gy = rng.normal(0.0, 1.0, (17, 23))
    want = gradsolve.reconstruct(gx, gy, dtype=np.float64)
    wide = np.zeros((34, 46))
    wide[::2, ::2] = gx
    for name, x, y in [("big-endian", gx.astype(">f8"), gy), ("Fortran", np.asfortranarray(gx), gy),
                       ("strided", wide[::2, ::2], gy.tolist()), ("dtype as text", gx, gy)]:
        got = gradsolve.reconstruct(x, y, dtype="float64" if name == "dtype as text" else np.float64)
        np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64), err_msg=name)
    rounded = gradsolve.reconstruct(gx.astype(np.float32), gy.astype(np.float32), dtype=np.float64)
    assert not np.array_equal(rounded, want)
    before = gx.copy()
    gradsolve.reconstruct(gx, gy, dtype=np.float64)
    np.testing.assert_array_equal(gx, before)
    # The default and an explicit float32 are the command's floats.
    np.testing.assert_array_equal(bits(gradsolve.reconstruct(gx, gy, dtype=np.float32)),
                                  bits(gradsolve.reconstruct(gx, gy)))


def test_conversions_print_no_warning():
    # float64 and longdouble beyond float32 are refused; every other conversion is quiet too.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        gradsolve.reconstruct(np.ones((3, 4), np.longdouble), np.ones((3, 4), ">f8"))
        gradsolve.reconstruct(np.ones((3, 4), np.int64) * 2**62, np.zeros((3, 4), np.uint64))
        with pytest.raises(ValueError, match="too large for single precision"):
            gradsolve.reconstruct(np.full((3, 4), 1e300, np.longdouble), np.zeros((3, 4)))
        with pytest.raises(ValueError, match="too large for single precision"):
            gradsolve.gradients(np.full((2, 2, 3), -1e39))


def test_a_float32_c_ordered_input_is_not_copied():
    # numpy reports its arrays' memory to tracemalloc: a call on float32 C-ordered planes
    # allocates the result alone, one on float64 planes a float32 copy of each as well.
    gx, gy = field("random", 256, 256, seed=9)
    plane = gx.nbytes
    peaks = {}
    for name, x, y in [("float32", gx, gy), ("float64", gx.astype(np.float64), gy.astype(np.float64))]:
        tracemalloc.start()
        try:
            gradsolve.reconstruct(x, y)
            peaks[name] = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert plane <= peaks["float32"] < 1.5 * plane, peaks
    assert peaks["float64"] >= 3 * plane, peaks


def test_inputs_are_not_written():
    gx, gy = field("random", 8, 6, seed=5)
    before = gx.copy(), gy.copy()
    gradsolve.reconstruct(gx, gy)
    np.testing.assert_array_equal(bits(gx), bits(before[0]))
    np.testing.assert_array_equal(bits(gy), bits(before[1]))


def test_gradients_follow_the_command_s_conventions():
    image = np.array([[0, 2, 4], [1, 1, 7]], dtype=np.uint8)
    gx, gy = gradsolve.gradients(image)
    assert gx.dtype == gy.dtype == np.float32
    np.testing.assert_array_equal(gx, [[2, 2, 0], [0, 6, 0]])
    np.testing.assert_array_equal(gy, [[1, -1, 3], [0, 0, 0]])
    # The difference rounded to the nearest float32: 2^24 + 3 lies between 2^24 + 2 and
    # 2^24 + 4 and goes to the even one; truncation would give 2^24 + 2.
    gx, _ = gradsolve.gradients([[1.0, 16777220.0, 16777221.0]])
    np.testing.assert_array_equal(gx, [[16777220.0, 0.0, 0.0]])
    assert gradsolve.integrability_residual([[5.0]], [[1.0]], [[2.0]]) == 0.0


def huge_zeros(width, height):
    """A read-only float32 view of that many zeros that takes no memory: each row repeats one."""
    return np.broadcast_to(np.float32(0.0), (height, width))


def nan_at(shape, index):
    plane = np.zeros(shape)
    plane[index] = NAN
    return plane


NAN = float("nan")
ERRORS = [
    # call, exception, message
    (lambda: gradsolve.reconstruct(np.zeros(3), np.zeros(3)), ValueError,
     "gx must be a 2-D array (rows, columns) or a 3-D one (rows, columns, channels), not 1-D"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 2, 2, 2)), np.zeros((2, 2))), ValueError,
     "gx must be a 2-D array (rows, columns) or a 3-D one (rows, columns, channels), not 4-D"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 2)), np.zeros((1, 2, 2))), ValueError,
     "gy has shape (1, 2, 2), but gx has shape (2, 2)"),
    # numpy's order, rows then columns: shapes (5, 4) and (4, 5).
    (lambda: gradsolve.reconstruct(np.zeros((5, 4)), np.zeros((4, 5))), ValueError,
     "gy has shape (4, 5), but gx has shape (5, 4)"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 3, 3)), np.zeros((2, 3, 4))), ValueError,
     "gy has shape (2, 3, 4), but gx has shape (2, 3, 3)"),
    (lambda: gradsolve.reconstruct(np.zeros((0, 3)), np.zeros((0, 3))), ValueError,
     "gx has shape (0, 3): rows and columns must be from 1 to 2147483647"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 3, 0)), np.zeros((2, 3, 0))), ValueError,
     "gx has shape (2, 3, 0): a 3-D array needs at least one channel"),
    (lambda: gradsolve.reconstruct(huge_zeros(2**31, 1), huge_zeros(2**31, 1)), ValueError,
     "gx has shape (1, 2147483648): rows and columns must be from 1 to 2147483647"),
    (lambda: gradsolve.reconstruct([[1.0, NAN]], [[0.0, 0.0]]), ValueError,
     "gx has a value that is not finite at row 0, column 1"),
    (lambda: gradsolve.reconstruct(np.zeros((3, 2)), [[0, 0], [float("-inf"), 0], [0, 0]]),
     ValueError, "gy has a value that is not finite at row 1, column 0"),
    # A float64 beyond float32 is named for what it is, with no numpy warning first (test_errors
    # turns warnings into errors).
    (lambda: gradsolve.reconstruct([[1e39, 0.0]], [[0.0, 0.0]]), ValueError,
     "gx has a value too large for single precision at row 0, column 0: 1e+39 "
     "(reconstruct(..., dtype=numpy.float64) takes it)"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 3)), [[0, 0, 0], [0, 0, -4e38]]), ValueError,
     "gy has a value too large for single precision at row 1, column 2: -4e+38 "
     "(reconstruct(..., dtype=numpy.float64) takes it)"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 3), ">f8") + 1e39, np.zeros((2, 3))), ValueError,
     "gx has a value too large for single precision at row 0, column 0: 1e+39 "
     "(reconstruct(..., dtype=numpy.float64) takes it)"),
    (lambda: gradsolve.gradients([[0.0, 5e38]]), ValueError,
     "image has a value too large for single precision at row 0, column 1: 5e+38"),
    (lambda: gradsolve.integrability_residual([[0.0, 0.0]], [[0.0, 0.0]], [[3.5e38, 0.0]]),
     ValueError, "gy has a value too large for single precision at row 0, column 0: 3.5e+38"),
    (lambda: gradsolve.reconstruct(nan_at((2, 3, 3), (1, 0, 2)), np.zeros((2, 3, 3))), ValueError,
     "gx has a value that is not finite at row 1, column 0, channel 2"),
    (lambda: gradsolve.reconstruct([[1.0, NAN]], [[0.0, 0.0]], dtype=np.float64), ValueError,
     "gx has a value that is not finite at row 0, column 1"),
    (lambda: gradsolve.reconstruct(np.full((1, 2), np.longdouble("1e400")), np.zeros((1, 2)),
                                   dtype=np.float64), ValueError,
     "gx has a value too large for double precision at row 0, column 0: 1e+400"),
    (lambda: gradsolve.reconstruct([[2.0**700, 0.0]], [[0.0, 0.0]], dtype=np.float64), ValueError,
     "The gradients are too large for double precision: a value of 2^700 (5.3e210) or more "
     "could overflow the solve"),
    (lambda: gradsolve.reconstruct(np.zeros((1, 2)), np.zeros((1, 2)), dtype=np.int32), TypeError,
     "dtype must be numpy.float32 or numpy.float64, not int32"),
    (lambda: gradsolve.reconstruct(np.zeros((1, 2)), np.zeros((1, 2)), dtype="colour"), TypeError,
     "dtype must be numpy.float32 or numpy.float64, not 'colour'"),
    (lambda: gradsolve.reconstruct(np.full((3, 4), 3e38), np.full((3, 4), 3e38)), ValueError,
     "The gradients are too large: the reconstruction overflows single precision"),
    (lambda: gradsolve.gradients([[3.4e38, -3.4e38]]), ValueError,
     "The gradients of image overflow single precision: two neighbouring values differ by more "
     "than 3.4e38"),
    (lambda: gradsolve.gradients(np.array([[[0, -3.4e38], [0, 3.4e38]]])),
     ValueError, "The gradients of image overflow single precision: two neighbouring values "
     "differ by more than 3.4e38 in channel 1"),
    (lambda: gradsolve.reconstruct([[3.4e38] * 4 + [0.0]], np.zeros((1, 5))), ValueError,
     "The gradients are too large: the reconstruction overflows single precision"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 2)), np.zeros((2, 2)), threads=-1), ValueError,
     "Invalid thread count '-1': give a whole number from 0 to 1024"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 2)), np.zeros((2, 2)), threads=1025), ValueError,
     "Invalid thread count '1025': give a whole number from 0 to 1024"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 2)), np.zeros((2, 2)), threads=2**70),
     ValueError, f"Invalid thread count '{2**70}': give a whole number from 0 to 1024"),
    # A wrong type is a TypeError naming the type; a whole number out of range a ValueError.
    (lambda: gradsolve.reconstruct(np.zeros((2, 2)), np.zeros((2, 2)), threads=2.5), TypeError,
     "threads must be an int, not float"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 2)), np.zeros((2, 2)), threads="4"), TypeError,
     "threads must be an int, not str"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 2)), np.zeros((2, 2)), threads=True), TypeError,
     "threads must be an int, not bool"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 2)), np.zeros((2, 2)), threads=np.int64(-3)),
     ValueError, "Invalid thread count '-3': give a whole number from 0 to 1024"),
    (lambda: gradsolve.reconstruct([["a", "b"]], np.zeros((1, 2))), TypeError,
     "gx is not an array of real numbers: its dtype is <U1"),
    (lambda: gradsolve.reconstruct(np.zeros((1, 2)), np.zeros((1, 2), complex)), TypeError,
     "gy is not an array of real numbers: its dtype is complex128"),
    (lambda: gradsolve.reconstruct(np.zeros((1, 2), bool), np.zeros((1, 2))), TypeError,
     "gx is not an array of real numbers: its dtype is bool"),
    (lambda: gradsolve.reconstruct(None, np.zeros((1, 2))), TypeError,
     "gx must be an array of real numbers, not NoneType"),
    (lambda: gradsolve.gradients({"a": 1}), TypeError,
     "image must be an array of real numbers, not dict"),
    (lambda: gradsolve.reconstruct(np.array([[None, 1]]), np.zeros((1, 2))), TypeError,
     "gx is not an array of real numbers: its dtype is object"),
    (lambda: gradsolve.round_trip(None), TypeError,
     "image must be an array of uint8 or uint16 samples, not NoneType"),
    (lambda: gradsolve.reconstruct([[1.0, 2.0], [3.0]], np.zeros((2, 2))), TypeError,
     "gx is not an array of numbers"),
    (lambda: gradsolve.gradients(np.zeros((2, 2, 2, 1))), ValueError,
     "image must be a 2-D array (rows, columns) or a 3-D one (rows, columns, channels), not 4-D"),
    (lambda: gradsolve.gradients([[0.0, float("inf")]]), ValueError,
     "image has a value that is not finite at row 0, column 1"),
    (lambda: gradsolve.integrability_residual(np.zeros((2, 3)), np.zeros((2, 3)), np.zeros((3, 2))),
     ValueError, "gy has shape (3, 2), but f has shape (2, 3)"),
    (lambda: gradsolve.integrability_residual(np.zeros((2, 3)), np.full((2, 3), NAN), np.zeros((2, 3))),
     ValueError, "gx has a value that is not finite at row 0, column 0"),
    (lambda: gradsolve.integrability_residual(np.zeros((2, 3)), np.zeros((2, 3)), "gy"), TypeError,
     "gy is not an array of real numbers: its dtype is <U2"),
    # The round trip takes samples as a PGM holds them, one byte or two, and nothing it would
    # have to guess a conversion for.
    (lambda: gradsolve.round_trip([[1, 2], [3, 4]]), TypeError,
     "image must be an array of uint8 or uint16 samples: its dtype is int64"),
    (lambda: gradsolve.round_trip(np.zeros((2, 2), np.float32)), TypeError,
     "image must be an array of uint8 or uint16 samples: its dtype is float32"),
    (lambda: gradsolve.round_trip(np.zeros((2, 2), np.uint32)), TypeError,
     "image must be an array of uint8 or uint16 samples: its dtype is uint32"),
    (lambda: gradsolve.round_trip(np.zeros((2, 2), np.int8)), TypeError,
     "image must be an array of uint8 or uint16 samples: its dtype is int8"),
    (lambda: gradsolve.round_trip(np.zeros((2, 2), bool)), TypeError,
     "image must be an array of uint8 or uint16 samples: its dtype is bool"),
    (lambda: gradsolve.round_trip([[1, 2], [3]]), TypeError, "image is not an array of numbers"),
    (lambda: gradsolve.round_trip(np.zeros(4, np.uint8)), ValueError,
     "image must be a 2-D array (rows, columns) or a 3-D one (rows, columns, channels), not 1-D"),
    (lambda: gradsolve.round_trip(np.zeros((2, 0), np.uint16)), ValueError,
     "image has shape (2, 0): rows and columns must be from 1 to 2147483647"),
    (lambda: gradsolve.round_trip(np.zeros((2, 2), np.uint8), threads=1025), ValueError,
     "Invalid thread count '1025': give a whole number from 0 to 1024"),
    (lambda: gradsolve.round_trip(np.zeros((2, 2), np.uint8), threads=None), TypeError,
     "threads must be an int, not NoneType"),
]


@pytest.mark.parametrize("index", range(len(ERRORS)))
def test_errors(index):
    call, exception, message = ERRORS[index]
    # Any warning (numpy's overflow in a conversion, say) would be raised in place of the refusal.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(exception) as raised:
            call()
    assert str(raised.value) == message


def refused_for_memory(call, name, shape, at_least):
    """The call's MemoryError, raised before it allocates anything (numpy reports its arrays'
    memory to tracemalloc), naming the shape, the bytes needed (at least at_least) and the
    bytes available, fewer."""
    tracemalloc.start()
    try:
        with pytest.raises(MemoryError) as raised:
            call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    found = re.fullmatch(rf"{name} is too large: an array of shape {re.escape(str(shape))} needs "
                         r"(\d+) bytes, and the process may use (\d+)", str(raised.value))
    assert found, str(raised.value)
    needed, available = map(int, found.groups())
    assert needed >= at_least and needed > available, (needed, available)
    assert peak < 1 << 20, f"{peak} bytes allocated before the refusal"


def test_memory_errors(tmp_path):
    # A field whose float32 planes fit in the machine's memory but whose solve cannot: both
    # gradient planes map one sparse file (no memory), the result would take half the memory,
    # the solve twice that and more.
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    side = int((memory / 2 / 4) ** 0.5)
    sparse = tmp_path / "zeros.f32"
    with open(sparse, "wb") as f:
        f.truncate(side * side * 4)
    zeros = np.memmap(sparse, dtype=np.float32, mode="r", shape=(side, side))
    refused_for_memory(lambda: gradsolve.reconstruct(zeros, zeros), "gx", (side, side),
                       12 * side * side)
    # In double precision: two float64 copies, the result and the work.
    refused_for_memory(lambda: gradsolve.reconstruct(zeros, zeros, dtype=np.float64), "gx",
                       (side, side), 32 * side * side)
    # Three channels: the result, the channels' copies, the work.
    refused_for_memory(lambda: gradsolve.reconstruct(zeros[..., None], zeros[..., None]),
                       "gx", (side, side, 1), 12 * side * side)

    # The round trip's work plane takes 8 bytes a pixel: more than the machine has, with its
    # outputs (10 bytes a pixel in four arrays).
    side = int((memory / 6) ** 0.5)
    with open(sparse, "wb") as f:
        f.truncate(side * side)
    samples = np.memmap(sparse, dtype=np.uint8, mode="r", shape=(side, side))
    refused_for_memory(lambda: gradsolve.round_trip(samples), "image", (side, side),
                       18 * side * side)
    del samples

    # Converting to float32 C order needs a copy of twice the memory.
    big = 2 * side
    refused_for_memory(lambda: gradsolve.reconstruct(huge_zeros(big, big), huge_zeros(big, big)),
                       "gx", (big, big), 20 * big * big)


def test_zero_stride_views_are_weighed_before_any_copy():
    # Views that repeat one value take no memory, but their copies, the outputs and the work
    # would: 4 bytes a pixel for the float32 copy and 8 for the two fields.
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    side = max(46341, int((memory / 8) ** 0.5))
    refused_for_memory(lambda: gradsolve.gradients(huge_zeros(side, side)), "image",
                       (side, side), 12 * side * side)
    colour = np.broadcast_to(np.float32(0.0), (side, side, 3))
    refused_for_memory(lambda: gradsolve.gradients(colour), "image", (side, side, 3),
                       28 * side * side)
    samples = np.broadcast_to(np.uint8(7), (131072, 131072))
    refused_for_memory(lambda: gradsolve.round_trip(samples), "image", (131072, 131072),
                       19 * 131072 ** 2)
    refused_for_memory(lambda: gradsolve.integrability_residual(
        huge_zeros(side * 2, side), huge_zeros(side * 2, side), huge_zeros(side * 2, side)),
        "f", (side, side * 2), 24 * side * side)


@pytest.mark.parametrize("call", ["reconstruct", "round_trip"])
def test_another_thread_runs_during_a_solve(call):
    # With a switch interval beyond the test's length the interpreter never takes the GIL from
    # a running thread, so the other thread can run during the call only if the call releases
    # the GIL. It must run to its end within the solve, of a few hundred milliseconds.
    if call == "reconstruct":
        gx, gy = field("random", 2048, 2048, seed=1)
        solve = lambda: gradsolve.reconstruct(gx, gy, threads=1)
    else:
        image = random_image(np.uint16, 2048, 2048, seed=1)
        solve = lambda: gradsolve.round_trip(image, threads=1)
    go = threading.Event()
    ran = threading.Event()

    def other():
        go.wait()
        ran.set()

    thread = threading.Thread(target=other)
    thread.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        go.set()
        solve()
        ran_during_solve = ran.is_set()
    finally:
        sys.setswitchinterval(interval)
        go.set()
        thread.join()
    assert ran_during_solve


def readme_example(language):
    """The README's first example in a language, and the output shown under it."""
    source = Path(os.environ.get("GRADSOLVE_SOURCE_DIR", Path(__file__).parents[2]))
    readme = (source / "README.md").read_text()
    found = re.search(r"```" + language + r"\n(.*?)```.*?```text\n(.*?)```", readme, re.S)
    assert found, f"the README has no {language} example followed by its output"
    return found.group(1), found.group(2)


def test_the_readme_s_python_example_prints_what_the_readme_shows(tmp_path):
    code, shown = readme_example("python")
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == shown


def test_the_type_stub_declares_what_the_module_defines():
    stub = Path(gradsolve.__file__).with_name("__init__.pyi")
    tree = ast.parse(stub.read_text())
    declared = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            a = node.args
            defaults = [None] * (len(a.args) - len(a.defaults)) + a.defaults
            params = [(p.arg, ast.unparse(p.annotation), d and ast.unparse(d))
                      for p, d in zip(a.args, defaults)]
            keywords = [(p.arg, ast.unparse(p.annotation), d and ast.unparse(d))
                        for p, d in zip(a.kwonlyargs, a.kw_defaults)]
            declared[node.name] = (params, keywords, ast.unparse(node.returns))
        elif isinstance(node, ast.AnnAssign):
            declared[node.target.id] = None
        elif isinstance(node, ast.ClassDef):  # a named tuple: its fields in order
            fields = [n.target.id for n in node.body if isinstance(n, ast.AnnAssign)]
            assert tuple(fields) == getattr(gradsolve, node.name)._fields, node.name
            declared[node.name] = None
    public = {name for name in dir(gradsolve) if not name.startswith("_")} | {"__version__"}
    assert set(declared) == public
    assert set(gradsolve.__all__) == public
    assert re.fullmatch(r"\d+\.\d+\.\d+", gradsolve.__version__)
    for name, want in declared.items():
        if want is None:
            continue
        function = getattr(gradsolve, name)
        if inspect.isfunction(function):  # the package's own Python front
            parameters = inspect.signature(function).parameters.values()
            positional = [p.name for p in parameters if p.kind == p.POSITIONAL_OR_KEYWORD]
            keywords = [p.name for p in parameters if p.kind == p.KEYWORD_ONLY]
            assert (positional, keywords) == ([p[0] for p in want[0]], [k[0] for k in want[1]]), name
            assert len(inspect.cleandoc(function.__doc__).splitlines()) > 3, name
            continue
        # pybind11 writes the signature as the docstring's first line:
        # "name(a: T, *, b: T = 1) -> R", which help() shows; the stub must say the same.
        first = function.__doc__.splitlines()[0]
        parsed = ast.parse("def " + first.replace(" -> ", " -> ", 1) + ": ...").body[0]
        a = parsed.args
        defaults = [None] * (len(a.args) - len(a.defaults)) + a.defaults
        got = ([(p.arg, ast.unparse(p.annotation), d and ast.unparse(d))
                for p, d in zip(a.args, defaults)],
               [(p.arg, ast.unparse(p.annotation), d and ast.unparse(d))
                for p, d in zip(a.kwonlyargs, a.kw_defaults)],
               ast.unparse(parsed.returns))
        if name == "round_trip":  # the stub names the class, pybind11 its module too
            got = (got[0], got[1], got[2].replace("gradsolve.", ""))
        assert got == want, first
        assert len(inspect.cleandoc(function.__doc__).splitlines()) > 3, f"{name} has no docstring"
