import numpy as np
import numpy.typing as npt

__version__: str

def reconstruct(
    gx: npt.ArrayLike, gy: npt.ArrayLike, *, threads: int = 1
) -> npt.NDArray[np.float32]: ...
def gradients(
    image: npt.ArrayLike,
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]: ...
def integrability_residual(f: npt.ArrayLike, gx: npt.ArrayLike, gy: npt.ArrayLike) -> float: ...
