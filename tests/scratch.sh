# shellcheck shell=sh
# Sourced by the shell tests: a scratch directory $tmp, removed when the test
# ends, and fail MESSAGE, which ends the test with status 1.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vardelix-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
