#!/usr/bin/env bash
# cmake --install into a fresh prefix gives exactly the program, its compressed manual page, the
# package documents (copyright, compressed changelog), the libraries with their header,
# pkg-config and CMake files, the Python module, and GradSolve-mpi with its manual page; and
# the installed programs rebuild the bundled photograph exactly.
#   install_test.sh BUILD_DIR SOURCE_DIR LIBDIR CONFIG PYTHON_VERSION MPIRUN
# LIBDIR is the libraries' directory under the prefix, CONFIG the build type in lower case (it
# names a CMake file); PYTHON_VERSION (X.Y) is empty when the module is not built, MPIRUN when
# GradSolve-mpi is not.
set -euo pipefail
build=$1
source=$2
libdir=$3
config=$4
python_version=$5
mpirun=${6:-}
. "$(dirname "$0")/common.sh"

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
installed=$(cd "$tmp/prefix" && find . ! -type d | sort)
lib=./$libdir
cmake_dir=$lib/cmake/GradSolve
want=$(printf '%s\n' ./bin/GradSolve ./share/doc/gradsolve/changelog.gz \
  ./share/doc/gradsolve/copyright ./share/man/man1/GradSolve.1.gz \
  ./include/gradsolve.h $lib/libgradsolve.so $lib/libgradsolve.so.0 $lib/libgradsolve.so.0.1.0 \
  $lib/libgradsolve.a $lib/pkgconfig/gradsolve.pc $cmake_dir/GradSolveConfig.cmake \
  $cmake_dir/GradSolveConfigVersion.cmake $cmake_dir/GradSolveTargets.cmake \
  $cmake_dir/GradSolveTargets-$config.cmake)
if [ -n "$python_version" ]; then
  # Where Debian's interpreter looks under a prefix other than /usr.
  py=./lib/python$python_version/dist-packages/gradsolve
  module=$py/_gradsolve.cpython-${python_version/./}-$(dpkg-architecture -qDEB_HOST_MULTIARCH).so
  want+=$'\n'$(printf '%s\n' $py/__init__.py $py/__init__.pyi $py/py.typed "$module")
fi
if [ -n "$mpirun" ]; then
  want+=$'\n'$(printf '%s\n' ./bin/GradSolve-mpi ./share/man/man1/GradSolve-mpi.1.gz)
fi
want=$(sort <<<"$want")
[ "$installed" = "$want" ] || fail "installed files are"$'\n'"$installed"$'\n'"instead of"$'\n'"$want"
[ -x "$tmp/prefix/bin/GradSolve" ] || fail "bin/GradSolve is not executable"
same_gzip "$tmp/prefix/share/man/man1/GradSolve.1.gz" "$source/doc/GradSolve.1"
same_gzip "$tmp/prefix/share/doc/gradsolve/changelog.gz" "$build/packaging/changelog"
cmp "$source/packaging/copyright" "$tmp/prefix/share/doc/gradsolve/copyright" || fail "copyright differs"
[ -z "$mpirun" ] ||
  same_gzip "$tmp/prefix/share/man/man1/GradSolve-mpi.1.gz" "$source/doc/GradSolve-mpi.1"

# Run the way a user does: from a directory of its own, the input elsewhere.
mkdir "$tmp/work"
cd "$tmp/work"
input=$source/examples/astronaut.pgm
status=0
"$tmp/prefix/bin/GradSolve" "$input" >out.txt 2>err.txt || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
[ ! -s err.txt ] || fail "wrote to standard error: $(cat err.txt)"
cat >want.txt <<END
===========================
Input image $input
Height = 512, Width = 512
===========================
Minimum value of image = 0.000000
Calculating Gradients...
Solving Poisson Equation...
===========================
Mean square error = 0.000000
Writing reconstructed image Reconstructed.pgm
Writing Error image between input and reconstructed image Error.pgm
END
diff want.txt out.txt || fail "console report differs (above)"
cmp "$input" Reconstructed.pgm || fail "Reconstructed.pgm is not the input"
{
  printf 'P5\n512 512\n255\n'
  head -c $((512 * 512)) /dev/zero
} | cmp - Error.pgm || fail "Error.pgm is not all zero"

# GradSolve-mpi on two ranks: GradSolve's report and files.
if [ -n "$mpirun" ]; then
  mkdir "$tmp/ranks"
  cd "$tmp/ranks"
  root_flag=()
  [ "$(id -u)" -eq 0 ] && root_flag=(--allow-run-as-root)
  status=0
  timeout 120 "$mpirun" "${root_flag[@]}" --oversubscribe --bind-to none \
    --mca orte_tmpdir_base "$tmp" -n 2 "$tmp/prefix/bin/GradSolve-mpi" "$input" >out.txt ||
    status=$?
  [ "$status" -eq 0 ] || fail "GradSolve-mpi: exit status $status"
  diff "$tmp/work/want.txt" out.txt || fail "GradSolve-mpi's console report differs (above)"
  cmp "$tmp/work/Reconstructed.pgm" Reconstructed.pgm || fail "GradSolve-mpi's Reconstructed.pgm differs"
  cmp "$tmp/work/Error.pgm" Error.pgm || fail "GradSolve-mpi's Error.pgm differs"
fi
echo "install tree: ok"
