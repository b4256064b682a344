#!/usr/bin/python3
"""The gradsolve module against the numpy + scipy.fft script of the same work, and against the C
calls it wraps.

For each size:
  - reconstruct: on one field (random gradients, so no image's: the least-squares case),
    gradsolve.reconstruct(gx, gy, threads=1) and threads=0 (every CPU the process may use)
    against the scipy.fft solve of bench/peer_roundtrip.py (divergence, dctn type 2, division by
    the eigenvalues, dctn type 3), workers=1 and workers=-1;
  - round trip: on one 8-bit image (random samples), gradsolve.round_trip(image) against the
    script's round trip in memory (gradients, the solve, the shift, the error, the mean square
    error), the same way;
  - at the first size, gs_reconstruct and gs_round_trip_8 called through ctypes into
    preallocated arrays: the module's overhead is its time over that call's (the target for
    reconstruct is at most 1.1).
Every contender runs once per round, in turn, and the best of the rounds is kept, so that load
on a shared machine falls on all alike.

    python_module.py [ROUNDS] [WIDTHxHEIGHT...]

The module comes from PYTHONPATH (scripts/bench-python sets it to a release build); ROUNDS is
10 unless given; sizes default to 512x512 1021x1031 2048x2048 4096x4096 4093x4091.
"""
import ctypes
import os
import sys
import time
from pathlib import Path

import numpy as np
import scipy
import scipy.fft

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peer_roundtrip  # noqa: E402  (beside this file)

import gradsolve  # noqa: E402


def scipy_solve(gx, gy, workers):
    """The script's solve of a field with values outside it, which it sets to 0 first."""
    gx = gx.copy()
    gy = gy.copy()
    gx[:, -1] = 0.0
    gy[-1, :] = 0.0
    return peer_roundtrip.solve(gx, gy, workers)


def scipy_solve_f64(gx, gy, workers):
    """The float64 solve reconstruct(..., dtype=numpy.float64) computes: pi itself in the
    eigenvalues, the result left in double precision."""
    height, width = gx.shape
    gx = gx.copy()
    gy = gy.copy()
    gx[:, -1] = 0.0
    gy[-1, :] = 0.0
    div = gx.copy()
    div[:, 1:] -= gx[:, :-1]
    div += gy
    div[1:, :] -= gy[:-1, :]
    coef = scipy.fft.dctn(div, type=2, workers=workers, overwrite_x=True)
    eigen = (2.0 * np.cos(np.arange(height) * np.pi / height)[:, None]
             + 2.0 * np.cos(np.arange(width) * np.pi / width)[None, :]) - 4.0
    eigen[0, 0] = 1.0
    coef /= eigen
    coef[0, 0] = 0.0
    return scipy.fft.idctn(coef, type=2, workers=workers, overwrite_x=True)


