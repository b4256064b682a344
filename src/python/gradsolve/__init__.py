# The compiled module defines everything, its docstrings included; the package adds the type
# stubs (__init__.pyi, py.typed) beside it.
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
           "read", "write", "__version__"]
