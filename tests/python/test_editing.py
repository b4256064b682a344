"""gradsolve.solve and gradsolve.clone against an exact sparse solve of the same energy (scipy),
on regions of every shape, with weights and a screen; run through CTest like test_gradsolve.py.
"""
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.linalg

import gradsolve

H, W = 61, 83  # odd and unequal, so that no coarse level divides evenly


def exact(gx, gy, mask=None, boundary=None, weights=None, screen=0.0, data=None):
    """The minimiser of the energy, from its normal equations, by a sparse direct solve."""
    h, w = gx.shape
    inside = np.ones((h, w), bool) if mask is None else np.asarray(mask) != 0
    fixed = np.zeros((h, w)) if boundary is None else boundary.astype(np.float64)
    wx, wy = (np.ones((h, w)), np.ones((h, w))) if weights is None else (
        weights[0].astype(np.float64), weights[1].astype(np.float64))
    number = -np.ones((h, w), int)
    number[inside] = np.arange(inside.sum())
    n = int(inside.sum())
    rows, cols, vals = [], [], []
    b = np.zeros(n)
    edges = [(np.s_[:, :-1], np.s_[:, 1:], wx[:, :-1], gx[:, :-1].astype(np.float64)),
             (np.s_[:-1, :], np.s_[1:, :], wy[:-1, :], gy[:-1, :].astype(np.float64))]
    for first, second, weight, g in edges:
        p, q = number[first].ravel(), number[second].ravel()
        wt, gv = weight.ravel(), g.ravel()
        fp, fq = fixed[first].ravel(), fixed[second].ravel()
        for a, c, fc, sign in ((p, q, fq, -1.0), (q, p, fp, 1.0)):
            keep = a >= 0
            rows.append(a[keep]), cols.append(a[keep]), vals.append(wt[keep])
            both = keep & (c >= 0)
            rows.append(a[both]), cols.append(c[both]), vals.append(-wt[both])
            np.add.at(b, a[keep], sign * wt[keep] * gv[keep])
            alone = keep & (c < 0)
            np.add.at(b, a[alone], wt[alone] * fc[alone])
    if screen > 0:
        rows.append(np.arange(n)), cols.append(np.arange(n)), vals.append(np.full(n, screen))
        b += screen * data.astype(np.float64)[inside]
    a = scipy.sparse.csr_matrix((np.concatenate(vals), (np.concatenate(rows),
                                                        np.concatenate(cols))), shape=(n, n))
    if screen == 0 and not (~inside).any():
        # Nothing fixed: pin one pixel, then take the zero-mean member of the solutions.
        x = np.zeros(n)
        x[1:] = scipy.sparse.linalg.spsolve(a[1:, 1:].tocsc(), b[1:])
        x -= x.mean()
    else:
        x = scipy.sparse.linalg.spsolve(a.tocsc(), b)
    f = fixed.copy()
    f[inside] = x
    return f


def disc(cy, cx, r):
    k, l = np.mgrid[0:H, 0:W]
    return (k - cy) ** 2 + (l - cx) ** 2 <= r * r


