# The compiled module defines the reconstruction, its docstrings included; the package adds the
# editing front (solve, clone: argument checks in numpy's terms, colour channels, integer
# rounding) and the type stubs (__init__.pyi, py.typed) beside it.
import math as _math
import operator as _operator

import numpy as _np

from gradsolve import _gradsolve
from gradsolve._gradsolve import (
    RoundTrip,
    __doc__,
    __version__,
    gradients,
    integrability_residual,
    read,
    reconstruct,
    round_trip,
    write,
)

__all__ = ["reconstruct", "gradients", "integrability_residual", "round_trip", "RoundTrip",
           "solve", "clone", "read", "write", "__version__"]


def _threads(threads):
    try:
        value = _operator.index(threads)
    except TypeError:
        value = -1
    if isinstance(threads, bool) or not 0 <= value <= 1024:
        raise ValueError(f"Invalid thread count '{threads}': give a whole number from 0 to 1024")
    return value


def _real(name, value, ndim=2):
    array = _np.asarray(value)
    if array.dtype.kind not in "iuf" and not (name == "mask" and array.dtype.kind == "b"):
        raise TypeError(f"{name} is not an array of real numbers: its dtype is {array.dtype}")
    if array.ndim != ndim:
        raise ValueError(f"{name} must be a {ndim}-D array (rows x columns), not {array.ndim}-D")
    if array.shape[0] < 1 or array.shape[1] < 1 or max(array.shape[:2]) > 2**31 - 1:
        raise ValueError(f"{name} has shape {array.shape}: rows and columns must be from 1 to "
                         f"{2**31 - 1}")
    return array


def _float32(name, array):
    plane = _np.ascontiguousarray(array, dtype=_np.float32)
    bad = ~_np.isfinite(plane)
    if bad.any():
        row, column = (int(i) for i in _np.argwhere(bad)[0][:2])
        raise ValueError(f"{name} has a value that is not finite at row {row}, column {column}")
    return plane


def _same_shape(name, array, first_name, first):
    if array.shape != first.shape:
        raise ValueError(f"{name} has shape {array.shape}, but {first_name} has shape "
                         f"{first.shape}")


def solve(gx, gy, *, mask=None, boundary=None, weights=None, screen=0.0, data=None, threads=1):
    """The least-squares image f for the guidance field (gx, gy) over a region.

    Minimises, over the region Omega (the nonzero pixels of mask; every pixel by default),

        sum over edges e = (p, q) touching Omega of w_e (f[q] - f[p] - g_e)^2
          + screen * sum over p in Omega of (f[p] - data[p])^2,

    with f fixed to boundary (zeros by default) outside Omega. Edges join 4-neighbours inside
    the image: q one column right of p with g_e = gx[p], or one row below with g_e = gy[p]
    (the last column of gx and the last row of gy are never edges); weights is a pair (wx, wy)
    of the same convention, every weight >= 0 (1 by default). A region touching the image's
    border has the natural (Neumann) condition there. A connected part of Omega that no edge of
    positive weight ties to a fixed pixel, with screen 0, is returned with zero mean.

    Without mask and weights, screen 0 is reconstruct(gx, gy), bit for bit, and screen > 0 the
    screened Poisson solve through the same cosine transforms. A mask or weights make a sparse
    system over Omega's pixels alone, solved by multigrid-preconditioned conjugate gradients to
    within 0.01 of the exact solution on 0-255 data; outside Omega the result is boundary's
    float32 values exactly. data is required when screen > 0.

    Returns a float32 array of gx's shape; the same bits for every thread count.
    """
    threads = _threads(threads)
    gx = _real("gx", gx)
    gy = _real("gy", gy)
    _same_shape("gy", gy, "gx", gx)
    try:
        screen = float(screen)
    except (TypeError, ValueError):
        raise TypeError(f"screen must be a number, not {type(screen).__name__}") from None
    if not _math.isfinite(screen) or screen < 0.0:
        raise ValueError(f"Invalid screen {screen}: give a finite number of at least 0")
    planes = {}
    for name, value in (("mask", mask), ("boundary", boundary), ("data", data)):
        if value is not None:
            planes[name] = _real(name, value)
            _same_shape(name, planes[name], "gx", gx)
    if screen > 0.0 and data is None:
        raise ValueError("screen > 0 needs data, the values the data term pulls towards")
    wx = wy = None
    if weights is not None:
        try:
            wx, wy = weights
        except (TypeError, ValueError):
            raise TypeError("weights must be a pair (wx, wy) of arrays") from None
        wx = _plain_float32(_real("wx", wx))
        wy = _plain_float32(_real("wy", wy))
        _same_shape("wx", wx, "gx", gx)
        _same_shape("wy", wy, "gx", gx)
    gx = _np.ascontiguousarray(gx, dtype=_np.float32)
    gy = _np.ascontiguousarray(gy, dtype=_np.float32)
    m = None
    if "mask" in planes:
        m = _as_mask(planes["mask"])
    b = _plain_float32(planes.get("boundary"))
    d = _plain_float32(planes.get("data")) if screen > 0.0 else None
    try:
        return _gradsolve._solve(gx, gy, m, b, wx, wy, screen, d, threads)[0]
    except ValueError as error:
        # The library's status says what, these scans where (only once a call has failed).
        if str(error) == "a value is not finite":
            for name, plane in (("gx", gx), ("gy", gy), ("boundary", b), ("wx", wx), ("wy", wy),
                                ("data", d)):
                if plane is not None:
                    _float32(name, plane)
        if str(error) == "a weight is negative":
            for name, w in (("wx", wx), ("wy", wy)):
                if (w < 0).any():
                    row, column = (int(i) for i in _np.argwhere(w < 0)[0])
                    raise ValueError(f"{name} has a negative weight at row {row}, column "
                                     f"{column}") from None
        raise


