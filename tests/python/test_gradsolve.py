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


def quietly(call, *args):
    """The call without numpy's warning that a float64 overflows float32 on conversion."""
    with np.errstate(over="ignore"):
        return call(*args)


NAN = float("nan")
ERRORS = [
    # call, exception, message
    (lambda: gradsolve.reconstruct(np.zeros(3), np.zeros(3)), ValueError,
     "gx must be a 2-D array (height x width), not 1-D"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 2)), np.zeros((1, 2, 2))), ValueError,
     "gy must be a 2-D array (height x width), not 3-D"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 3)), np.zeros((3, 2))), ValueError,
     "gy is 2 x 3 pixels, but gx is 3 x 2"),
    (lambda: gradsolve.reconstruct(np.zeros((0, 3)), np.zeros((0, 3))), ValueError,
     "gx is 3 x 0 pixels (width x height): width and height must be from 1 to 2147483647"),
    (lambda: gradsolve.reconstruct(huge_zeros(2**31, 1), huge_zeros(2**31, 1)), ValueError,
     "gx is 2147483648 x 1 pixels (width x height): width and height must be from 1 to "
     "2147483647"),
    (lambda: gradsolve.reconstruct([[1.0, NAN]], [[0.0, 0.0]]), ValueError,
     "gx has a value that is not finite at row 0, column 1"),
    (lambda: gradsolve.reconstruct(np.zeros((3, 2)), [[0, 0], [float("-inf"), 0], [0, 0]]),
     ValueError, "gy has a value that is not finite at row 1, column 0"),
    (lambda: quietly(gradsolve.reconstruct, [[1e39, 0.0]], [[0.0, 0.0]]), ValueError,
     "gx has a value that is not finite at row 0, column 0"),
    (lambda: gradsolve.reconstruct([[3.4e38] * 4 + [0.0]], np.zeros((1, 5))), ValueError,
     "The gradients are too large: the reconstruction overflows single precision"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 2)), np.zeros((2, 2)), threads=-1), ValueError,
     "Invalid thread count '-1': give a whole number from 0 to 1024"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 2)), np.zeros((2, 2)), threads=1025), ValueError,
     "Invalid thread count '1025': give a whole number from 0 to 1024"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 2)), np.zeros((2, 2)), threads=2**70),
     ValueError, f"Invalid thread count '{2**70}': give a whole number from 0 to 1024"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 2)), np.zeros((2, 2)), threads=2.5), ValueError,
     "Invalid thread count '2.5': give a whole number from 0 to 1024"),
    (lambda: gradsolve.reconstruct(np.zeros((2, 2)), np.zeros((2, 2)), threads="2"), ValueError,
     "Invalid thread count '2': give a whole number from 0 to 1024"),
    (lambda: gradsolve.reconstruct([["a", "b"]], np.zeros((1, 2))), TypeError,
     "gx is not an array of real numbers: its dtype is <U1"),
    (lambda: gradsolve.reconstruct(np.zeros((1, 2)), np.zeros((1, 2), complex)), TypeError,
     "gy is not an array of real numbers: its dtype is complex128"),
    (lambda: gradsolve.reconstruct(np.zeros((1, 2), bool), np.zeros((1, 2))), TypeError,
     "gx is not an array of real numbers: its dtype is bool"),
    (lambda: gradsolve.reconstruct(None, np.zeros((1, 2))), TypeError,
     "gx is not an array of real numbers: its dtype is object"),
    (lambda: gradsolve.reconstruct([[1.0, 2.0], [3.0]], np.zeros((2, 2))), TypeError,
     "gx is not an array of numbers"),
    (lambda: gradsolve.gradients(np.zeros((2, 2, 2))), ValueError,
     "image must be a 2-D array (height x width), not 3-D"),
    (lambda: gradsolve.gradients([[0.0, float("inf")]]), ValueError,
     "image has a value that is not finite at row 0, column 1"),
    (lambda: gradsolve.integrability_residual(np.zeros((2, 3)), np.zeros((2, 3)), np.zeros((3, 2))),
     ValueError, "gy is 2 x 3 pixels, but f is 3 x 2"),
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
     "image must be a 2-D array (height x width), not 1-D"),
    (lambda: gradsolve.round_trip(np.zeros((2, 0), np.uint16)), ValueError,
     "image is 0 x 2 pixels (width x height): width and height must be from 1 to 2147483647"),
    (lambda: gradsolve.round_trip(np.zeros((2, 2), np.uint8), threads=1025), ValueError,
     "Invalid thread count '1025': give a whole number from 0 to 1024"),
    (lambda: gradsolve.round_trip(np.zeros((2, 2), np.uint8), threads=None), ValueError,
     "Invalid thread count 'None': give a whole number from 0 to 1024"),
]


