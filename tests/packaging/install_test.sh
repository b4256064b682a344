#!/usr/bin/env bash
# cmake --install into a fresh prefix gives exactly the program, its compressed manual page and
# the package documents (copyright, compressed changelog), and the installed program rebuilds the
# bundled photograph exactly.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
. "$(dirname "$0")/common.sh"

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
installed=$(cd "$tmp/prefix" && find . ! -type d | sort)
want=$(printf '%s\n' ./bin/GradSolve ./share/doc/gradsolve/changelog.gz \
  ./share/doc/gradsolve/copyright ./share/man/man1/GradSolve.1.gz)
[ "$installed" = "$want" ] || fail "installed files are"$'\n'"$installed"$'\n'"instead of"$'\n'"$want"
[ -x "$tmp/prefix/bin/GradSolve" ] || fail "bin/GradSolve is not executable"
same_gzip "$tmp/prefix/share/man/man1/GradSolve.1.gz" "$source/doc/GradSolve.1"
same_gzip "$tmp/prefix/share/doc/gradsolve/changelog.gz" "$build/packaging/changelog"
cmp "$source/packaging/copyright" "$tmp/prefix/share/doc/gradsolve/copyright" || fail "copyright differs"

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
echo "install tree: ok"
