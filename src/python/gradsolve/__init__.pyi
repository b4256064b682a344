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
    gx: numpy.typing.ArrayLike,
    gy: numpy.typing.ArrayLike,
    *,
    mask: numpy.typing.ArrayLike | None = None,
    boundary: numpy.typing.ArrayLike | None = None,
    weights: tuple[numpy.typing.ArrayLike, numpy.typing.ArrayLike] | None = None,
    screen: float = 0.0,
    data: numpy.typing.ArrayLike | None = None,
    threads: int = 1,
) -> numpy.typing.NDArray[numpy.float32]: ...
def clone(
    target: numpy.typing.ArrayLike,
    source: numpy.typing.ArrayLike,
    mask: numpy.typing.ArrayLike,
    offset: tuple[int, int] = (0, 0),
    mode: Literal["import", "mix"] = "import",
    threads: int = 1,
) -> numpy.typing.NDArray[Any]: ...
def read(path: str) -> numpy.ndarray: ...
def write(path: str, array: object) -> None: ...
