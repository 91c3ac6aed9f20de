#!/bin/bash
#SBATCH --job-name=vardelix-sets
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=slurm-%x-%A_%a.out
#
# One task of a job array: counts shard number SLURM_ARRAY_TASK_ID (line ID of
# the shard list) with vardelix-set and stores its observation set in
# sets/ID.dat, in the directory the job was submitted from.
#
#   sbatch --array=1-N slurm-sets.sbatch LIST [vardelix-set options]
#
# LIST holds one shard path a line, as the compute nodes see it. The set is
# written beside its final name and renamed when complete, so sets/ID.dat is
# either a whole set or absent: a failed or requeued task leaves no part of
# one. A shard too short for one window gives an empty sets/ID.dat.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: sbatch --array=1-N slurm-sets.sbatch LIST [vardelix-set options]" >&2
  exit 1
fi
list=$1
shift
id=${SLURM_ARRAY_TASK_ID:?"run as a job array task (sbatch --array=1-N)"}

shard=$(sed -n "${id}p" "$list")
if [ -z "$shard" ]; then
  echo "slurm-sets: no shard on line $id of $list" >&2
  exit 1
fi

mkdir -p sets
partial=$(mktemp "sets/.$id.dat.XXXXXX")
trap 'rm -f "$partial"' EXIT
echo "slurm-sets: task $id: $shard"
vardelix-set "$@" "$shard" >"$partial"
mv "$partial" "sets/$id.dat"
