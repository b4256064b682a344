#!/usr/bin/env bash
# The Debian packages. gradsolve: its file name, its fields, exactly the program, its compressed
# manual page, its copyright and changelog; a Depends that names the package of every shared
# library the program loads, so that apt can install it on a machine that has none of them.
# libgradsolve0, libgradsolve-dev and python3-gradsolve (when the module is built): exactly their
# files, their copyright and changelog, the Depends each needs; gradsolve-mpi (when GradSolve-mpi
# is built) likewise, with Open MPI's launcher among its Depends. And no error or warning from
# lintian for any of them when it is installed.
#   deb_test.sh BUILD_DIR VERSION SOURCE_DIR LIBDIR CONFIG PYTHON_VERSION MPIRUN
# LIBDIR is the libraries' directory under the prefix, CONFIG the build type in lower case (it
# names a CMake file); PYTHON_VERSION (X.Y) is empty when the module is not built, MPIRUN when
# GradSolve-mpi is not.
set -euo pipefail
build=$1
version=$2
source=$3
libdir=$4
config=$5
python_version=$6
mpirun=${7:-}
. "$(dirname "$0")/common.sh"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb=$tmp/out/gradsolve_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"); made: $(ls "$tmp/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = gradsolve ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
echo "Depends: $depends"

contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
want=$(printf '%s\n' ./usr/bin/GradSolve ./usr/share/doc/gradsolve/changelog.gz \
  ./usr/share/doc/gradsolve/copyright ./usr/share/man/man1/GradSolve.1.gz)
[ "$contents" = "$want" ] || fail "package holds"$'\n'"$contents"

