#!/bin/sh
# The GNU parallel recipe for real, on two simulated hosts (fake-ssh runs each
# host's commands on this machine in a directory of its own): the sets of
# the shards, gathered and evaluated once, report what one run over all the
# bytes reports; a failing shard leaves no data file.
. "$(dirname "$0")/lib.sh"

if ! command -v parallel >/dev/null; then
  echo "GNU parallel is not installed (tools/install-deps installs it)" >&2
  exit 1
fi

# --will-cite: no citation notice in the test's output.
PARALLEL=--will-cite
FAKE_SSH_ROOT=$SCRATCH/hosts
VARDELIX=$VARDELIX_BIN
export PARALLEL FAKE_SSH_ROOT VARDELIX
fake_ssh=$SOURCE_DIR/tests/many_machines/fake-ssh
for host in hostA hostB; do
  mkdir -p "$FAKE_SSH_ROOT/$host/bin"
  ln -s "$VARDELIX_SET" "$FAKE_SSH_ROOT/$host/bin/vardelix-set"
  ln -s "$VARDELIX_BIN" "$FAKE_SSH_ROOT/$host/bin/vardelix"
done

# Seven shards of whole 64-bit windows, of different lengths; all.bin is
# their concatenation, in order.
mkdir "$SCRATCH/shards"
i=1
for words in 5000 4093 6151 17 5555 3001 4444; do
  random_file "$SCRATCH/shards/s$i.bin" $((words * 8)) "$i"
  i=$((i + 1))
done
shards=$(ls "$SCRATCH"/shards/s*.bin)
# shellcheck disable=SC2086 # the shard paths hold no blanks
cat $shards >"$SCRATCH/all.bin"
"$VARDELIX_BIN" -m 64 -p -s "$SCRATCH/all.bin" >"$SCRATCH/single.txt"
without_sets_line "$SCRATCH/single.txt" >"$SCRATCH/single.data.txt"

# check_gathered WHAT DIR SETS: DIR holds vardelix.dat, the report in
# DIR/report.txt equals the single run but for its "observation sets" line,
# which says SETS.
check_gathered() {
  check "$1: vardelix.dat made" test -s "$2/vardelix.dat"
  without_sets_line "$2/report.txt" >"$2/report.data.txt"
  check_same_file "$1: listing and summary of one run over all the bytes" \
    "$SCRATCH/single.data.txt" "$2/report.data.txt"
  check_eq "$1: observation sets" "$3" "$(sets_line "$2/report.txt")"
  check_eq "$1: no temporary file left" "$2/.vardelix.dat.*" "$(echo "$2"/.vardelix.dat.*)"
}

# Shards on a file system both hosts see; hostB drops the connection after
# its first job, which is retried, and must not add that attempt's set.
touch "$FAKE_SSH_ROOT/hostB/flaky"
mkdir "$SCRATCH/out1"
# shellcheck disable=SC2086
"$RECIPES/parallel-sets" -m 64 -S hostA,hostB --ssh "$fake_ssh" -C "$SCRATCH/out1" -r '-p -s' \
  $shards >"$SCRATCH/out1/report.txt"
check_eq "shards: status" 0 $?
check_gathered "shards" "$SCRATCH/out1" 7
check "shards: the flaky host dropped a job" test ! -e "$FAKE_SSH_ROOT/hostB/flaky"
joblog=$SCRATCH/out1/vardelix.joblog
check_eq "shards: the job log lists every shard once, done" 7 \
  "$(awk -F'\t' 'NR > 1 && $7 == 0 && $9 ~ /s[0-9]\.bin$/ { print $9 }' "$joblog" | sort -u | wc -l)"
check "shards: jobs ran on hostA" grep -q '	hostA	' "$joblog"
check "shards: jobs ran on hostB" grep -q '	hostB	' "$joblog"

# The same shards listed on standard input, hosts from an sshlogin file.
mkdir "$SCRATCH/out2"
printf '%s\n' "$fake_ssh hostA" "$fake_ssh hostB" >"$SCRATCH/sshlogins"
printf '%s\n' "$shards" |
  "$RECIPES/parallel-sets" -m 64 --sshloginfile "$SCRATCH/sshlogins" -C "$SCRATCH/out2" -r '-p -s' \
    >"$SCRATCH/out2/report.txt"
check_eq "shard list on standard input: status" 0 $?
check_gathered "shard list on standard input" "$SCRATCH/out2" 7

# A shard that fails on every host: nonzero status, no data file.
mkdir "$SCRATCH/out3"
# shellcheck disable=SC2086
"$RECIPES/parallel-sets" -m 64 -S hostA,hostB --ssh "$fake_ssh" -C "$SCRATCH/out3" \
  $shards "$SCRATCH/shards/missing.bin" >"$SCRATCH/out3.txt" 2>"$SCRATCH/out3.err"