def _plain_float32(array):
    return None if array is None else _np.ascontiguousarray(array, dtype=_np.float32)


def _as_mask(array):
    """The mask as the library reads it, nonzero bytes inside: a C-ordered uint8 array as it is."""
    if array.dtype == _np.uint8 and array.flags.c_contiguous:
        return array
    return _np.ascontiguousarray(array != 0, dtype=_np.uint8)


def _offset(offset):
    try:
        row, column = (_operator.index(v) for v in offset)
    except (TypeError, ValueError):
        raise TypeError("offset must be a pair of whole numbers (row, column)") from None
    return row, column


def clone(target, source, mask, offset=(0, 0), mode="import", threads=1):
    """Seamless cloning: source pasted into target by its gradients.

    Omega is mask (source's rows x columns; nonzero inside) placed with the source's top-left
    pixel at offset = (row, column) of the target (either may be negative, as long as every
    masked pixel lands on the target). Inside, the guidance is the source's forward differences
    (mode "import") or, edge by edge, whichever of the source's and the target's difference is
    larger in magnitude, the source's on a tie ("mix"); edges reaching outside the placed source
    take the target's; outside Omega the result is the target. The solve is solve()'s sparse
    path on Omega, within 0.01 of the exact solution on 0-255 data.

    Returns an array of the target's shape and dtype: integer targets rounded to nearest (half
    away from zero) and clipped to the dtype's range. Colour images (rows x columns x channels,
    the same channel count for target and source) are cloned channel by channel. An empty mask
    gives the target back.
    """
    threads = _threads(threads)
    if mode not in ("import", "mix"):
        raise ValueError(f"Invalid mode {mode!r}: give \"import\" or \"mix\"")
    t = _np.asarray(target)
    s = _np.asarray(source)
    ndim = 3 if t.ndim == 3 else 2
    t = _real("target", t, ndim)
    s = _real("source", s, ndim)
    m = _real("mask", mask)
    if m.shape != s.shape[:2]:
        raise ValueError(f"mask has shape {m.shape}, but source has rows x columns "
                         f"{s.shape[:2]}")
    if ndim == 3 and t.shape[2] != s.shape[2]:
        raise ValueError(f"target has {t.shape[2]} channels, but source has {s.shape[2]}")
    row, column = _offset(offset)
    if not m.any():
        return t.copy()
    m8 = _as_mask(m)
    if abs(row) > 2**31 - 1 or abs(column) > 2**31 - 1:
        _refuse_placement(m8, row, column, t.shape)
    channels = [(t, s)] if ndim == 2 else [(t[:, :, c], s[:, :, c]) for c in range(t.shape[2])]
    results = []
    for tc, sc in channels:
        tf = _np.ascontiguousarray(tc, dtype=_np.float32)
        sf = _np.ascontiguousarray(sc, dtype=_np.float32)
        try:
            results.append(_gradsolve._clone(tf, sf, m8, row, column, mode == "mix", threads)[0])
        except ValueError as error:
            if str(error) == "the mask reaches outside the target":
                _refuse_placement(m8, row, column, t.shape)
            if str(error) == "a value is not finite":
                _float32("target", tf)
                _float32("source", sf)
            raise
        del tf, sf
    out = results[0] if ndim == 2 else _np.stack(results, axis=2)
    if t.dtype.kind in "iu":
        info = _np.iinfo(t.dtype)
        rounded = _np.round(out.astype(_np.float64))
        # numpy rounds halves to even: half away from zero is the nearest integer wanted here.
        halves = _np.abs(out.astype(_np.float64) - _np.trunc(out)) == 0.5
        rounded[halves] = _np.trunc(out[halves]) + _np.sign(out[halves])
        return _np.clip(rounded, info.min, info.max).astype(t.dtype)
    return out.astype(t.dtype, copy=False)


def _refuse_placement(mask, row, column, shape):
    inside = mask != 0
    rows = _np.flatnonzero(inside.any(axis=1))
    cols = _np.flatnonzero(inside.any(axis=0))
    top, bottom = row + int(rows[0]), row + int(rows[-1])
    left, right = column + int(cols[0]), column + int(cols[-1])
    raise ValueError(
        f"The mask at offset ({row}, {column}) covers rows {top} to {bottom} and "
        f"columns {left} to {right}, outside the target's {shape[0]} rows x "
        f"{shape[1]} columns")
