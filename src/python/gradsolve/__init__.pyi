from typing import NamedTuple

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
def read(
    path: str,
) -> npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | npt.NDArray[np.float32]: ...
def write(
    path: str, array: npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | npt.NDArray[np.float32]
) -> None: ...
