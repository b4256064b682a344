# Sourced by the packaging tests: a scratch folder removed on exit, and fail MESSAGE.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
