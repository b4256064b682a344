"""The module's build for pip: the extension gradsolve._gradsolve is the CMake target
gradsolve_python, built in setuptools' temporary directory with the static library linked in
(GRADSOLVE_PYTHON_STATIC), so that the installed package needs no libgradsolve beside it, only
FFTW's runtime. The metadata is in pyproject.toml; the version is the CMake project's."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent


def project_version():
    found = re.search(r"project\(GradSolve VERSION (\d+\.\d+\.\d+)",
                      (SOURCE / "CMakeLists.txt").read_text())
    if not found:
        sys.exit("setup.py: CMakeLists.txt names no project version")
    return found.group(1)


class cmake_build(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(SOURCE), "-B", str(build),
                     "-DCMAKE_BUILD_TYPE=Release", "-DGRADSOLVE_TESTS=OFF",
                     "-DGRADSOLVE_BENCH=OFF", "-DGRADSOLVE_MPI=OFF", "-DGRADSOLVE_PYTHON=ON",
                     "-DGRADSOLVE_PYTHON_STATIC=ON", f"-DPython3_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "gradsolve_python",
                        "--parallel", jobs], check=True)
        built = list((build / "src" / "python" / "gradsolve").glob("_gradsolve*.so"))
        if len(built) != 1:
            sys.exit(f"setup.py: the build made {len(built)} modules, not one")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(version=project_version(),
      ext_modules=[Extension("gradsolve._gradsolve", sources=[])],
      cmdclass={"build_ext": cmake_build})
