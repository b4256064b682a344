from typing import Any, Literal, NamedTuple

import numpy
import numpy.typing

__version__: str

class RoundTrip(NamedTuple):
    reconstructed: numpy.typing.NDArray[numpy.uint8] | numpy.typing.NDArray[numpy.uint16]
    error: numpy.typing.NDArray[numpy.uint8] | numpy.typing.NDArray[numpy.uint16]
    # A tuple of one figure per channel for an image of shape (rows, columns, channels).
    mean_square_error: float | tuple[float, ...]
    reconstruction: numpy.typing.NDArray[numpy.float32]
    difference: numpy.typing.NDArray[numpy.float32]

# The annotations are those help() shows, which the tests compare.
def reconstruct(
    gx: numpy.typing.ArrayLike,
    gy: numpy.typing.ArrayLike,
    *,
    threads: int = 1,
    dtype: numpy.typing.DTypeLike = numpy.float32,
) -> numpy.typing.NDArray[numpy.float32 | numpy.float64]: ...
def gradients(
    image: numpy.typing.ArrayLike,
) -> tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]: ...
def integrability_residual(
    f: numpy.typing.ArrayLike, gx: numpy.typing.ArrayLike, gy: numpy.typing.ArrayLike
) -> float | tuple[float, ...]: ...
def round_trip(
    image: numpy.typing.NDArray[numpy.uint8 | numpy.uint16], *, threads: int = 1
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
