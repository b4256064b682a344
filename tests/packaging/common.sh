# Sourced by the packaging tests: a scratch folder removed on exit, and fail MESSAGE.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# same_gzip FILE SOURCE: FILE is SOURCE as gzip -9n makes it, no name or time in its header, so
# that the bytes depend on the content alone.
same_gzip() {
  gzip -9n -c "$2" | cmp -s - "$1" || fail "$1 is not $2 compressed with gzip -9n"
}
