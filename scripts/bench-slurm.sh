#!/usr/bin/env bash
# A Slurm job array running tarn-bench shards, one array task per shard, on
# whatever nodes the cluster gives. Submit from the repository root, where the
# build and the corpus are visible to every node (a shared file system):
#
#   mkdir -p bench-shards                                    # Slurm writes its logs there
#   sbatch --array=1-8 scripts/bench-slurm.sh corpus/       # 8 shards
#   # when every task has ended (or: sbatch --dependency=afterok:JOBID ...):
#   build/release/src/tarn-bench merge -o results.json bench-shards/shard-*.json
#
# Each task takes a whole node's worth of cores but runs one child at a time
# (--jobs 1), so its timings are undisturbed. Set TARN_BENCH_OPTIONS for
# tarn-bench (default: 10 repetitions) and pass tarn-tests' options after
# the corpus, after "--".
#SBATCH --job-name=tarn-bench
#SBATCH --nodes=1
#SBATCH --ntasks=1
#SBATCH --exclusive
#SBATCH --output=bench-shards/slurm-%A_%a.log
set -euo pipefail

corpus="${1:?usage: sbatch --array=1-N scripts/bench-slurm.sh CORPUS [-- TARN_TESTS_OPTIONS...]}"
shift
count="${SLURM_ARRAY_TASK_COUNT:?run as a job array: sbatch --array=1-N}"
index="${SLURM_ARRAY_TASK_ID:?run as a job array: sbatch --array=1-N}"
mkdir -p bench-shards
# shellcheck disable=SC2086 # the options are words on purpose
exec build/release/src/tarn-bench ${TARN_BENCH_OPTIONS:--r 10} --shard "$index/$count" \
  -o "bench-shards/shard-$index.json" "$corpus" "$@"
