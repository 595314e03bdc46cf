#!/usr/bin/env bash
# Times `korrin replay` over a generated recorded month (scripts/gen_month_period.py) and
# prints its wall time, CPU time and peak resident memory.
#
#   bash scripts/bench_replay_month.sh [--korrin PATH] [--keep] [--explain] [-- GENERATOR OPTIONS...]
#
# --korrin PATH  the program to time (default: build/korrin)
# --keep         keep the temporary folder (the month, the ledger and the replay's log)
# --explain      the replay leaves its checkpoints (--checkpoints LEDGER.checkpoints; their
#                size is printed, about 4.7 GB for the default month); then `korrin explain
#                --recording` of the month's last paper order is timed with them and from the
#                recording's first line, and the two answers must be the same
# Options after "--" go to the generator (--days 30 --events 40 by default).
#
# The month and its ledger go to a temporary folder, removed at the end unless --keep; the
# replay runs with the bundled configuration (examples/korrin.toml) under `nice -n 19`.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
korrin="$root/build/korrin"
keep=0
explain=0
while [ $# -gt 0 ]; do
  case "$1" in
    --korrin) korrin="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --explain) explain=1; shift ;;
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

checkpoints=()
[ "$explain" = 1 ] && checkpoints=(--checkpoints "$work/month.db.checkpoints")

# The replay's progress and log lines go to a file; its summary to standard output.
/usr/bin/time -v -o "$work/time.txt" nice -n 19 "$korrin" --config "$root/examples/korrin.toml" \
  replay "$work/month" --db "$work/month.db" "${checkpoints[@]}" 2> "$work/replay.log" || {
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
[ "$explain" = 1 ] || exit 0

echo "checkpoints: $(ls "$work/month.db.checkpoints" | wc -l) files, $(du -sh "$work/month.db.checkpoints" | cut -f1)"
order=$(python3 -c 'import sqlite3, sys
row = sqlite3.connect(sys.argv[1]).execute(
    "SELECT id FROM paper_orders ORDER BY ts DESC, id DESC LIMIT 1").fetchone()
print(row[0] if row else "")' "$work/month.db")
[ -n "$order" ] || { echo "the month booked no paper order to explain" >&2; exit 1; }
# The explanation itself reads the ledger only: what is timed is the re-run of the order's cycle.
explain_order() {  # SLUG CHECKPOINTS LABEL
  /usr/bin/time -f "%e %U %S %M" -o "$work/explain-$1.time" nice -n 19 "$korrin" \
    --config "$root/examples/korrin.toml" explain "$order" --db "$work/month.db" \
    --recording "$work/month" --checkpoints "$2" > "$work/explain-$1.out" 2> "$work/explain-$1.log" || {
    echo "explain failed (exit $?); the last lines of its log:" >&2
    tail -n 20 "$work/explain-$1.log" >&2
    exit 1
  }
  read -r wall user sys rss < "$work/explain-$1.time"
  echo "explain of paper order $order $3: wall ${wall} s, cpu ${user} s user + ${sys} s system, peak RSS $((rss / 1024)) MiB"
}
explain_order checkpoints "$work/month.db.checkpoints" "with checkpoints"
explain_order start "$work/none" "from the first line"
if cmp -s "$work/explain-checkpoints.out" "$work/explain-start.out"; then
  echo "the two answers are the same"
else
  echo "THE ANSWERS DIFFER:" >&2
  diff "$work/explain-checkpoints.out" "$work/explain-start.out" | head -20 >&2
  exit 1
fi
