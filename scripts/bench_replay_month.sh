#!/usr/bin/env bash
# Times `korrin replay` over a generated recorded month (scripts/gen_month_period.py) and
# prints its wall time, CPU time and peak resident memory.
#
#   bash scripts/bench_replay_month.sh [--korrin PATH] [--keep] [-- GENERATOR OPTIONS...]
#
# --korrin PATH  the program to time (default: build/korrin)
# --keep         keep the temporary folder (the month, the ledger and the replay's log)
# Options after "--" go to the generator (--days 30 --events 40 by default).
#
# The month and its ledger go to a temporary folder, removed at the end unless --keep; the
# replay runs with the bundled configuration (examples/korrin.toml) under `nice -n 19`.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
korrin="$root/build/korrin"
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --korrin) korrin="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --) shift; break ;;
    *) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
[ -x "$korrin" ] || { echo "no program at $korrin: build it first (bash scripts/example.sh)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time, Debian package 'time')" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/korrin-month.XXXXXX")"
if [ "$keep" = 1 ]; then
  echo "keeping $work"
else
  trap 'rm -rf "$work"' EXIT
fi

start=$(date +%s%N)
python3 "$root/scripts/gen_month_period.py" "$work/month" "$@"
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
echo "generated in $((elapsed_ms / 1000)).$(printf %03d $((elapsed_ms % 1000))) s"

# The replay's progress and log lines go to a file; its summary to standard output.
/usr/bin/time -v -o "$work/time.txt" nice -n 19 "$korrin" --config "$root/examples/korrin.toml" \
  replay "$work/month" --db "$work/month.db" 2> "$work/replay.log" || {
  echo "replay failed (exit $?); the last lines of its log:" >&2
  tail -n 20 "$work/replay.log" >&2
  exit 1
}

field() { sed -n "s/^[[:space:]]*$1: //p" "$work/time.txt"; }
wall=$(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)')
user=$(field 'User time (seconds)')
sys=$(field 'System time (seconds)')
rss=$(field 'Maximum resident set size (kbytes)')
echo "replay: wall ${wall}, cpu ${user} s user + ${sys} s system, peak RSS $((rss / 1024)) MiB"
echo "ledger: $(du -h "$work/month.db" | cut -f1)"
