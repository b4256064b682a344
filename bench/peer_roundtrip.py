#!/usr/bin/python3
"""The round trip as a numpy + scipy.fft user would write it, as a yardstick for GradSolve.

Reads an 8-bit binary PGM, forms the forward-difference gradients, their divergence, solves the
Neumann Poisson equation with scipy.fft.dctn (type 2, then type 3, norm=None: FFTW's REDFT10 and
REDFT01), shifts the result to minimum 0, forms the error against the input, and writes
Reconstructed.pgm and Error.pgm into the working directory. The same arithmetic in outline as
GradSolve, not the same bytes.

    peer_roundtrip.py IMAGE.pgm [WORKERS]

WORKERS is scipy.fft's worker count (1 unless given; -1 for every CPU). Prints the mean square
error and the seconds the round trip took, from reading the file to the written outputs:
interpreter start-up and imports are not counted.
"""
import sys
import time

import numpy as np
import scipy.fft


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    if fields[0] != b"P5" or int(fields[3]) > 255:
        sys.exit(f"{path}: not an 8-bit binary PGM")
    width, height = int(fields[1]), int(fields[2])
    pixels = np.frombuffer(data, dtype=np.uint8, count=width * height, offset=at)
    return pixels.reshape(height, width)


def write_pgm(path, image):
    height, width = image.shape
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (width, height))
        f.write(np.ascontiguousarray(image).tobytes())


def solve(gx, gy, workers):
    """The zero-mean float32 reconstruction of a field whose last column of gx and last row of gy
    are 0."""
    height, width = gx.shape
    # Backward differences, values outside the image taken as 0.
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


def round_trip_of(samples, workers):
    """The round trip in memory: (reconstructed, error, mean square error, reconstruction,
    difference), the samples as uint8."""
    image = samples.astype(np.float32)
    image -= image.min()

    gx = np.zeros_like(image)
    gy = np.zeros_like(image)
    gx[:, :-1] = image[:, 1:] - image[:, :-1]
    gy[:-1, :] = image[1:, :] - image[:-1, :]

    reconstruction = solve(gx, gy, workers)
    reconstruction -= reconstruction.min()
    difference = image - reconstruction
    mse = float(np.sum(difference.astype(np.float64) ** 2)) / difference.size
    return (reconstruction.astype(np.int64).astype(np.uint8),
            difference.astype(np.int64).astype(np.uint8), mse, reconstruction, difference)


def round_trip(path, workers):
    reconstructed, error, mse, _, _ = round_trip_of(read_pgm(path), workers)
    write_pgm("Reconstructed.pgm", reconstructed)
    write_pgm("Error.pgm", error)
    return mse


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("Usage: peer_roundtrip.py IMAGE.pgm [WORKERS]")
    workers = int(sys.argv[2]) if len(sys.argv) == 3 else 1
    start = time.perf_counter()
    mse = round_trip(sys.argv[1], workers)
    seconds = time.perf_counter() - start
    print(f"Mean square error = {mse:f}")
    print(f"seconds {seconds:.4f}")


if __name__ == "__main__":
    main()
