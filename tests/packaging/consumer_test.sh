#!/usr/bin/env bash
# Programs built against the install tree as its users build them: with pkg-config (C99) and
# with find_package(GradSolve) (C, C++, the static library), each run and checked; the shared
# library exports the C interface alone; the README's C example prints what the README shows;
# and the installed Python module imports and loads the installed library.
#   consumer_test.sh BUILD_DIR SOURCE_DIR PYTHON SANITIZER_FLAGS PRELOAD
# PYTHON is the interpreter the module was built for, or empty when it was not built;
# SANITIZER_FLAGS are the flags an instrumented library's consumers need (or empty), PRELOAD the
# sanitizer runtimes an uninstrumented interpreter must load first.
set -euo pipefail
build=$1
source=$2
python=$3
sanitize=$4
preload=$5
. "$(dirname "$0")/common.sh"

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(echo "$prefix"/lib/*/pkgconfig/gradsolve.pc)
libdir=${libdir%/pkgconfig/gradsolve.pc}
[ -f "$libdir/libgradsolve.so.0" ] || fail "no libgradsolve.so.0 in $libdir"

# The SONAME, and no symbol but the gs_ functions (and their version node).
soname=$(readelf -d "$libdir/libgradsolve.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libgradsolve.so.0 ] || fail "SONAME is $soname"
others=$(nm -D --defined-only "$libdir/libgradsolve.so.0" | awk '{print $3}' |
  grep -v -e '^gs_[a-z0-9_]*@@GRADSOLVE_0$' -e '^GRADSOLVE_0$' || true)
[ -z "$others" ] || fail "libgradsolve.so.0 exports more than gs_:"$'\n'"$others"

cat >"$tmp/want" <<'END'
libgradsolve 0.1.0
-1.500 0.500 2.500
-0.500 -0.500 -0.500
invalid size: width and height must be at least 1
Mean square error = 0.000000
1 2001 64536
0 0 0
END
check() {
  local name=$1 program=$2
  "$program" >"$tmp/$name.out" 2>"$tmp/$name.err" || fail "$name: exit status $? ($(cat "$tmp/$name.err"))"
  diff "$tmp/want" "$tmp/$name.out" || fail "$name printed other lines (above)"
  [ ! -s "$tmp/$name.err" ] || fail "$name wrote to standard error: $(cat "$tmp/$name.err")"
}
consumer=$(dirname "$0")/consumer

# pkg-config, from C99 with every warning an error.
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -pedantic -Wall -Wextra -Werror $sanitize $(pkg-config --cflags gradsolve) \
  "$consumer/consumer.c" -o "$tmp/pkgconfig_c" $(pkg-config --libs gradsolve) -Wl,-rpath,"$libdir"
check pkgconfig_c "$tmp/pkgconfig_c"

# The README's C example, built as it says, prints what it shows.
readme=$source/README.md
awk '/^```c$/ { on = 1; next } on && /^```$/ { exit } on' "$readme" >"$tmp/example.c"
awk '/^```c$/ { c = 1 } c && /^```text$/ { on = 1; next } on && /^```$/ { exit } on' "$readme" \
  >"$tmp/example.want"
[ -s "$tmp/example.c" ] && [ -s "$tmp/example.want" ] || fail "no C example and its output in the README"
# Built by the README's own command (run in the folder of example.c, with the consumers' flags),
# it starts with nothing on the loader's path: the run path the command writes finds the library.
awk '/^```c$/ { c = 1 } c && /^```sh$/ { on = 1; next } on && /^```$/ { exit } on' "$readme" \
  >"$tmp/example.sh"
grep -q 'example.c' "$tmp/example.sh" || fail "no build command for the README's C example"
(cd "$tmp" && CFLAGS="-pedantic -Wall -Wextra -Werror $sanitize" \
  bash -c "set -e; $(sed 's/^cc /cc $CFLAGS -o example /' "$tmp/example.sh")") ||
  fail "the README's build command for its C example failed"
env -u LD_LIBRARY_PATH "$tmp/example" >"$tmp/example.out" || fail "the README's C example failed"
diff "$tmp/example.want" "$tmp/example.out" || fail "the README's C example printed other lines (above)"
# Without the run path it does not start, as the README says, unless LD_LIBRARY_PATH names the
# directory.
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 $sanitize "$tmp/example.c" -o "$tmp/no_rpath" $(pkg-config --cflags --libs gradsolve)
status=0
env -u LD_LIBRARY_PATH "$tmp/no_rpath" >/dev/null 2>"$tmp/no_rpath.err" || status=$?
[ "$status" -ne 0 ] && grep -q 'libgradsolve.so.0: cannot open shared object file' "$tmp/no_rpath.err" ||
  fail "built without the run path the example started, or said otherwise: $(cat "$tmp/no_rpath.err")"
LD_LIBRARY_PATH=$libdir "$tmp/no_rpath" >"$tmp/no_rpath.out" || fail "LD_LIBRARY_PATH did not find the library"
diff "$tmp/example.want" "$tmp/no_rpath.out" || fail "the example under LD_LIBRARY_PATH printed other lines"

# find_package, the targets GradSolve::gradsolve and GradSolve::gradsolve_static.
cmake -S "$consumer" -B "$tmp/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  >"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log" >&2; fail "the consumer project did not configure"; }
cmake --build "$tmp/cmake" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "the consumer project did not build"; }
for program in consumer_c consumer_cxx consumer_static; do
  check "$program" "$tmp/cmake/$program"
done
# The imported shared target runs against the installed library; the static program needs none.
# (Whole outputs are searched: grep -q would end a pipe early, and pipefail fail it.)
loads=$(ldd "$tmp/cmake/consumer_cxx")
[[ "$loads" == *"libgradsolve.so.0 => $libdir/"* ]] ||
  fail "consumer_cxx does not load $libdir/libgradsolve.so.0:"$'\n'"$loads"
needs=$(readelf -d "$tmp/cmake/consumer_static")
[[ "$needs" != *libgradsolve* ]] || fail "consumer_static needs libgradsolve.so"

# The module from the install tree, which finds the installed library through its run path.
if [ -n "$python" ]; then
  site=$(echo "$prefix"/lib/python3*/dist-packages)
  [ -d "$site/gradsolve" ] || fail "no gradsolve package under $prefix/lib"
  # The interpreter's own allocations are not ours to check for leaks.
  loaded=$(cd "$tmp" && PYTHONPATH=$site LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 "$python" -c '
import gradsolve
assert gradsolve.reconstruct([[2.0, 0.0]], [[0.0, 0.0]]).tolist() == [[-1.0, 1.0]]
print(gradsolve.__file__)
print(*sorted({l.split()[-1] for l in open("/proc/self/maps") if "libgradsolve" in l}))')
  want=$(printf '%s\n' "$site/gradsolve/__init__.py" "$libdir/libgradsolve.so.0.1.0")
  [ "$loaded" = "$want" ] || fail "the installed module loaded"$'\n'"$loaded"
fi
echo "consumers: pkg-config, find_package (C, C++, static) and Python ok"
