#!/usr/bin/python3
"""gradsolve.reconstruct against the numpy + scipy.fft solve of the same fields, and against the
C call it wraps.

For each size, on one field (random gradients, so no image's: the least-squares case):
  - gradsolve.reconstruct(gx, gy, threads=1) and threads=0 (every CPU the process may use);
  - the scipy.fft solve as bench/peer_roundtrip.py writes it (divergence, dctn type 2, division
    by the eigenvalues, dctn type 3), workers=1 and workers=-1;
  - at the first size, gs_reconstruct called through ctypes into a preallocated array: the
    module's overhead is reconstruct's time over that call's (the target is at most 1.1).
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

import numpy as np
import scipy.fft

import gradsolve


def scipy_solve(gx, gy, workers):
    height, width = gx.shape
    gx = gx.copy()
    gy = gy.copy()
    gx[:, -1] = 0.0
    gy[-1, :] = 0.0
    div = gx.astype(np.float64)
    div[:, 1:] -= gx[:, :-1]
    div += gy
    div[1:, :] -= gy[:-1, :]
    coef = scipy.fft.dctn(div, type=2, norm=None, workers=workers, overwrite_x=True)
    a = 2.0 * np.cos(np.arange(width) * 3.14159265 / width) - 2.0
    b = 2.0 * np.cos(np.arange(height) * 3.14159265 / height)
    eigen = (b[:, None] + a[None, :]) - 2.0
    eigen[0, 0] = 1.0
    coef /= eigen
    coef[0, 0] = 0.0
    solution = scipy.fft.dctn(coef, type=3, norm=None, workers=workers, overwrite_x=True)
    return (solution / (4.0 * height * width)).astype(np.float32)


def loaded_library():
    """The libgradsolve the module loaded, for the direct C call."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            if "libgradsolve.so" in line:
                return line.split()[-1]
    sys.exit("the module loaded no libgradsolve.so")


def c_call(path):
    lib = ctypes.CDLL(path)
    f = lib.gs_reconstruct
    f.restype = ctypes.c_int
    f.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                  ctypes.c_void_p]

    def call(gx, gy, out, threads):
        height, width = gx.shape
        status = f(gx.ctypes.data, gy.ctypes.data, width, height, threads, out.ctypes.data)
        if status != 0:
            sys.exit(f"gs_reconstruct: status {status}")
    return call


def seconds(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main():
    args = sys.argv[1:]
    rounds = int(args.pop(0)) if args and args[0].isdigit() else 10
    sizes = args or ["512x512", "1021x1031", "2048x2048", "4096x4096", "4093x4091"]
    cpus = len(os.sched_getaffinity(0))
    call = c_call(loaded_library())
    print(f"gradsolve {gradsolve.__version__}, numpy {np.__version__}, scipy {scipy.__version__}, "
          f"{cpus} CPUs usable, best of {rounds} rounds")
    print(f"{'size':>11} | {'module 1':>9} {'scipy 1':>9} {'ratio':>6} | "
          f"{'module all':>10} {'scipy all':>9} {'ratio':>6} | max |diff|")
    for index, size in enumerate(sizes):
        width, height = map(int, size.split("x"))
        rng = np.random.default_rng(width * 7 + height)
        gx = rng.normal(0.0, 10.0, (height, width)).astype(np.float32)
        gy = rng.normal(0.0, 10.0, (height, width)).astype(np.float32)
        out = np.empty_like(gx)
        contenders = {
            "module 1": lambda: gradsolve.reconstruct(gx, gy, threads=1),
            "scipy 1": lambda: scipy_solve(gx, gy, 1),
            "module all": lambda: gradsolve.reconstruct(gx, gy, threads=0),
            "scipy all": lambda: scipy_solve(gx, gy, -1),
        }
        if index == 0:
            contenders["C 1"] = lambda: call(gx, gy, out, 1)
            contenders["C all"] = lambda: call(gx, gy, out, 0)
        best = {name: float("inf") for name in contenders}
        for _ in range(rounds):
            for name, run in contenders.items():
                best[name] = min(best[name], seconds(run))
        diff = np.max(np.abs(gradsolve.reconstruct(gx, gy).astype(np.float64) -
                             scipy_solve(gx, gy, 1)))
        ms = {name: 1e3 * t for name, t in best.items()}
        print(f"{size:>11} | {ms['module 1']:7.1f}ms {ms['scipy 1']:7.1f}ms "
              f"{best['module 1'] / best['scipy 1']:6.2f} | {ms['module all']:8.1f}ms "
              f"{ms['scipy all']:7.1f}ms {best['module all'] / best['scipy all']:6.2f} | {diff:.2g}")
        if index == 0:
            print(f"{'':>11}   the C call: {ms['C 1']:.2f} ms on 1 thread, {ms['C all']:.2f} ms on "
                  f"all; module / C call: {best['module 1'] / best['C 1']:.3f} and "
                  f"{best['module all'] / best['C all']:.3f}")


if __name__ == "__main__":
    main()