@pytest.mark.parametrize("index", range(len(ERRORS)))
def test_errors(index):
    call, exception, message = ERRORS[index]
    with pytest.raises(exception) as raised:
        call()
    assert str(raised.value) == message


def test_memory_errors(tmp_path):
    # A field whose float32 planes fit in the machine's memory but whose solve cannot: both
    # gradient planes map one sparse file (no memory), the result takes half the memory
    # (allocated, never touched), the solve twice that and more.
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    side = int((memory / 2 / 4) ** 0.5)
    sparse = tmp_path / "zeros.f32"
    with open(sparse, "wb") as f:
        f.truncate(side * side * 4)
    zeros = np.memmap(sparse, dtype=np.float32, mode="r", shape=(side, side))
    with pytest.raises(MemoryError) as raised:
        gradsolve.reconstruct(zeros, zeros)
    assert str(raised.value) == f"gx is too large: {side} x {side} pixels"

    # The round trip's work plane takes 8 bytes a pixel: more than the machine has, while its
    # outputs (10 bytes a pixel in four arrays) are allocated and never touched.
    side = int((memory / 6) ** 0.5)
    with open(sparse, "wb") as f:
        f.truncate(side * side)
    samples = np.memmap(sparse, dtype=np.uint8, mode="r", shape=(side, side))
    with pytest.raises(MemoryError) as raised:
        gradsolve.round_trip(samples)
    assert str(raised.value) == f"image is too large: {side} x {side} pixels"
    del samples

    # Converting to float32 C order needs a copy of twice the memory.
    big = 2 * side
    with pytest.raises(MemoryError) as raised:
        gradsolve.reconstruct(huge_zeros(big, big), huge_zeros(big, big))
    assert str(raised.value) == f"Not enough memory for a {big} x {big} image"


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
            declared[node.name] = ([p.arg for p in a.args], [p.arg for p in a.kwonlyargs])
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
    for name, params in declared.items():
        if params is None:
            continue
        function = getattr(gradsolve, name)
        if inspect.isfunction(function):  # the package's own Python front
            parameters = inspect.signature(function).parameters.values()
            positional = [p.name for p in parameters if p.kind == p.POSITIONAL_OR_KEYWORD]
            keywords = [p.name for p in parameters if p.kind == p.KEYWORD_ONLY]
            assert (positional, keywords) == params, name
            assert len(inspect.cleandoc(function.__doc__).splitlines()) > 3, name
            continue
        # pybind11 writes the signature as the docstring's first line: "name(a: T, *, b: T = 1)".
        signature = function.__doc__.splitlines()[0]
        inside = signature[signature.index("(") + 1:signature.index(")")]
        names = [p.split(":")[0] for p in inside.split(", ")]
        positional = names[:names.index("*")] if "*" in names else names
        keywords = names[names.index("*") + 1:] if "*" in names else []
        assert (positional, keywords) == params, signature
        assert len(inspect.cleandoc(function.__doc__).splitlines()) > 3, f"{name} has no docstring"
