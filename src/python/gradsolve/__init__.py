# The compiled module defines everything, its docstrings included; the package adds the type
# stubs (__init__.pyi, py.typed) beside it.
from gradsolve._gradsolve import __doc__, __version__, gradients, integrability_residual, reconstruct

__all__ = ["reconstruct", "gradients", "integrability_residual", "__version__"]
