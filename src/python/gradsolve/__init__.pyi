from typing import Any, Literal, NamedTuple

import numpy as np
import numpy.typing as npt

__version__: str

class RoundTrip(NamedTuple):
    reconstructed: npt.NDArray[np.uint8] | npt.NDArray[np.uint16]
    error: npt.NDArray[np.uint8] | npt.NDArray[np.uint16]
    mean_square_error: float
    reconstruction: npt.NDArray[np.float32]
    difference: npt.NDArray[np.float32]

def reconstruct(
    gx: npt.ArrayLike, gy: npt.ArrayLike, *, threads: int = 1
) -> npt.NDArray[np.float32]: ...
def gradients(
    image: npt.ArrayLike,
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]: ...
def integrability_residual(f: npt.ArrayLike, gx: npt.ArrayLike, gy: npt.ArrayLike) -> float: ...
def round_trip(
    image: npt.NDArray[np.uint8] | npt.NDArray[np.uint16], *, threads: int = 1
) -> RoundTrip: ...
def solve(
    gx: npt.ArrayLike,
    gy: npt.ArrayLike,
    *,
    mask: npt.ArrayLike | None = None,
    boundary: npt.ArrayLike | None = None,
    weights: tuple[npt.ArrayLike, npt.ArrayLike] | None = None,
    screen: float = 0.0,
    data: npt.ArrayLike | None = None,
    threads: int = 1,
) -> npt.NDArray[np.float32]: ...
def clone(
    target: npt.ArrayLike,
    source: npt.ArrayLike,
    mask: npt.ArrayLike,
    offset: tuple[int, int] = (0, 0),
    mode: Literal["import", "mix"] = "import",
    threads: int = 1,
) -> npt.NDArray[Any]: ...
