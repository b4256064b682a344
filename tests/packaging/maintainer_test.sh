#!/usr/bin/env bash
# A packager's -DGRADSOLVE_MAINTAINER names the maintainer everywhere the package does: the
# changelog's signature and the package's Maintainer field (CPack's contact).
#   maintainer_test.sh SOURCE_DIR
set -euo pipefail
source=$1
. "$(dirname "$0")/common.sh"

maintainer="Ada Packager <ada@example.org>"
cmake -S "$source" -B "$tmp/build" -G Ninja -DGRADSOLVE_TESTS=OFF -DGRADSOLVE_BENCH=OFF \
  "-DGRADSOLVE_MAINTAINER=$maintainer" >"$tmp/cmake.log" 2>&1 ||
  { cat "$tmp/cmake.log" >&2; fail "cmake failed"; }
cmake --build "$tmp/build" --target compressed_docs >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log" >&2; fail "building the compressed documents failed"; }
signed=$(zcat "$tmp/build/packaging/changelog.gz" | dpkg-parsechangelog -l - -S Maintainer)
[ "$signed" = "$maintainer" ] || fail "the changelog is signed by $signed"
grep -qF "set(CPACK_PACKAGE_CONTACT \"$maintainer\")" "$tmp/build/CPackConfig.cmake" ||
  fail "the package's contact is not $maintainer"
echo "maintainer: $maintainer signs the changelog and the package"
