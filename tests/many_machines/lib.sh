# shellcheck shell=sh disable=SC2034 # sourced: the names are used by the tests
# Shared by the many-machines tests, sourced with the binary and the source
# tree as $1 and $2: assertions, a scratch directory removed on exit, and
# seeded random data.

VARDELIX_BIN=${1:?"usage: $0 VARDELIX_BINARY SOURCE_DIR"}
SOURCE_DIR=${2:?"usage: $0 VARDELIX_BINARY SOURCE_DIR"}
VARDELIX_SET=$SOURCE_DIR/companions/vardelix-set
RECIPES=$SOURCE_DIR/recipes
failures=0

# A failed check is reported and counted; the script goes on, and exits 1 at
# the end (finish) when any check failed.
check() {
  what=$1
  shift
  if "$@"; then
    return 0
  fi
  printf 'FAIL: %s\n' "$what" >&2
  failures=$((failures + 1))
  return 1
}

# check_eq WHAT EXPECTED ACTUAL
check_eq() {
  if [ "$2" = "$3" ]; then
    return 0
  fi
  printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3" >&2
  failures=$((failures + 1))
  return 1
}

# check_same_file WHAT EXPECTED_FILE ACTUAL_FILE: byte for byte.
check_same_file() {
  if cmp -s "$2" "$3"; then
    return 0
  fi
  printf 'FAIL: %s (%s and %s differ)\n' "$1" "$2" "$3" >&2
  diff "$2" "$3" 2>/dev/null | head -20 >&2
  failures=$((failures + 1))
  return 1
}

# check_empty_dir WHAT DIR: nothing in DIR, hidden files included.
check_empty_dir() {
  left=$(ls -A "$2")
  check_eq "$1: nothing left in $2" "" "$left"
}

finish() {
  if [ "$failures" -ne 0 ]; then
    printf '%s: %d check(s) failed\n' "$(basename "$0")" "$failures" >&2
    exit 1
  fi
  printf '%s: all checks passed\n' "$(basename "$0")"
  exit 0
}

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/vardelix-test.XXXXXX") || exit 1
trap 'rm -rf "$SCRATCH"' EXIT

# random_file PATH BYTES SEED: the same bytes for the same seed, every run.
random_file() {
  python3 -c 'import random, sys
sys.stdout.buffer.write(random.Random(int(sys.argv[2])).randbytes(int(sys.argv[1])))' "$2" "$3" >"$1"
}

# The report minus its "observation sets" line, which counts sets rather
# than data.
without_sets_line() {
  grep -v '^observation sets ' "$1"
}

# sets_line REPORT: the number on the report's "observation sets" line.
sets_line() {
  sed -n 's/^observation sets [. ]* //p' "$1"
}
