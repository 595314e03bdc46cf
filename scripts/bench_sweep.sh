#!/usr/bin/env bash
# Times `korrin sweep` of 24 variants over a generated month against 24 sequential
# `korrin replay` runs of the same variants, in one run, and prints both wall times, their
# ratio, the sweep's peak resident memory and how the sweep's time splits (parse, variants,
# and within the variants, replays and reading rows summed over threads). The CPU time
# (user + system) of both sides comes with them: on a machine shared with other work the
# wall times of the two sides, taken one after the other, see different loads.
#
#   bash scripts/bench_sweep.sh [--korrin PATH] [--jobs N] [--keep] [-- GENERATOR OPTIONS...]
#
# --korrin PATH  the program to time (default: build/korrin)
# --jobs N       the sweep's threads (default: 2)
# --keep         keep the temporary folder (the month, the grid, the configurations, logs)
# Options after "--" go to scripts/gen_month_period.py (its defaults: 30 days, 40 events;
# a smaller month, e.g. "-- --days 7", keeps 24 sequential replays short).
#
# The grid (kelly_fraction x edge_threshold x driver.trend_cash_usd, trend entries on) is
# written twice: as the sweep's grid file and as 24 configuration files for the replays,
# each the bundled configuration (examples/korrin.toml) with the variant's values. Every
# run goes under `nice -n 19`.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
korrin="$root/build/korrin"
jobs=2
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --korrin) korrin="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --) shift; break ;;
    *) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
[ -x "$korrin" ] || { echo "no program at $korrin: build it first (bash scripts/example.sh)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time, Debian package 'time')" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/korrin-sweep.XXXXXX")"
if [ "$keep" = 1 ]; then
  echo "keeping $work"
else
  trap 'rm -rf "$work"' EXIT
fi

python3 "$root/scripts/gen_month_period.py" "$work/month" "$@" > "$work/generate.log"
tail -n 1 "$work/generate.log"

# The base configuration with its station table and listing, then the grid and the
# configuration of each variant beside it (so that relative paths read the same).
cp "$root/examples/korrin.toml" "$root/examples/stations.toml" "$root/examples/listing.json" "$work/"
python3 - "$work" <<'PY'
import itertools, pathlib, re, sys
work = pathlib.Path(sys.argv[1])
kelly = [0.1, 0.2, 0.25, 0.35]
edge = [0.06, 0.08, 0.1]
cash = [2.0, 5.0]
(work / "grid.toml").write_text(
    'base = "korrin.toml"\n[grid]\n'
    f"kelly_fraction = {kelly}\nedge_threshold = {edge}\nenable_trend_entries = [true]\n"
    f"[grid.driver]\ntrend_cash_usd = {cash}\n")
base = (work / "korrin.toml").read_text()
# The grid's order: edge_threshold, enable_trend_entries, kelly_fraction (key order), then
# the driver setting; the first varies slowest.
for i, (e, k, c) in enumerate(itertools.product(edge, kelly, cash)):
    text = base
    for key, value in (("kelly_fraction", k), ("edge_threshold", e), ("enable_trend_entries", "true")):
        text, n = re.subn(rf"(?m)^{key} = \S+", f"{key} = {value}", text)
        assert n == 1, key
    text = text.replace("[driver]\n", f"[driver]\ntrend_cash_usd = {c}\n", 1)
    (work / f"variant-{i}.toml").write_text(text)
PY

field() { sed -n "s/^[[:space:]]*$2: //p" "$1"; }
seconds() {  # h:mm:ss or m:ss.cc -> seconds
  awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }' <<< "$1"
}

/usr/bin/time -v -o "$work/sweep-time.txt" nice -n 19 "$korrin" sweep "$work/grid.toml" \
  "$work/month" --jobs "$jobs" --out "$work/sweep" > "$work/sweep.txt" 2> "$work/sweep.log" || {
  echo "sweep failed (exit $?); the last lines of its log:" >&2
  tail -n 20 "$work/sweep.log" >&2
  exit 1
}
sweep_wall=$(seconds "$(field "$work/sweep-time.txt" 'Elapsed (wall clock) time (h:mm:ss or m:ss)')")
sweep_rss=$(field "$work/sweep-time.txt" 'Maximum resident set size (kbytes)')
sweep_cpu=$(awk -v u="$(field "$work/sweep-time.txt" 'User time (seconds)')" \
  -v s="$(field "$work/sweep-time.txt" 'System time (seconds)')" 'BEGIN { printf "%.2f", u + s }')

start=$(date +%s%N)
for i in $(seq 0 23); do
  /usr/bin/time -f '%U %S' -a -o "$work/replays-cpu.txt" \
    nice -n 19 "$korrin" --config "$work/variant-$i.toml" replay "$work/month" \
    --db "$work/replays/$i.db" > "$work/replay-$i.txt" 2> "$work/replay-$i.log" || {
    echo "replay of variant $i failed (exit $?); the last lines of its log:" >&2
    tail -n 20 "$work/replay-$i.log" >&2
    exit 1
  }
done
sequential_ms=$((($(date +%s%N) - start) / 1000000))
sequential=$(awk -v ms="$sequential_ms" 'BEGIN { printf "%.2f", ms / 1000 }')
sequential_cpu=$(awk '{ t += $1 + $2 } END { printf "%.2f", t }' "$work/replays-cpu.txt")

echo "sweep (--jobs $jobs): wall ${sweep_wall} s, CPU ${sweep_cpu} s, peak RSS $((sweep_rss / 1024)) MiB"
grep '^sweep: ' "$work/sweep.log"
echo "24 sequential replays: wall ${sequential} s, CPU ${sequential_cpu} s"
awk -v a="$sweep_wall" -v b="$sequential" 'BEGIN { printf "ratio sweep / sequential: %.3f\n", a / b }'
awk -v a="$sweep_cpu" -v b="$sequential_cpu" 'BEGIN { printf "CPU ratio: %.3f\n", a / b }'
