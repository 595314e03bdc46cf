#!/bin/bash
# A korrin parameter sweep across a Slurm cluster: a job array with one task per shard of the
# grid. Task I of N runs the variants whose place in the grid (from 0) is I-1 modulo N and
# writes SWEEP_OUT/shard-I-of-N.json; `korrin sweep merge` then joins the shard files into the
# rows and report of the whole grid, as one unsharded `korrin sweep` prints them.
#
# Settings, from the environment of the submitting shell (sbatch passes it on); relative
# paths are taken from the folder sbatch was run in:
#   KORRIN        the korrin program                  (default: korrin, found on PATH)
#   SWEEP_GRID    the grid file                       (default: grid.toml)
#   SWEEP_PERIOD  period or recording folder(s), separated by spaces, in time order
#                                                     (default: period)
#   SWEEP_OUT     the folder for the shard files, one that every node writes to (a shared
#                 file system)                        (default: sweep-shards)
# The grid, its base configuration, the station table and the periods must be readable from
# every node, and every node must run the same korrin build: the merge refuses shards of
# another grid, period or korrin version.
#
# Submit (the array's size is the number of shards; --cpus-per-task the threads per shard):
#   SWEEP_GRID=grid.toml SWEEP_PERIOD=period sbatch --array=1-8 examples/cluster/sweep.sbatch
#
# Merge once every task has ended, as a job that waits for the array:
#   jid=$(sbatch --parsable --array=1-8 examples/cluster/sweep.sbatch)
#   sbatch --dependency=afterok:$jid --wrap "korrin sweep merge sweep-shards --out sweep-report"
# afterok runs the merge only if every task exited 0; a shard in which a variant failed exits
# 1 as well (its file is written, the row says why). With afterany the merge runs whatever
# happened, and refuses, naming them, shards that are missing.
# Or by hand, with the report options of `korrin sweep`:
#   korrin sweep merge sweep-shards --walk-forward 4 --heat KEY KEY --out sweep-report
#
#SBATCH --job-name=korrin-sweep
#SBATCH --array=1-4
#SBATCH --cpus-per-task=2
#SBATCH --output=korrin-sweep-%A_%a.log

set -euo pipefail

KORRIN=${KORRIN:-korrin}
SWEEP_GRID=${SWEEP_GRID:-grid.toml}
SWEEP_PERIOD=${SWEEP_PERIOD:-period}
SWEEP_OUT=${SWEEP_OUT:-sweep-shards}

if [[ -z "${SLURM_ARRAY_TASK_ID:-}" ]]; then
  echo "sweep.sbatch: not a task of a job array; submit it with sbatch --array=1-N" >&2
  exit 2
fi
# Shards are numbered from 1 whatever the array's first index; the indices must be
# contiguous (no --array=1,3 or 1-8:2), as every shard of the split has to run.
first=${SLURM_ARRAY_TASK_MIN:-1}
shards=${SLURM_ARRAY_TASK_COUNT}
if (( SLURM_ARRAY_TASK_MAX - first + 1 != shards )); then
  echo "sweep.sbatch: the array's indices must be contiguous (such as --array=1-$shards)" >&2
  exit 2
fi
shard=$(( SLURM_ARRAY_TASK_ID - first + 1 ))

read -r -a periods <<< "$SWEEP_PERIOD"
exec "$KORRIN" sweep "$SWEEP_GRID" "${periods[@]}" --shard "$shard/$shards" \
  --jobs "${SLURM_CPUS_PER_TASK:-1}" --out "$SWEEP_OUT"
