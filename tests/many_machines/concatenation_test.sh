#!/bin/sh
# Data files concatenated are the data file of the same runs appended in
# that order, and evaluate to the same report; sets in another order give
# the same histogram and summary, while -F and -L count sets in file order.
# Also with counts above 2^32 - 1, which a data file holds as several
# records of one value.
. "$(dirname "$0")/lib.sh"

random_file "$SCRATCH/f1.bin" 30000 11
random_file "$SCRATCH/f2.bin" 20002 12
random_file "$SCRATCH/f3.bin" 9000 13

# appended DIR FILE...: in an empty DIR, one `vardelix -a -m 16` run per FILE.
appended() {
  dir=$1
  shift
  mkdir "$dir" || return 1
  for f; do
    (cd "$dir" && "$VARDELIX_BIN" -a -m 16 "$f" >/dev/null) || return 1
  done
}

# evaluate DIR OPTIONS...: the report on DIR's data file alone (standard
# input is empty, so the run gathers nothing).
evaluate() {
  dir=$1
  shift
  (cd "$dir" && "$VARDELIX_BIN" -m 16 "$@" </dev/null)
}

appended "$SCRATCH/a" "$SCRATCH/f1.bin" "$SCRATCH/f2.bin"
appended "$SCRATCH/b" "$SCRATCH/f3.bin"
appended "$SCRATCH/appended" "$SCRATCH/f1.bin" "$SCRATCH/f2.bin" "$SCRATCH/f3.bin"
mkdir "$SCRATCH/cat" "$SCRATCH/reversed"
cat "$SCRATCH/a/vardelix.dat" "$SCRATCH/b/vardelix.dat" >"$SCRATCH/cat/vardelix.dat"
cat "$SCRATCH/b/vardelix.dat" "$SCRATCH/a/vardelix.dat" >"$SCRATCH/reversed/vardelix.dat"

check_same_file "two data files concatenated: the file of the runs appended" \
  "$SCRATCH/appended/vardelix.dat" "$SCRATCH/cat/vardelix.dat"

# The whole report and every choice of sets agree.
while read -r options; do
  # shellcheck disable=SC2086 # the options are words
  evaluate "$SCRATCH/appended" $options >"$SCRATCH/expected.txt"
  # shellcheck disable=SC2086
  evaluate "$SCRATCH/cat" $options >"$SCRATCH/actual.txt"
  check "evaluate $options: a report" test -s "$SCRATCH/expected.txt"
  check_same_file "evaluate $options: concatenated as appended" "$SCRATCH/expected.txt" "$SCRATCH/actual.txt"
done <<'EOF'
-p -e -s
-s -F 2
-p -s -L 2
-p -F 2 -L 2
-s -F 3 -L 3
EOF

# Another order: the same histogram and summary...
evaluate "$SCRATCH/cat" -p -e -s >"$SCRATCH/expected.txt"
evaluate "$SCRATCH/reversed" -p -e -s >"$SCRATCH/actual.txt"
check_same_file "sets in another order: same listings and summary" "$SCRATCH/expected.txt" "$SCRATCH/actual.txt"
# ...but set 1 is the first set of the file: f1 there, f3 here.
for pair in "cat f1" "reversed f3"; do
  # shellcheck disable=SC2086 # two words
  set -- $pair
  evaluate "$SCRATCH/$1" -p -s -L 1 >"$SCRATCH/actual.txt"
  "$VARDELIX_BIN" -m 16 -p -s "$SCRATCH/$2.bin" >"$SCRATCH/expected.txt"
  check_same_file "$1: -L 1 is the file's first set, $2" "$SCRATCH/expected.txt" "$SCRATCH/actual.txt"
done