status=$?
check "failing shard: nonzero status" test "$status" -ne 0
check "failing shard: no data file" test ! -e "$SCRATCH/out3/vardelix.dat"
check_eq "failing shard: only the job log left" vardelix.joblog "$(ls -A "$SCRATCH/out3")"
check "failing shard: nothing evaluated" test ! -s "$SCRATCH/out3.txt"
check "failing shard: says which" grep -q 'missing.bin: no such file' "$SCRATCH/out3.err"

# An existing data file is never replaced.
"$RECIPES/parallel-sets" -m 64 -C "$SCRATCH/out1" "$SCRATCH/shards/s1.bin" 2>"$SCRATCH/err"
check_eq "existing data file: status" 1 $?
check "existing data file: says so" grep -q 'vardelix.dat exists' "$SCRATCH/err"

# One file cut into blocks on the fly: windows of 24 bits every 32 bits, so
# blocks must be whole multiples of 4 bytes; 16000 bytes keeps every window
# whole, and each block is one set.
"$VARDELIX_BIN" -m 24 -j 8 -p -s "$SCRATCH/all.bin" >"$SCRATCH/single.txt"
without_sets_line "$SCRATCH/single.txt" >"$SCRATCH/single.data.txt"
mkdir "$SCRATCH/out4"
"$RECIPES/parallel-sets" -m 24 -j 8 -S hostA,hostB --ssh "$fake_ssh" -C "$SCRATCH/out4" -r '-p -s' \
  --pipepart 16000 "$SCRATCH/all.bin" >"$SCRATCH/out4/report.txt"
check_eq "pipepart: status" 0 $?
bytes=$(wc -c <"$SCRATCH/all.bin")
check_gathered "pipepart" "$SCRATCH/out4" $(((bytes + 15999) / 16000))

# Block sizes that would cut windows are refused before anything runs.
while IFS='|' read -r m j block multiple; do
  mkdir "$SCRATCH/out5"
  "$RECIPES/parallel-sets" -m "$m" ${j:+-j "$j"} --pipepart "$block" "$SCRATCH/all.bin" \
    >/dev/null 2>"$SCRATCH/err"
  check_eq "pipepart -m $m -j $j block $block: status" 1 $?
  check "pipepart -m $m -j $j block $block: a multiple of $multiple bytes" \
    grep -q "must be a multiple of $multiple bytes" "$SCRATCH/err"
  check_empty_dir "pipepart -m $m -j $j block $block" "$SCRATCH/out5"
  rm -rf "$SCRATCH/out5"
done <<'EOF'
24|8|4001|4
64||1020|8
12||1000|3
5|2|1K|7
EOF

# Data that lives on the hosts: a manifest of host and path, paths as each
# host sees them (relative to its home, absolute, with a blank).
mkdir -p "$FAKE_SSH_ROOT/hostA/data" "$FAKE_SSH_ROOT/hostB/data"
"$VARDELIX_BIN" -m 64 -p -s "$SCRATCH/all.bin" >"$SCRATCH/single.txt"
without_sets_line "$SCRATCH/single.txt" >"$SCRATCH/single.data.txt"
{
  echo "# host path"
  for i in 1 2 3 4 5 6 7; do
    if [ $((i % 2)) -eq 1 ]; then
      cp "$SCRATCH/shards/s$i.bin" "$FAKE_SSH_ROOT/hostA/data/shard $i.bin"
      echo "hostA data/shard $i.bin"
    else
      cp "$SCRATCH/shards/s$i.bin" "$FAKE_SSH_ROOT/hostB/data/s$i.bin"
      echo "hostB $FAKE_SSH_ROOT/hostB/data/s$i.bin"
    fi
  done
} >"$SCRATCH/manifest"
mkdir "$SCRATCH/out6"
"$RECIPES/parallel-sets" -m 64 --ssh "$fake_ssh" -C "$SCRATCH/out6" -r '-p -s' \
  --manifest "$SCRATCH/manifest" >"$SCRATCH/out6/report.txt"
check_eq "manifest: status" 0 $?
check_gathered "manifest" "$SCRATCH/out6" 7
check_eq "manifest: every job on the host of its shard" 7 \
  "$(awk -F'\t' 'NR > 1 && (($2 == "hostA" && $9 ~ /shard [1357]\.bin/) || ($2 == "hostB" && $9 ~ /hostB\/data\/s[246]\.bin/))' \
    "$SCRATCH/out6/vardelix.joblog" | wc -l)"

finish