def loaded_library():
    """The libgradsolve the module loaded, for the direct C calls."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            if "libgradsolve.so" in line:
                return line.split()[-1]
    sys.exit("the module loaded no libgradsolve.so")


def c_calls(path):
    lib = ctypes.CDLL(path)
    p, i = ctypes.c_void_p, ctypes.c_int
    reconstruct = lib.gs_reconstruct
    reconstruct.restype = i
    reconstruct.argtypes = [p, p, i, i, i, p]
    trip = lib.gs_round_trip_8
    trip.restype = i
    trip.argtypes = [p, i, i, i, p, p, p, p, p]

    def checked(name, status):
        if status != 0:
            sys.exit(f"{name}: status {status}")

    def solve(gx, gy, out, threads):
        height, width = gx.shape
        checked("gs_reconstruct", reconstruct(gx.ctypes.data, gy.ctypes.data, width, height,
                                              threads, out.ctypes.data))

    def round_trip(image, outputs, threads):
        height, width = image.shape
        rec, err, mse, rf, df = outputs
        checked("gs_round_trip_8", trip(image.ctypes.data, width, height, threads, rec.ctypes.data,
                                        err.ctypes.data, mse.ctypes.data, rf.ctypes.data,
                                        df.ctypes.data))
    return solve, round_trip


def seconds(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def best_of(rounds, contenders):
    best = {name: float("inf") for name in contenders}
    for _ in range(rounds):
        for name, run in contenders.items():
            best[name] = min(best[name], seconds(run))
    return best


def row(what, size, best):
    ms = {name: 1e3 * t for name, t in best.items()}
    print(f"{what:>10} {size:>11} | {ms['module 1']:7.1f}ms {ms['scipy 1']:7.1f}ms "
          f"{best['module 1'] / best['scipy 1']:6.2f} | {ms['module all']:8.1f}ms "
          f"{ms['scipy all']:7.1f}ms {best['module all'] / best['scipy all']:6.2f}", end="")


def overhead(what, best):
    ms = {name: 1e3 * t for name, t in best.items()}
    print(f"{'':>22}   {what}: the C call {ms['C 1']:.2f} ms on 1 thread, {ms['C all']:.2f} ms "
          f"on all; module / C call: {best['module 1'] / best['C 1']:.3f} and "
          f"{best['module all'] / best['C all']:.3f}")


def main():
    args = sys.argv[1:]
    rounds = int(args.pop(0)) if args and args[0].isdigit() else 10
    sizes = args or ["512x512", "1021x1031", "2048x2048", "4096x4096", "4093x4091"]
    cpus = len(os.sched_getaffinity(0))
    c_solve, c_round_trip = c_calls(loaded_library())
    print(f"gradsolve {gradsolve.__version__}, numpy {np.__version__}, scipy {scipy.__version__}, "
          f"{cpus} CPUs usable, best of {rounds} rounds")
    print(f"{'':>10} {'size':>11} | {'module 1':>9} {'scipy 1':>9} {'ratio':>6} | "
          f"{'module all':>10} {'scipy all':>9} {'ratio':>6} | check")
    for index, size in enumerate(sizes):
        width, height = map(int, size.split("x"))
        rng = np.random.default_rng(width * 7 + height)
        gx = rng.normal(0.0, 10.0, (height, width)).astype(np.float32)
        gy = rng.normal(0.0, 10.0, (height, width)).astype(np.float32)
        contenders = {
            "module 1": lambda: gradsolve.reconstruct(gx, gy, threads=1),
            "scipy 1": lambda: scipy_solve(gx, gy, 1),
            "module all": lambda: gradsolve.reconstruct(gx, gy, threads=0),
            "scipy all": lambda: scipy_solve(gx, gy, -1),
        }
        if index == 0:
            out = np.empty_like(gx)
            contenders["C 1"] = lambda: c_solve(gx, gy, out, 1)
            contenders["C all"] = lambda: c_solve(gx, gy, out, 0)
        best = best_of(rounds, contenders)
        diff = np.max(np.abs(gradsolve.reconstruct(gx, gy).astype(np.float64) -
                             scipy_solve(gx, gy, 1)))
        row("reconstruct", size, best)
        print(f" | max |diff| {diff:.2g}")
        if index == 0:
            overhead("reconstruct", best)

        gx64 = gx.astype(np.float64) * (1.0 + 1e-9)
        gy64 = gy.astype(np.float64)
        contenders = {
            "module 1": lambda: gradsolve.reconstruct(gx64, gy64, threads=1, dtype=np.float64),
            "scipy 1": lambda: scipy_solve_f64(gx64, gy64, 1),
            "module all": lambda: gradsolve.reconstruct(gx64, gy64, threads=0, dtype=np.float64),
            "scipy all": lambda: scipy_solve_f64(gx64, gy64, -1),
        }
        best = best_of(rounds, contenders)
        want = scipy_solve_f64(gx64, gy64, 1)
        diff = np.max(np.abs(gradsolve.reconstruct(gx64, gy64, dtype=np.float64) - want))
        row("float64", size, best)
        print(f" | max relative diff {diff / np.max(np.abs(want)):.2g}")

        image = rng.integers(0, 256, (height, width), dtype=np.uint8)
        contenders = {
            "module 1": lambda: gradsolve.round_trip(image, threads=1),
            "scipy 1": lambda: peer_roundtrip.round_trip_of(image, 1),
            "module all": lambda: gradsolve.round_trip(image, threads=0),
            "scipy all": lambda: peer_roundtrip.round_trip_of(image, -1),
        }
        if index == 0:
            outputs = (np.empty_like(image), np.empty_like(image), np.empty(1, np.float32),
                       np.empty(image.shape, np.float32), np.empty(image.shape, np.float32))
            contenders["C 1"] = lambda: c_round_trip(image, outputs, 1)
            contenders["C all"] = lambda: c_round_trip(image, outputs, 0)
        best = best_of(rounds, contenders)
        ours = gradsolve.round_trip(image)
        theirs = peer_roundtrip.round_trip_of(image, 1)
        same = np.count_nonzero(ours.reconstructed == theirs[0]) / image.size
        row("round trip", size, best)
        print(f" | same samples {100 * same:.2f} %")
        if index == 0:
            overhead("round trip", best)


if __name__ == "__main__":
    main()
