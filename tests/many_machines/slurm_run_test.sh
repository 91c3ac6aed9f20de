#!/bin/sh
# The Slurm recipe for real: a private single-node cluster (munged,
# slurmctld, slurmd from Debian's slurm-wlm packages, on free ports, with
# every file in a scratch directory) runs the job array over six shards and
# the dependent evaluation, which reports what one run over all the bytes
# reports; a failing task leaves no data file. Skipped (status 77) when
# Slurm is not installed or the test does not run as root.
. "$(dirname "$0")/lib.sh"

for program in munged slurmctld slurmd sbatch squeue sinfo scontrol; do
  if ! command -v "$program" >/dev/null && [ ! -x "/usr/sbin/$program" ]; then
    echo "SKIP: $program not found; install slurmctld, slurmd, slurm-client and munge to run this test" >&2
    exit 77
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: slurmd must run as root to start jobs" >&2
  exit 77
fi
PATH=$PATH:/usr/sbin

# munged checks that no one else can write where its socket and key live.
chmod 755 "$SCRATCH"
cluster=$SCRATCH/cluster
mkdir -m 755 "$cluster" "$cluster/state" "$cluster/spool"
pids=
stop_cluster() {
  for pid in $pids; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in $pids; do
    wait "$pid" 2>/dev/null
  done
  pids=
}
trap 'stop_cluster; rm -rf "$SCRATCH"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

show_logs() {
  for log in "$cluster"/*.log; do
    echo "--- $log" >&2
    tail -n 20 "$log" >&2
  done
}

head -c 1024 /dev/urandom >"$cluster/munge.key"
chmod 600 "$cluster/munge.key"
munged -F --socket="$cluster/munge.sock" --key-file="$cluster/munge.key" \
  --pid-file="$cluster/munged.pid" --log-file="$cluster/munged.log" \
  --seed-file="$cluster/munged.seed" 2>>"$cluster/munged.log" &
pids="$pids $!"

ports=$(python3 -c 'import socket
ss = [socket.socket() for _ in range(2)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in ss))')
# shellcheck disable=SC2086 # two numbers
set -- $ports
host=$(hostname -s)
cat >"$cluster/slurm.conf" <<EOF
ClusterName=vardelixtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$1
SlurmdPort=$2
AuthType=auth/munge
AuthInfo=socket=$cluster/munge.sock
CredType=cred/munge
SlurmUser=root
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
ReturnToService=2
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
SlurmdSpoolDir=$cluster/spool
StateSaveLocation=$cluster/state
SlurmctldLogFile=$cluster/slurmctld.log
SlurmdLogFile=$cluster/slurmd.log
NodeName=vardelixtest NodeHostname=$host NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
SLURM_CONF=$cluster/slurm.conf
export SLURM_CONF

i=0
while [ ! -S "$cluster/munge.sock" ] && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
slurmctld -D -f "$SLURM_CONF" 2>>"$cluster/slurmctld.log" &
pids="$pids $!"
slurmd -D -f "$SLURM_CONF" -N vardelixtest 2>>"$cluster/slurmd.log" &
pids="$pids $!"

# The node must be up within a minute.
i=0
until [ "$(sinfo -h -o %t 2>/dev/null)" = idle ]; do
  i=$((i + 1))
  if [ $i -gt 60 ]; then
    echo "FAIL: the single-node cluster did not come up within a minute" >&2
    show_logs
    exit 1
  fi
  sleep 1
done

# wait_for_jobs: until the queue is empty, at most two minutes.
wait_for_jobs() {
  i=0
  while [ -n "$(squeue -h 2>/dev/null)" ]; do
    i=$((i + 1))
    if [ $i -gt 120 ]; then
      echo "FAIL: jobs still queued after two minutes" >&2
      squeue >&2
      show_logs
      return 1
    fi
    sleep 1
  done
}

# The jobs find vardelix-set and vardelix on the PATH sbatch passes on.
mkdir "$SCRATCH/bin" "$SCRATCH/shards"
ln -s "$VARDELIX_SET" "$SCRATCH/bin/vardelix-set"
ln -s "$VARDELIX_BIN" "$SCRATCH/bin/vardelix"
PATH=$SCRATCH/bin:$PATH
export PATH
i=1
for words in 4000 3003 5000 11 4321 2500; do
  random_file "$SCRATCH/shards/s$i.bin" $((words * 8)) "$i"
  echo "$SCRATCH/shards/s$i.bin" >>"$SCRATCH/shards.txt"
  i=$((i + 1))
done
# shellcheck disable=SC2046 # the shard paths hold no blanks
cat $(cat "$SCRATCH/shards.txt") >"$SCRATCH/all.bin"
"$VARDELIX_BIN" -m 64 -p -s "$SCRATCH/all.bin" | without_sets_line /dev/stdin >"$SCRATCH/single.txt"

mkdir "$SCRATCH/run"
(cd "$SCRATCH/run" && "$RECIPES/slurm-submit" -m 64 -r '-p -s' "$SCRATCH/shards.txt") >"$SCRATCH/submit.txt"
check_eq "submit: status" 0 $?
check "submit: two job ids" grep -q '^array job [0-9]* (6 tasks), evaluation job [0-9]*$' "$SCRATCH/submit.txt"
wait_for_jobs
for id in 1 2 3 4 5 6; do
  check "array: sets/$id.dat" test -s "$SCRATCH/run/sets/$id.dat"
done
report=$(echo "$SCRATCH"/run/slurm-vardelix-evaluate-*.out)
check "evaluation: ran" test -s "$report"
without_sets_line "$report" >"$SCRATCH/report.txt"
check_same_file "evaluation: listing and summary of one run over all the bytes" \
  "$SCRATCH/single.txt" "$SCRATCH/report.txt"
check_eq "evaluation: observation sets" 6 "$(sets_line "$report")"
(cd "$SCRATCH/run/sets" && cat 1.dat 2.dat 3.dat 4.dat 5.dat 6.dat) >"$SCRATCH/in-order.dat"
check_same_file "evaluation: the sets in task order" "$SCRATCH/in-order.dat" "$SCRATCH/run/vardelix.dat"

# A task that fails: the evaluation never runs, no data file is made and no
# part of a set is left.
mkdir "$SCRATCH/fail"
cp "$SCRATCH/shards.txt" "$SCRATCH/fail.txt"
echo "$SCRATCH/shards/missing.bin" >>"$SCRATCH/fail.txt"
(cd "$SCRATCH/fail" && "$RECIPES/slurm-submit" -m 64 "$SCRATCH/fail.txt") >/dev/null
check_eq "failing task: submitted" 0 $?
wait_for_jobs
check "failing task: the other tasks stored their sets" test -s "$SCRATCH/fail/sets/6.dat"
check "failing task: no set of its own" test ! -e "$SCRATCH/fail/sets/7.dat"
check_eq "failing task: no partial set" "$SCRATCH/fail/sets/.*.dat.*" "$(echo "$SCRATCH"/fail/sets/.*.dat.*)"
check "failing task: no data file" test ! -e "$SCRATCH/fail/vardelix.dat"
check "failing task: no evaluation" test ! -e "$(echo "$SCRATCH"/fail/slurm-vardelix-evaluate-*.out)"
check "failing task: its output names the shard" grep -q 'missing.bin: no such file' "$SCRATCH"/fail/slurm-vardelix-sets-*_7.out

stop_cluster
finish
