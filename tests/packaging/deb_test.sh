#!/usr/bin/env bash
# The Debian package: its file name, its fields, exactly the program and its manual page, and a
# Depends that names the package of every shared library the program loads, so that apt can
# install it on a machine that has none of them.
#   deb_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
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
want=$'./usr/bin/GradSolve\n./usr/share/man/man1/GradSolve.1'
[ "$contents" = "$want" ] || fail "package holds"$'\n'"$contents"

# Every library the packaged program loads must come from a package that Depends names.
dpkg-deb -x "$deb" "$tmp/root"
needed=()
while read -r lib; do
  owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(realpath "$lib")") || fail "no package owns $lib"
  needed+=("${owner%%:*}")
done < <(ldd "$tmp/root/usr/bin/GradSolve" | awk '$2 == "=>" && $3 ~ /^\// {print $3}')
[ ${#needed[@]} -gt 0 ] || fail "ldd found no libraries"
for pkg in libfftw3-double3 "${needed[@]}"; do
  [[ ", $depends," == *", $pkg "* || ", $depends," == *", $pkg,"* ]] || fail "Depends lacks $pkg"
done
echo "debian package: ok"
