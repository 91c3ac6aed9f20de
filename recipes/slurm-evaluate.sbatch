#!/bin/bash
#SBATCH --job-name=vardelix-evaluate
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=slurm-%x-%j.out
#SBATCH --kill-on-invalid-dep=yes
#
# Runs once every task of the array has succeeded: concatenates sets/1.dat
# to sets/N.dat, in task order, into vardelix.dat and evaluates it once. The
# report goes to this job's output file.
#
#   sbatch --dependency=afterok:ARRAY_JOB_ID slurm-evaluate.sbatch N -m M [report options]
#
# The sets go in task order, so that -F and -L count them in the order of
# the shard list (a shard too short for one window adds no set). An existing
# vardelix.dat is never replaced.
set -euo pipefail

if [ $# -lt 3 ] || [ "$2" != -m ]; then
  echo "usage: sbatch --dependency=afterok:ARRAY_JOB_ID slurm-evaluate.sbatch N -m M [report options]" >&2
  exit 1
fi
n=$1
shift
if [ -e vardelix.dat ]; then
  echo "slurm-evaluate: vardelix.dat exists; run in another directory" >&2
  exit 1
fi

sets=()
for ((id = 1; id <= n; id++)); do
  if [ ! -f "sets/$id.dat" ]; then
    echo "slurm-evaluate: sets/$id.dat missing; no data file written" >&2
    exit 1
  fi
  sets+=("sets/$id.dat")
done

partial=$(mktemp .vardelix.dat.XXXXXX)
trap 'rm -f "$partial"' EXIT
cat "${sets[@]}" >"$partial"
if [ ! -s "$partial" ]; then
  echo "slurm-evaluate: no shard held a whole window; no data file written" >&2
  exit 1
fi
mv "$partial" vardelix.dat

# Standard input is empty, so the run gathers nothing and evaluates the file.
if [ $# -eq 2 ]; then
  set -- "$@" -s
fi
vardelix "$@" </dev/null
