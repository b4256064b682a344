#!/usr/bin/env bash
# The manual pages render without a warning, and GradSolve's shows every line the program's
# sources print, with each conversion (%s, %d, %f) standing for a word of the page. Given the
# programs, GradSolve-mpi's page lists every option it takes, and every option of GradSolve's that
# it refuses with the line it refuses it with, and shows its usage line and synopsis.
#   man_test.sh SOURCE_DIR [GRADSOLVE [GRADSOLVE_MPI MPIRUN]]
set -euo pipefail
source=$1
program=${2:-}
mpi_program=${3:-}
mpirun=${4:-}
page=$source/doc/GradSolve.1
. "$(dirname "$0")/common.sh"

# The default device, and the two a terminal's man uses (a character missing from ASCII warns).
for p in "$page" "$source/doc/GradSolve-mpi.1"; do
  for device in ps utf8 ascii; do
    warnings=$(groff -ww -man -T"$device" -z "$p" 2>&1) || fail "groff -T$device failed on $p: $warnings"
    [ -z "$warnings" ] || fail "groff -T$device warnings on $p:"$'\n'"$warnings"
  done
done

# Plain text, one wide line per paragraph, so that no message is broken across lines.
text=$(groff -man -Tascii -rLL=300n -P-c -P-b -P-u -P-o "$page" 2>/dev/null)

# Every format the program prints a line with: the literal (adjacent literals joined, as the
# compiler joins them) of each printf call and of each call of app/messages.cpp's formatted.
mapfile -t formats < <(find "$source/src" -name '*.cpp' -print0 | xargs -0 perl -0777 -ne '
  while (/\b(?:printf|formatted)\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)/g) {
    my ($literals, $format) = ($1, "");
    $format .= $1 while $literals =~ /"((?:[^"\\]|\\.)*)"/g;
    $format =~ s/\\n$//;
    print "$format\n";
  }')
checked=0
for f in "${formats[@]}"; do
  # A format of conversions alone ("%s") prints text named elsewhere.
  [ -n "$(printf '%s' "$f" | sed -E 's/%[-0-9.]*[a-z]//g; s/[[:space:]]//g')" ] || continue
  re=$(printf '%s' "$f" | sed -E 's/[][\.*^$+?(){}|/]/\\&/g; s/%[-0-9.]*[a-z]/.+/g')
  grep -qE "^ *$re *\$" <<<"$text" || fail "the manual page lacks the line \"$f\""
  checked=$((checked + 1))
done
[ "$checked" -ge 40 ] || fail "found only $checked messages in the sources"
echo "manual page: $checked messages found; no warnings"

[ -n "$program" ] && [ -n "$mpi_program" ] || exit 0
mpi_program=$(realpath "$mpi_program")

# Plain text as above; its OPTIONS section alone, where each option it takes heads a paragraph.
mpi_text=$(groff -man -Tascii -rLL=300n -P-c -P-b -P-u -P-o "$source/doc/GradSolve-mpi.1" 2>/dev/null)
options=$(sed -n '/^OPTIONS$/,/^EXIT STATUS$/p' <<<"$mpi_text")
launch=(timeout 120 "$mpirun" --oversubscribe --bind-to none -n 1)
[ "$(id -u)" -ne 0 ] || launch+=(--allow-run-as-root)
# mpi ARGS...: GradSolve-mpi's standard output on one rank, then its exit status on a line.
mpi() {
  local status=0
  (cd "$tmp" && "${launch[@]}" "$mpi_program" "$@" 2>/dev/null) || status=$?
  echo "status $status"
}
# The options a help text lists: "  --threads N  ..." gives --threads, "  -h, --help" both.
help_options() { grep -oE '^  -[^ ,]*(, -[^ ,]*)?' | tr -d ' ' | tr ',' '\n'; }
escaped() { printf '%s' "$1" | sed -E 's/[][\.*^$+?(){}|/]/\\&/g'; }

mpi_help=$(mpi --help)
[ "$(tail -n 1 <<<"$mpi_help")" = "status 0" ] || fail "GradSolve-mpi --help failed: $mpi_help"
mapfile -t takes < <(help_options <<<"$mpi_help")
mapfile -t every < <("$program" --help | help_options)
[ "${#takes[@]}" -ge 5 ] || fail "GradSolve-mpi's help lists only: ${takes[*]}"
for o in "${takes[@]}"; do
  grep -qE -- "^ {7}([^ ]+, )?$(escaped "$o")([ ,=]|\$)" <<<"$options" ||
    fail "GradSolve-mpi's page has no paragraph for its option $o"
done
refused=0
for o in "${every[@]}"; do
  printf '%s\n' "${takes[@]}" | grep -qxF -- "$o" && continue
  got=$(mpi "$o" x.pgm)
  line="Unknown option $o (a file name starting with - goes after --)"
  [ "$(head -n 1 <<<"$got")" = "$line" ] && [ "$(tail -n 1 <<<"$got")" = "status 2" ] ||
    fail "GradSolve-mpi $o x.pgm does not say \"$line\" with status 2: $got"
  grep -qE -- "(^|[ (])$(escaped "$o")([ ,.)]|\$)" <<<"$options" ||
    fail "GradSolve-mpi's page does not name $o among the options it refuses"
  refused=$((refused + 1))
done
[ "$refused" -ge 1 ] || fail "GradSolve-mpi refuses none of GradSolve's options"
grep -qE "^ *Unknown option .+ \(a file name starting with - goes after --\)\$" <<<"$options" ||
  fail "GradSolve-mpi's page lacks the line it refuses those options with"
# The usage line alone, and a usage error's line and synopsis: every line on the page.
for args in "" "--bogus x.pgm"; do
  # shellcheck disable=SC2086 # the arguments are words
  while IFS= read -r l; do
    case $l in "status "* | "Unknown option"*) continue ;; esac
    grep -qE "^ *$(escaped "$l") *\$" <<<"$mpi_text" || fail "GradSolve-mpi's page lacks the line \"$l\""
  done < <(mpi $args)
done
echo "GradSolve-mpi's page: ${#takes[@]} options taken, $refused refused, as the program says"
