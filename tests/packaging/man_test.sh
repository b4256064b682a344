#!/usr/bin/env bash
# The manual pages render without a warning, and GradSolve's shows every line the program's
# sources print, with each conversion (%s, %d, %f) standing for a word of the page.
#   man_test.sh SOURCE_DIR
set -euo pipefail
source=$1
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
