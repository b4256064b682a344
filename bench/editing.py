"""Poisson editing on the 1-million-pixel disc in a 2048 x 2048 image (scripts/bench-editing).

Times gradsolve.clone (one channel) on 1 and 8 threads, run in turn RUNS times; scipy's sparse
direct solve of the same system; OpenCV's seamlessClone where cv2 imports; each one's largest
difference from the exact solution inside the disc and how many pixels it changes outside;
the peak memory of one solve in a child process, a pixel of the region; and the screened
Poisson solve of the whole image beside reconstruct, in turn.
"""
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import gradsolve

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from test_editing import exact  # noqa: E402  the tests' sparse direct solve of the energy

N = 2048
RADIUS = np.sqrt(1e6 / np.pi)


def images():
    k, l = np.mgrid[0:N, 0:N]
    rng = np.random.default_rng(24)
    source = 128 + 90 * np.sin(k / 37.0) * np.cos(l / 53.0) + rng.normal(0, 10, (N, N))
    target = 40 + 160 * (l / N) + 30 * np.cos(k / 91.0) + rng.normal(0, 4, (N, N))
    source = np.round(np.clip(source, 0, 255)).astype(np.float32)
    target = np.round(np.clip(target, 0, 255)).astype(np.float32)
    mask = ((k - N / 2) ** 2 + (l - N / 2) ** 2 <= RADIUS ** 2).astype(np.uint8)
    return source, target, mask


def best(times):
    return f"best {min(times):.3f} s, range {min(times):.3f} to {max(times):.3f} s"


def peak_bytes(threads):
    """The peak resident growth of one clone, in a child process of its own."""
    code = f"""
import numpy as np, gradsolve, sys
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
from editing import images
source, target, mask = images()
out = np.empty_like(target); out[:] = 0  # the result's pages, counted apart
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
before = status("VmRSS")
open("/proc/self/clear_refs", "w").write("5")
gradsolve.clone(target, source, mask, threads={threads})
print(status("VmHWM") - before)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout.split()[-1])


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    print(f"{os.cpu_count()} CPUs; load average {os.getloadavg()[0]:.1f} at the start")
    source, target, mask = images()
    inside = mask != 0
    unknowns = int(inside.sum())
    print(f"disc of {unknowns} pixels in a {N} x {N} image")

    times = {1: [], 8: []}
    for _ in range(runs):
        for threads in times:
            start = time.perf_counter()
            cloned = gradsolve.clone(target, source, mask, threads=threads)
            times[threads].append(time.perf_counter() - start)
    for threads, t in times.items():
        print(f"gradsolve.clone, {threads} thread{'s' if threads > 1 else ''}: {best(t)}")
    ratios = sorted(a / b for a, b in zip(times[1], times[8]))
    print(f"  1 thread / 8 threads, run by run: {ratios[0]:.2f} to {ratios[-1]:.2f} "
          f"(median {ratios[len(ratios) // 2]:.2f})")
    _, _, iterations, residual = gradsolve._gradsolve._clone(target, source, mask, 0, 0, False, 1)
    print(f"  {iterations} iterations, final residual {residual:.3g}")
    assert np.array_equal(cloned, gradsolve.clone(target, source, mask, threads=3))

    for threads in (1, 8):
        peak = peak_bytes(threads)
        print(f"peak memory of one clone, {threads} thread{'s' if threads > 1 else ''}: "
              f"{peak / 2**20:.1f} MiB, {peak / unknowns:.1f} bytes a pixel of the disc "
              "(the result's plane excluded)")

    if not os.environ.get("SKIP_EXACT"):
        gx, gy = gradsolve.gradients(source)
        start = time.perf_counter()
        want = exact(gx, gy, mask=inside, boundary=target)
        print(f"scipy.sparse.linalg.spsolve: {time.perf_counter() - start:.1f} s (1 run)")
        print(f"  gradsolve.clone's largest difference from it inside the disc: "
              f"{np.abs(cloned[inside] - want[inside]).max():.2g}; pixels changed outside: "
              f"{int((cloned[~inside] != target[~inside]).sum())}")
        try:
            import cv2
        except ImportError:
            cv2 = None
            print("OpenCV: not installed (python3-opencv)")
        if cv2 is not None:
            s3 = np.repeat(source.astype(np.uint8)[:, :, None], 3, axis=2)
            t3 = np.repeat(target.astype(np.uint8)[:, :, None], 3, axis=2)
            m = mask * 255
            for threads in (1, 8):
                cv2.setNumThreads(threads)
                t = []
                for _ in range(max(1, runs // 2)):
                    start = time.perf_counter()
                    result = cv2.seamlessClone(s3, t3, m, (N // 2, N // 2), cv2.NORMAL_CLONE)
                    t.append(time.perf_counter() - start)
                print(f"OpenCV seamlessClone (3 channels), {threads} threads: {best(t)}")
            got = result[:, :, 0].astype(np.float64)
            print(f"  its largest difference from the exact solution inside the disc: "
                  f"{np.abs(got[inside] - want[inside]).max():.1f}, mean "
                  f"{np.abs(got[inside] - want[inside]).mean():.2f}; pixels changed outside: "
                  f"{int((got[~inside] != target[~inside]).sum())}")

    gx, gy = gradsolve.gradients(source)
    plain, screened = [], []
    for _ in range(runs):
        start = time.perf_counter()
        gradsolve.reconstruct(gx, gy)
        plain.append(time.perf_counter() - start)
        start = time.perf_counter()
        gradsolve.solve(gx, gy, screen=0.01, data=target)
        screened.append(time.perf_counter() - start)
    ratios = sorted(b / a for a, b in zip(plain, screened))
    print(f"reconstruct, whole {N} x {N}, 1 thread: {best(plain)}")
    print(f"solve(screen=0.01), whole {N} x {N}, 1 thread: {best(screened)}; ratio run by run "
          f"{ratios[0]:.2f} to {ratios[-1]:.2f}")


if __name__ == "__main__":
    main()
