#!/usr/bin/env bash
# Times `korrin replay` over a recorded month beside its floor, in the same run: the replay
# under GNU time (wall, CPU, peak resident memory), then bench/replay_floor.cpp over the same
# month and the ledger the replay wrote (reading the timeline and its data files, parsing them
# with nlohmann's DOM, and inserting the replay's rows bare into an empty ledger a UTC day per
# transaction). It prints both and the ratio of the replay's wall time to the floor's sum.
#
#   bash scripts/bench_replay_floor.sh [--korrin PATH] [--floor PATH] [--period DIR] [--keep]
#                                      [-- GENERATOR OPTIONS...]
#
# --korrin PATH  the program to time (default: build/korrin)
# --floor PATH   the floor program (default: replay_floor beside the korrin program)
# --period DIR   replay this period instead of generating a month (the generator's options
#                are then not used)
# --keep         keep the temporary folder (the month, both ledgers, the logs)
# Options after "--" go to scripts/gen_month_period.py (--days 30 --events 40 by default).
#
# Everything goes to a temporary folder, removed at the end unless --keep; the replay runs
# with the bundled configuration (examples/korrin.toml). Both programs run under `nice -n 19`,
# one after the other, the floor second: the month's files are then in the page cache for
# both (the generator, or the replay, has just read them).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
korrin="$root/build/korrin"
floor=""
period=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --korrin) korrin="$2"; shift 2 ;;
    --floor) floor="$2"; shift 2 ;;
    --period) period="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --) shift; break ;;
    *) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
[ -n "$floor" ] || floor="$(dirname "$korrin")/replay_floor"
[ -x "$korrin" ] || { echo "no program at $korrin: build it first (bash scripts/example.sh)" >&2; exit 2; }
[ -x "$floor" ] || { echo "no floor program at $floor: build with -DKORRIN_BENCH=ON" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time, Debian package 'time')" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/korrin-floor.XXXXXX")"
if [ "$keep" = 1 ]; then
  echo "keeping $work"
else
  trap 'rm -rf "$work"' EXIT
fi

if [ -z "$period" ]; then
  period="$work/month"
  python3 "$root/scripts/gen_month_period.py" "$period" "$@" > "$work/generate.log"
  head -n 1 "$work/generate.log"
fi

field() { sed -n "s/^[[:space:]]*$2: //p" "$1"; }
seconds() {  # h:mm:ss or m:ss.cc -> seconds
  awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }' <<< "$1"
}
# "wall W s, cpu U s user + S s system, peak RSS M MiB" of a GNU time -v file.
usage() {
  echo "wall $(seconds "$(field "$1" 'Elapsed (wall clock) time (h:mm:ss or m:ss)')") s," \
    "cpu $(field "$1" 'User time (seconds)') s user + $(field "$1" 'System time (seconds)') s system," \
    "peak RSS $(($(field "$1" 'Maximum resident set size (kbytes)') / 1024)) MiB"
}

# The replay's progress and log lines go to a file; its summary to another.
/usr/bin/time -v -o "$work/replay-time.txt" nice -n 19 "$korrin" \
  --config "$root/examples/korrin.toml" replay "$period" --db "$work/replay.db" \
  > "$work/replay.txt" 2> "$work/replay.log" || {
  echo "replay failed (exit $?); the last lines of its log:" >&2
  tail -n 20 "$work/replay.log" >&2
  exit 1
}
/usr/bin/time -v -o "$work/floor-time.txt" nice -n 19 "$floor" "$period" "$work/replay.db" \
  "$work/floor.db" > "$work/floor.txt" 2> "$work/floor.log" || {
  echo "floor failed (exit $?):" >&2
  cat "$work/floor.log" >&2
  exit 1
}

echo "replay: $(usage "$work/replay-time.txt")"
echo "ledger: $(du -h "$work/replay.db" | cut -f1)"
echo "floor:  $(usage "$work/floor-time.txt")"
sed 's/^/  /' "$work/floor.txt"
replay_wall=$(seconds "$(field "$work/replay-time.txt" 'Elapsed (wall clock) time (h:mm:ss or m:ss)')")
floor_sum=$(awk '$1 == "sum" { print $2 }' "$work/floor.txt")
awk -v a="$replay_wall" -v b="$floor_sum" 'BEGIN { printf "ratio replay wall / floor sum: %.2f\n", a / b }'