# Counts above 2^32 - 1. The encoder writes sets of the documented format:
# a header (records of the set, header included; m), then (count, value)
# records, unsigned 32-bit little-endian, a count above 2^32 - 1 split over
# several records of the same value. Its arguments: m, then value:count.
encode() {
  python3 -c 'import struct, sys
m = int(sys.argv[1])
records = []
for pair in sys.argv[2:]:
    value, count = map(int, pair.split(":"))
    while count > 0xFFFFFFFF:
        records.append((0xFFFFFFFF, value))
        count -= 0xFFFFFFFF
    records.append((count, value))
out = struct.pack("<II", len(records) + 1, m)
out += b"".join(struct.pack("<II", c, v) for c, v in records)
sys.stdout.buffer.write(out)' "$@"
}
big=$((3 * 4294967295 + 5))
encode 16 8:$big 7:4294967296 9:4294967296 6:1000 10:999 >"$SCRATCH/big.dat"
check_eq "encoder: a count of 3 x (2^32 - 1) + 5 takes 4 records, 2^32 takes 2" \
  $(((1 + 4 + 2 + 2 + 1 + 1) * 8)) "$(wc -c <"$SCRATCH/big.dat")"

# A run appended to that file by vardelix, against the file and the run's
# set (from vardelix-set) concatenated.
mkdir "$SCRATCH/big-appended" "$SCRATCH/big-cat"
cp "$SCRATCH/big.dat" "$SCRATCH/big-appended/vardelix.dat"
(cd "$SCRATCH/big-appended" && "$VARDELIX_BIN" -a -m 16 "$SCRATCH/f1.bin" >/dev/null)
VARDELIX=$VARDELIX_BIN "$VARDELIX_SET" -m 16 "$SCRATCH/f1.bin" >"$SCRATCH/f1.set"
cat "$SCRATCH/big.dat" "$SCRATCH/f1.set" >"$SCRATCH/big-cat/vardelix.dat"
check_same_file "large counts: concatenated as appended" \
  "$SCRATCH/big-appended/vardelix.dat" "$SCRATCH/big-cat/vardelix.dat"
evaluate "$SCRATCH/big-appended" -p -e -s >"$SCRATCH/expected.txt"
evaluate "$SCRATCH/big-cat" -p -e -s >"$SCRATCH/actual.txt"
check_same_file "large counts: same report" "$SCRATCH/expected.txt" "$SCRATCH/actual.txt"

# The counts come out whole: each value's count in the -p listing is the
# encoded count plus f1's, and the number of observations is their sum.
"$VARDELIX_BIN" -m 16 -p "$SCRATCH/f1.bin" >"$SCRATCH/f1.txt"
evaluate "$SCRATCH/big-cat" -p >"$SCRATCH/listing.txt"
python3 - "$SCRATCH/f1.txt" "$SCRATCH/listing.txt" "$big" >"$SCRATCH/sums.txt" <<'EOF'
import sys
encoded = {8: int(sys.argv[3]), 7: 2**32, 9: 2**32, 6: 1000, 10: 999}
expected = dict(encoded)
for line in open(sys.argv[1]):
    value, count = map(int, line.split()[:2])
    expected[value] = expected.get(value, 0) + count
actual = {int(l.split()[0]): int(l.split()[1]) for l in open(sys.argv[2])}
for value in sorted(set(expected) | set(actual)):
    if expected.get(value) != actual.get(value):
        print("value %d: expected %s, listed %s" % (value, expected.get(value), actual.get(value)))
print("total", sum(expected.values()))
EOF
check_eq "large counts: every count of the -p listing" "" "$(grep '^value' "$SCRATCH/sums.txt")"
total=$(sed -n 's/^total //p' "$SCRATCH/sums.txt")
check "large counts: more observations than 2^32 - 1" test "$total" -gt 4294967295
check_eq "large counts: number of observations" "$total" \
  "$(sed -n 's/^number of observations [. ]* //p' "$SCRATCH/expected.txt")"
check_eq "large counts: observation sets" 2 "$(sets_line "$SCRATCH/expected.txt")"

# The other order evaluates alike.
mkdir "$SCRATCH/big-reversed"
cat "$SCRATCH/f1.set" "$SCRATCH/big.dat" >"$SCRATCH/big-reversed/vardelix.dat"
evaluate "$SCRATCH/big-reversed" -p -e -s >"$SCRATCH/actual.txt"
check_same_file "large counts, other order: same report" "$SCRATCH/expected.txt" "$SCRATCH/actual.txt"

finish
