#!/usr/bin/env bash
# `pip install --no-build-isolation .` as a Python user runs it, offline (--no-index) in a fresh
# virtual environment that sees Debian's numpy: the checkout's tracked files alone, copied to a
# scratch folder, build and install the package; the installed module holds the library (no
# libgradsolve beside it or on the loader's path), carries its stubs, shows its typed signatures
# and passes the module's test suite against the built command.
#   pip_install_test.sh SOURCE_DIR PYTHON GRADSOLVE
set -euo pipefail
source=$1
python=$2
program=$3
. "$source/tests/packaging/common.sh"
"$python" -c 'import numpy, pytest, setuptools, wheel, venv, ensurepip' 2>/dev/null ||
  { echo "skipped: needs python3-numpy, python3-pytest, python3-setuptools, python3-wheel and python3-venv"; exit 77; }
git -C "$source" rev-parse --git-dir >/dev/null 2>&1 || { echo "skipped: not a git checkout"; exit 77; }

mkdir "$tmp/checkout"
(cd "$source" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$tmp/checkout"
"$python" -m venv --system-site-packages "$tmp/venv"
# Whatever pip.conf says, nothing is fetched.
PIP_CONFIG_FILE=/dev/null "$tmp/venv/bin/pip" install --no-build-isolation --no-index \
  --disable-pip-version-check -q "$tmp/checkout" >"$tmp/pip.log" 2>&1 ||
  fail "pip install failed: $(tail -20 "$tmp/pip.log")"

site=$("$tmp/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
for file in __init__.py __init__.pyi py.typed; do
  [ -f "$site/gradsolve/$file" ] || fail "the installed package has no $file"
done
module=$(ls "$site"/gradsolve/_gradsolve*.so) || fail "the installed package has no module"
! ldd "$module" | grep -q libgradsolve || fail "the module needs libgradsolve: $(ldd "$module")"
! nm -D --defined-only "$module" | grep -q ' gs_' || fail "the module exports the library's symbols"

# From elsewhere than the checkout, so that only the installed package can be imported.
cd "$tmp"
"$tmp/venv/bin/python" - "$site" <<'END' || fail "the installed module is not the one built"
import sys
import numpy as np
import gradsolve
assert gradsolve.__file__.startswith(sys.argv[1]), gradsolve.__file__
first = gradsolve.reconstruct.__doc__.splitlines()[0]
assert first.startswith("reconstruct(gx: numpy.typing.ArrayLike, gy: numpy.typing.ArrayLike, *, "
                        "threads: int = 1, dtype: numpy.typing.DTypeLike = numpy.float32)"), first
f = gradsolve.reconstruct(*gradsolve.gradients([[0.0, 2.0, 4.0], [1.0, 1.0, 1.0]]), dtype=np.float64)
assert np.allclose(f, [[-1.5, 0.5, 2.5], [-0.5, -0.5, -0.5]], rtol=0, atol=1e-12), f
END
GRADSOLVE_EXE=$program GRADSOLVE_SOURCE_DIR=$source "$tmp/venv/bin/python" -m pytest -q \
  -p no:cacheprovider "$source/tests/python" >"$tmp/pytest.log" 2>&1 ||
  fail "the module's tests fail on the installed package: $(tail -30 "$tmp/pytest.log")"
echo "pip install: built offline from the checkout, installed with its stubs and the library inside, and it passes the module's tests"