def masks():
    k, l = np.mgrid[0:H, 0:W]
    ring = disc(30, 40, 25) & ~disc(30, 40, 10)
    blobs = disc(12, 15, 8) | disc(45, 60, 12) | disc(50, 10, 5) | (np.abs(k - 30) + np.abs(l - 42) < 6)
    one_border = disc(0, 40, 20)
    all_borders = ~(disc(30, 40, 6) | ((k == 15) & (l > 10) & (l < 70)))
    one_pixel = (k == 33) & (l == 47)
    line = (k == l // 2 + 5) & (l > 3) & (l < 75)
    column = (l == 20) & (k > 2)  # one pixel wide, touching the lower border
    corner = (k < 9) & (l < 13)
    return {"disc": disc(30, 40, 22), "ring": ring, "blobs": blobs, "one border": one_border,
            "all borders": all_borders, "one pixel": one_pixel, "thin line": line,
            "column": column, "corner": corner}


@pytest.fixture(scope="module")
def images():
    rng = np.random.default_rng(24)
    k, l = np.mgrid[0:H, 0:W]
    source = (128 + 100 * np.sin(k / 7.0) * np.cos(l / 11.0) + rng.normal(0, 12, (H, W)))
    target = 200 * (l / W) + 40 * np.cos(k / 5.0) + rng.uniform(0, 15, (H, W))
    source = np.clip(source, 0, 255).astype(np.float32)
    target = np.clip(target, 0, 255).astype(np.float32)
    weights = (rng.uniform(0.2, 3.0, (H, W)).astype(np.float32),
               rng.uniform(0.2, 3.0, (H, W)).astype(np.float32))
    return source, target, weights


OPTIONS = {"plain": {}, "weights": {"weights": True}, "screen": {"screen": 0.05},
           "both": {"weights": True, "screen": 2.0}}


@pytest.mark.parametrize("shape", list(masks()))
@pytest.mark.parametrize("option", list(OPTIONS))
def test_a_region_is_solved_to_within_a_hundredth_and_the_rest_is_the_boundary(
        images, shape, option):
    source, target, weights = images
    mask = masks()[shape]
    gx, gy = gradsolve.gradients(source)
    kwargs = dict(mask=mask, boundary=target)
    if OPTIONS[option].get("weights"):
        kwargs["weights"] = weights
    if "screen" in OPTIONS[option]:
        kwargs["screen"] = OPTIONS[option]["screen"]
        kwargs["data"] = source[::-1, :]
    f = gradsolve.solve(gx, gy, **kwargs)
    assert f.dtype == np.float32 and f.shape == (H, W)
    want = exact(gx, gy, **kwargs)
    assert np.abs(f[mask] - want[mask]).max() <= 0.01
    assert np.array_equal(f[~mask].view(np.uint32), target[~mask].view(np.uint32))
    for threads in (3, 8):
        again = gradsolve.solve(gx, gy, **kwargs, threads=threads)
        assert np.array_equal(again.view(np.uint32), f.view(np.uint32)), threads


def test_without_options_solve_is_reconstruct_bit_for_bit(images):
    source, _, _ = images
    gx, gy = gradsolve.gradients(source)
    for threads in (1, 3, 8):
        assert np.array_equal(gradsolve.solve(gx, gy, threads=threads).view(np.uint32),
                              gradsolve.reconstruct(gx, gy).view(np.uint32))


@pytest.mark.parametrize("size", [(61, 83), (1, 9), (7, 1), (48, 64)])
def test_the_whole_image_screened_or_weighted_matches_the_exact_solve(images, size):
    source, target, weights = images
    h, w = size
    s = np.ascontiguousarray(source[:h, :w])
    gx, gy = gradsolve.gradients(s)
    data = np.ascontiguousarray(target[:h, :w])
    for screen in (1e-3, 0.5, 40.0):
        f = gradsolve.solve(gx, gy, screen=screen, data=data)
        assert np.abs(f - exact(gx, gy, screen=screen, data=data)).max() <= 0.01
        assert np.array_equal(f, gradsolve.solve(gx, gy, screen=screen, data=data, threads=8))
    wt = tuple(np.ascontiguousarray(v[:h, :w]) for v in weights)
    f = gradsolve.solve(gx, gy, weights=wt)
    assert abs(float(f.astype(np.float64).mean())) < 1e-3
    assert np.abs(f - exact(gx, gy, weights=wt)).max() <= 0.01
    # A mask of every pixel is the whole image: nothing fixed, zero mean, as reconstruct.
    every = gradsolve.solve(gx, gy, mask=np.ones((h, w), bool))
    assert np.abs(every - gradsolve.reconstruct(gx, gy)).max() <= 0.01


def naive_clone(target, source, mask, offset, mix):
    """The clone's problem spelled out on whole planes, for the exact solve."""
    h, w = target.shape
    r, c = offset
    big_source = np.zeros((h, w), np.float32)
    on = np.zeros((h, w), bool)
    region = np.zeros((h, w), bool)
    sh, sw = source.shape
    i, j = np.mgrid[0:sh, 0:sw]
    lands = (i + r >= 0) & (i + r < h) & (j + c >= 0) & (j + c < w)
    big_source[i[lands] + r, j[lands] + c] = source[lands]
    on[i[lands] + r, j[lands] + c] = True
    region[i[lands] + r, j[lands] + c] = mask[lands] != 0
    tx, ty = gradsolve.gradients(target)
    sx, sy = gradsolve.gradients(big_source)
    both_x = on & np.roll(on, -1, axis=1)
    both_y = on & np.roll(on, -1, axis=0)
    if mix:
        sx = np.where(np.abs(tx) > np.abs(sx), tx, sx)
        sy = np.where(np.abs(ty) > np.abs(sy), ty, sy)
    gx = np.where(both_x, sx, tx).astype(np.float32)
    gy = np.where(both_y, sy, ty).astype(np.float32)
    return exact(gx, gy, mask=region, boundary=target), region


@pytest.mark.parametrize("mode", ["import", "mix"])
@pytest.mark.parametrize("offset", [(10, 20), (0, 0), (-3, 50)])
def test_clone_pastes_by_gradients(images, mode, offset):
    source, target, _ = images
    piece = np.ascontiguousarray(source[5:40, 8:41])
    k, l = np.mgrid[0:35, 0:33]
    mask = ((k - 17) ** 2 + (l - 16) ** 2 <= 15 ** 2).astype(np.uint8)
    mask[:3] = 0  # a negative offset leaves these rows above the target
    f = gradsolve.clone(target, piece, mask, offset=offset, mode=mode)
    want, region = naive_clone(target, piece, mask, offset, mode == "mix")
    assert f.dtype == np.float32
    assert np.abs(f[region] - want[region]).max() <= 0.01
    assert np.array_equal(f[~region], target[~region])
    # Integers: rounded to nearest and clipped; colour channel by channel.
    t8 = np.round(target).astype(np.uint8)
    f8 = gradsolve.clone(t8, piece, mask, offset=offset, mode=mode, threads=3)
    want8, _ = naive_clone(t8.astype(np.float32), piece, mask, offset, mode == "mix")
    assert f8.dtype == np.uint8
    assert np.abs(f8.astype(float) - np.clip(want8, 0, 255)).max() <= 0.51
    colour = gradsolve.clone(np.stack([t8, t8[::-1]], axis=2),
                             np.stack([piece, piece * 0.5], axis=2), mask, offset=offset,
                             mode=mode)
    assert colour.shape == (H, W, 2) and colour.dtype == np.uint8
    assert np.array_equal(colour[:, :, 0], f8)


def test_an_empty_mask_gives_the_target_back(images):
    _, target, _ = images
    t = np.round(target).astype(np.uint16)
    out = gradsolve.clone(t, np.zeros((5, 5)), np.zeros((5, 5)), offset=(100, 100))
    assert out.dtype == np.uint16 and np.array_equal(out, t)
    gx, gy = gradsolve.gradients(target)
    f = gradsolve.solve(gx, gy, mask=np.zeros((H, W)), boundary=target)
    assert np.array_equal(f, target)


@pytest.mark.parametrize("call, error, message", [
    (lambda g, t: gradsolve.solve(g, g[:, :-1]), ValueError,
     r"gy has shape \(61, 82\), but gx has shape \(61, 83\)"),
    (lambda g, t: gradsolve.solve(g, g, mask=np.ones((83, 61))), ValueError,
     r"mask has shape \(83, 61\), but gx has shape \(61, 83\)"),
    (lambda g, t: gradsolve.solve(g, g, weights=(g, -g)), ValueError,
     r"wy has a negative weight at row 0, column 0"),
    (lambda g, t: gradsolve.solve(g, g, screen=-1.0, data=g), ValueError, r"Invalid screen -1.0"),
    (lambda g, t: gradsolve.solve(g, g, screen=float("nan"), data=g), ValueError,
     r"Invalid screen nan"),
    (lambda g, t: gradsolve.solve(g, g, screen=1.0), ValueError, r"screen > 0 needs data"),
    (lambda g, t: gradsolve.solve(g, np.where(g > 0, np.inf, g)), ValueError,
     r"gy has a value that is not finite at row 0, column 0"),
    (lambda g, t: gradsolve.clone(t, t[:10, :10], np.ones((10, 10)), offset=(55, 0)), ValueError,
     r"The mask at offset \(55, 0\) covers rows 55 to 64 and columns 0 to 9, outside the "
     r"target's 61 rows x 83 columns"),
    (lambda g, t: gradsolve.clone(t, t[:10, :10], np.ones((10, 9))), ValueError,
     r"mask has shape \(10, 9\), but source has rows x columns \(10, 10\)"),
    (lambda g, t: gradsolve.clone(t, t[:10, :10], np.ones((10, 10)), mode="blend"), ValueError,
     r"Invalid mode 'blend'"),
    (lambda g, t: gradsolve.clone(t, t[:10, :10], np.ones((10, 10)), offset=(1.5, 2)), TypeError,
     r"offset must be a pair of whole numbers"),
])
def test_bad_calls_are_refused_with_a_clear_message(images, call, error, message):
    _, target, _ = images
    g = np.ones((H, W), np.float32)
    with pytest.raises(error, match=message):
        call(g, target)


@pytest.mark.parametrize("case", ["disc", "ring", "weights over e^-4 to e^4", "tiny screen",
                                  "whole plane weighted", "all borders"])
def test_regions_hundreds_of_pixels_across_stop_within_a_hundredth(case):
    # The stopping rule's estimate on regions large enough to need every coarse level.
    n = 320
    rng = np.random.default_rng(7)
    k, l = np.mgrid[0:n, 0:n]
    source = np.clip(128 + 100 * np.sin(k / 17.0) * np.cos(l / 23.0) + rng.normal(0, 20, (n, n)),
                     0, 255).astype(np.float32)
    target = (60 + 150 * (l / n) + 30 * np.cos(k / 31.0)).astype(np.float32)
    gx, gy = gradsolve.gradients(source)
    r2 = (k - 160) ** 2 + (l - 160) ** 2
    kwargs = {"mask": r2 <= 150 ** 2, "boundary": target}
    if case == "ring":
        kwargs["mask"] = (r2 <= 150 ** 2) & (r2 > 40 ** 2)
    elif case == "weights over e^-4 to e^4":
        kwargs["weights"] = tuple(np.exp(rng.uniform(-4, 4, (n, n))).astype(np.float32)
                                  for _ in range(2))
    elif case == "tiny screen":
        kwargs.update(screen=1e-6, data=source)
    elif case == "whole plane weighted":
        kwargs = {"weights": tuple(rng.uniform(0.01, 1, (n, n)).astype(np.float32)
                                   for _ in range(2))}
    elif case == "all borders":
        kwargs["mask"] = r2 > 9
    f = gradsolve.solve(gx, gy, **kwargs)
    inside = kwargs.get("mask", np.ones((n, n), bool))
    assert np.abs(f[inside] - exact(gx, gy, **kwargs)[inside]).max() <= 0.01


def test_the_readme_s_cloning_example_prints_what_the_readme_shows(tmp_path):
    source = Path(os.environ.get("GRADSOLVE_SOURCE_DIR", Path(__file__).parents[2]))
    readme = (source / "README.md").read_text()
    section = readme[readme.index("## Poisson editing and seamless cloning"):]
    found = re.search(r"```python\n(.*?)```.*?```text\n(.*?)```", section, re.S)
    assert found
    result = subprocess.run([sys.executable, "-c", found.group(1)], cwd=tmp_path,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == found.group(2)


def test_the_library_doc_s_editing_example_runs(tmp_path):
    source = Path(os.environ.get("GRADSOLVE_SOURCE_DIR", Path(__file__).parents[2]))
    doc = (source / "doc" / "library.md").read_text()
    section = doc[doc.index("## Poisson editing"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    code += "\nassert pasted.dtype == mixed.dtype == np.uint8 and sharper.dtype == np.float32\n"
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
