#!/bin/bash
# examples/cluster/sweep.sbatch end to end on a Slurm of one node started here: munged,
# slurmctld and slurmd in a temporary folder with their own configuration and ports (nothing
# of a Slurm installed on the machine is used or touched). Two job arrays, each merged by a
# job that depends on it, the merge's output compared with the unsharded sweep's:
# - two shards over the example period;
# - four shards, one variant each, over a generated 30-day period of 10 events
#   (scripts/gen_month_period.py), which every task opens and replays by itself, as the tasks
#   of a cluster do. Each task's split of its time (parse: the grid and opening the period;
#   the replays) is printed beside the unsharded sweep's.
# It takes about 80 s on 15 cores and 140 s on 2, where the tasks run two at a time (the
# 30-day period takes 15 s of that to generate, and 350 MB of the temporary folder).
#
#   bash tests/cluster/slurm_array_test.sh KORRIN SOURCE_DIR
#
# Exits 77 (skipped) without Slurm and MUNGE (Debian: slurmctld slurmd slurm-client munge) or
# python3, or when not run as root (slurmd starts the jobs as their user).
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin  # the daemons

for tool in munged mungekey slurmctld slurmd sbatch sinfo python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (apt-get install slurmctld slurmd slurm-client munge)"
    exit 77
  fi
done
if [[ $(id -u) != 0 ]]; then
  echo "skipped: slurmd needs root to start jobs"
  exit 77
fi
korrin=$(realpath "$1")
source_dir=$(realpath "$2")

work=$(mktemp -d /tmp/korrin-slurm.XXXXXX)
chmod 700 "$work"
# Whether process $1 still runs (a zombie has ended).
running() { [[ -e /proc/$1 ]] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
cleanup() {
  local status=$?
  for pid_file in "$work/slurmd.pid" "$work/slurmctld.pid" "$work/munge/munged.pid"; do
    [[ -s $pid_file ]] || continue
    local pid
    pid=$(cat "$pid_file")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do running "$pid" || break; sleep 0.2; done
  done
  if [[ $status != 0 ]]; then
    echo "--- logs ---"
    tail -n 20 "$work"/*.log "$work"/*/*.log 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# MUNGE, Slurm's authentication, with a fresh key and its socket in the folder.
mkdir -p "$work/munge" "$work/state" "$work/spool"
mungekey --create --keyfile "$work/munge/munge.key"
munged --force --key-file="$work/munge/munge.key" --socket="$work/munge/socket" \
  --pid-file="$work/munge/munged.pid" --log-file="$work/munge/munged.log" \
  --seed-file="$work/munge/munged.seed"

# Ports of this run alone, so that runs side by side do not meet.
port=$(( 20000 + ($$ % 10000) * 2 ))
export SLURM_CONF="$work/slurm.conf"
cat >"$SLURM_CONF" <<CONF
ClusterName=korrin-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$(( port + 1 ))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
slurmctld -i
slurmd -N localhost
for _ in $(seq 60); do
  [[ $(sinfo -h -o %T 2>/dev/null) == idle ]] && break
  sleep 1
done
if [[ $(sinfo -h -o %T 2>/dev/null) != idle ]]; then
  echo "FAILED: the Slurm node is not idle after 60 s"
  sinfo || true
  exit 1
fi


# The array of SHARDS tasks over PERIOD in the folder NAME, the merge of its shards as a job
# that waits for it, and the unsharded sweep at --jobs SHARDS: the two tables must be the
# same. The grid's four variants differ in every money figure (the stake caps and the trend
# entries' cash).
sweep_array() {
  local name=$1 period=$2 shards=$3
  local run="$work/$name" start=$SECONDS
  mkdir -p "$run"
  cp "$source_dir/examples/korrin.toml" "$source_dir/examples/stations.toml" \
    "$source_dir/examples/listing.json" "$run/"
  cat >"$run/grid.toml" <<'GRID'
base = "korrin.toml"
[grid]
max_stake_usd = [5.0, 25.0]
enable_trend_entries = [true]
[grid.driver]
trend_cash_usd = [2.0, 5.0]
GRID
  cd "$run"

  export KORRIN="$korrin" SWEEP_GRID=grid.toml SWEEP_PERIOD="$period" SWEEP_OUT=shards
  local array
  array=$(sbatch --parsable --array=1-"$shards" --cpus-per-task=1 \
    "$source_dir/examples/cluster/sweep.sbatch")
  sbatch --parsable --wait --dependency="afterok:$array" --output=merge.log \
    --wrap "'$korrin' sweep merge shards --format json --walk-forward 2 >merged.json" >/dev/null

  "$korrin" sweep grid.toml "$period" --jobs "$shards" --format json --walk-forward 2 \
    >whole.json 2>whole.log
  if ! cmp -s whole.json merged.json; then
    echo "FAILED ($name): the merge of the job array's shards differs from the unsharded sweep"
    diff whole.json merged.json | head -n 20 || true
    exit 1
  fi
  # Two tables alike because nothing ran would show nothing.
  if ! python3 -c '
import json, sys
rows = json.load(open(sys.argv[1]))["variants"]
sys.exit(not (len(rows) == 4 and all(r["error"] is None and r["orders"] > 0 for r in rows)))
' whole.json; then
    echo "FAILED ($name): not every variant of the sweep ran and placed orders"
    head -c 1000 whole.json
    exit 1
  fi
  local task
  for task in $(seq "$shards"); do
    echo "$name: task $task of $shards: $(grep -h '^sweep: [0-9]' korrin-sweep-*_"$task".log)"
  done
  echo "$name: unsharded, --jobs $shards: $(grep -h '^sweep: [0-9]' whole.log)"
  echo "passed ($name, $((SECONDS - start)) s): the job array's $shards shards merged equal the" \
    "unsharded sweep"
}

sweep_array example "$source_dir/examples/period" 2

python3 "$source_dir/scripts/gen_month_period.py" "$work/period" --days 30 --events 10 \
  >"$work/generate.log"
head -n 1 "$work/generate.log"
sweep_array month "$work/period" 4
