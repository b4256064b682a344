#!/usr/bin/env bash
# The Debian package: its file name, its fields, exactly the program, its compressed manual page,
# its copyright and changelog; a Depends that names the package of every shared library the
# program loads, so that apt can install it on a machine that has none of them; and no error or
# warning from lintian when it is installed.
#   deb_test.sh BUILD_DIR VERSION SOURCE_DIR
set -euo pipefail
build=$1
version=$2
source=$3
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

# Every library the packaged program loads must come from a package that Depends names.
needed=()
while read -r lib; do
  owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(realpath "$lib")") || fail "no package owns $lib"
  needed+=("${owner%%:*}")
done < <(ldd "$tmp/root/usr/bin/GradSolve" | awk '$2 == "=>" && $3 ~ /^\// {print $3}')
[ ${#needed[@]} -gt 0 ] || fail "ldd found no libraries"
for pkg in libfftw3-double3 "${needed[@]}"; do
  [[ ", $depends," == *", $pkg "* || ", $depends," == *", $pkg,"* ]] || fail "Depends lacks $pkg"
done
# Debian's own checker: no error and no warning (its notices and infos are not faults).
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1 ||
    { cat "$tmp/lintian.log" >&2; fail "lintian reports errors or warnings (above)"; }
  ! grep -E '^[EW]: ' "$tmp/lintian.log" >&2 || fail "lintian reports errors or warnings (above)"
  echo "lintian: no error, no warning"
else
  echo "lintian is not installed: the package was not checked with it"
fi
echo "debian package: ok"