dpkg-deb -x "$deb" "$tmp/root"
doc=$tmp/root/usr/share/doc/gradsolve
same_gzip "$tmp/root/usr/share/man/man1/GradSolve.1.gz" "$source/doc/GradSolve.1"
same_gzip "$doc/changelog.gz" "$build/packaging/changelog"
cmp "$source/packaging/copyright" "$doc/copyright" || fail "copyright differs"
# The changelog's newest entry is this version, as dpkg reads it.
changelog_version=$(zcat "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version)
[ "$changelog_version" = "$version" ] || fail "changelog.gz is at $changelog_version, not $version"
# Its signature is the package's maintainer.
changelog_maintainer=$(zcat "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Maintainer)
[ "$changelog_maintainer" = "$(field Maintainer)" ] ||
  fail "changelog.gz is signed by $changelog_maintainer, the package's Maintainer is $(field Maintainer)"
# Machine-readable copyright: the format line first, and a licence text for every licence named.
[ "$(head -n 1 "$doc/copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "copyright does not start with the DEP-5 Format line"
# A licence has its text where a License line is followed by indented lines.
untexted=$(awk '
  /^License: / { name = $2; named[name] = 1; next }
  name != "" && /^ / { texted[name] = 1; next }
  { name = "" }
  END { for (n in named) if (!(n in texted)) print n }' "$doc/copyright")
[ -z "$untexted" ] || fail "copyright names licences without their text: $untexted"

# The libraries FILE names itself (its NEEDED entries), as ldd finds them: what its package's
# Depends must cover. The libraries those load in turn come with their own packages' Depends
# (libpng's zlib, libtiff's coders).
direct_libraries() {
  local file=$1 names
  names=" $(objdump -p "$file" | awk '$1 == "NEEDED" {print $2}' | tr '\n' ' ') "
  ldd "$file" | awk -v names="$names" '$2 == "=>" && $3 ~ /^\// && index(names, " " $1 " ") {print $3}'
}

# Every library the packaged program loads must come from a package that Depends names.
needed=()
while read -r lib; do
  owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(realpath "$lib")") || fail "no package owns $lib"
  needed+=("${owner%%:*}")
done < <(direct_libraries "$tmp/root/usr/bin/GradSolve")
[ ${#needed[@]} -gt 0 ] || fail "ldd found no libraries"
for pkg in libfftw3-double3 "${needed[@]}"; do
  [[ ", $depends," == *", $pkg "* || ", $depends," == *", $pkg,"* ]] || fail "Depends lacks $pkg"
done
# Depends names every package whose shared library FILE loads (its own library aside).
depends_cover_libraries() {
  local deb=$1 file=$2 lib owner
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  while read -r lib; do
    owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(realpath "$lib")") || fail "no package owns $lib"
    owner=${owner%%:*}
    [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
      fail "$(basename "$deb"): Depends lacks $owner"
  done < <(direct_libraries "$file")
}

# The library packages: PACKAGE, then its files (without its documents) one a line.
check_package() {
  local name=$1 files=$2 deb root doc
  deb=$tmp/out/${name}_${version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || fail "no $(basename "$deb"); made: $(ls "$tmp/out")"
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$name: Package $(dpkg-deb -f "$deb" Package)"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: Version $(dpkg-deb -f "$deb" Version)"
  contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
  want=$(printf '%s\n' $files ./usr/share/doc/$name/changelog.gz ./usr/share/doc/$name/copyright | sort)
  [ "$contents" = "$want" ] || fail "$name holds"$'\n'"$contents"$'\n'"instead of"$'\n'"$want"
  root=$tmp/$name
  dpkg-deb -x "$deb" "$root"
  doc=$root/usr/share/doc/$name
  same_gzip "$doc/changelog.gz" "$build/packaging/changelog"
  cmp "$source/packaging/copyright" "$doc/copyright" || fail "$name: copyright differs"
}
lib=./usr/$libdir
check_package libgradsolve0 "$lib/libgradsolve.so.0 $lib/libgradsolve.so.0.1.0"
so=$tmp/libgradsolve0/usr/$libdir/libgradsolve.so.0.1.0
depends_cover_libraries "$tmp/out/libgradsolve0_${version}_$(dpkg --print-architecture).deb" "$so"
shlibs=$(dpkg-deb -I "$tmp/out/libgradsolve0_${version}_$(dpkg --print-architecture).deb" shlibs)
[ "$shlibs" = "libgradsolve 0 libgradsolve0 (>= $version)" ] || fail "libgradsolve0: shlibs $shlibs"

check_package libgradsolve-dev "./usr/include/gradsolve.h $lib/libgradsolve.so $lib/libgradsolve.a
  $lib/pkgconfig/gradsolve.pc $lib/cmake/GradSolve/GradSolveConfig.cmake
  $lib/cmake/GradSolve/GradSolveConfigVersion.cmake $lib/cmake/GradSolve/GradSolveTargets.cmake
  $lib/cmake/GradSolve/GradSolveTargets-$config.cmake"
dev_depends=$(dpkg-deb -f "$tmp/out/libgradsolve-dev_${version}_$(dpkg --print-architecture).deb" Depends)
[[ "$dev_depends" == *"libgradsolve0 (= $version)"* && "$dev_depends" == *libfftw3-dev* ]] ||
  fail "libgradsolve-dev: Depends: $dev_depends"
grep -qx 'prefix=/usr' "$tmp/libgradsolve-dev/usr/$libdir/pkgconfig/gradsolve.pc" ||
  fail "gradsolve.pc does not name the prefix /usr"

debs=("$deb" "$tmp"/out/libgradsolve*.deb)
if [ -n "$python_version" ]; then
  module=_gradsolve.cpython-${python_version/./}-$(dpkg-architecture -qDEB_HOST_MULTIARCH).so
  py=./usr/lib/python3/dist-packages/gradsolve
  check_package python3-gradsolve "$py/__init__.py $py/__init__.pyi $py/py.typed $py/$module"
  pydeb=$tmp/out/python3-gradsolve_${version}_$(dpkg --print-architecture).deb
  depends_cover_libraries "$pydeb" "$tmp/python3-gradsolve/$py/$module"
  py_depends=$(dpkg-deb -f "$pydeb" Depends)
  for pkg in "libgradsolve0 (= $version)" "python3 (>= $python_version~)" python3-numpy; do
    [[ "$py_depends" == *"$pkg"* ]] || fail "python3-gradsolve: Depends lacks $pkg: $py_depends"
  done
  debs+=("$pydeb")
fi

if [ -n "$mpirun" ]; then
  check_package gradsolve-mpi "./usr/bin/GradSolve-mpi ./usr/share/man/man1/GradSolve-mpi.1.gz"
  mpideb=$tmp/out/gradsolve-mpi_${version}_$(dpkg --print-architecture).deb
  same_gzip "$tmp/gradsolve-mpi/usr/share/man/man1/GradSolve-mpi.1.gz" "$source/doc/GradSolve-mpi.1"
  # The libraries the program names itself (objdump, of dpkg-dev's binutils); Open MPI's own
  # (hwloc, libevent) come with its package's Depends.
  while read -r needed_lib; do
    # The dynamic loader is libc6's.
    [[ $needed_lib == ld-linux* ]] && continue
    path=$(ldd "$tmp/gradsolve-mpi/usr/bin/GradSolve-mpi" | awk -v l="$needed_lib" '$1 == l {print $3}')
    [ -n "$path" ] || fail "gradsolve-mpi: $needed_lib not found"
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")") || fail "no package owns $path"
    owner=${owner%%:*}
    [[ ", $(dpkg-deb -f "$mpideb" Depends)," == *", $owner "* ||
      ", $(dpkg-deb -f "$mpideb" Depends)," == *", $owner,"* ]] || fail "gradsolve-mpi: Depends lacks $owner"
  done < <(objdump -p "$tmp/gradsolve-mpi/usr/bin/GradSolve-mpi" | awk '$1 == "NEEDED" {print $2}')
  mpi_depends=$(dpkg-deb -f "$mpideb" Depends)
  for pkg in openmpi-bin libfftw3-mpi3 libfftw3-double3; do
    [[ ", $mpi_depends," == *", $pkg "* || ", $mpi_depends," == *", $pkg,"* ]] ||
      fail "gradsolve-mpi: Depends lacks $pkg: $mpi_depends"
  done
  debs+=("$mpideb")
fi

# Debian's own checker: no error and no warning (its notices and infos are not faults).
if command -v lintian >/dev/null; then
  for d in "${debs[@]}"; do
    lintian --fail-on error,warning "$d" >"$tmp/lintian.log" 2>&1 ||
      { cat "$tmp/lintian.log" >&2; fail "lintian reports errors or warnings for $(basename "$d") (above)"; }
    ! grep -E '^[EW]: ' "$tmp/lintian.log" >&2 || fail "lintian reports errors or warnings for $(basename "$d") (above)"
  done
  echo "lintian: no error, no warning in ${#debs[@]} packages"
else
  echo "lintian is not installed: the packages were not checked with it"
fi
echo "debian packages: ok"
