#!/usr/bin/env bash
# Coverage-guided fuzzing of the readers of outside input (fuzz/README.md).
# Usage: scripts/fuzz.sh [--seconds N] [TARGET]
#   Installs what is missing (clang-14, libFuzzer's runtime), builds the targets in build-fuzz/
#   with clang-14, ASan and UBSan, replays every regression input (fuzz/regressions/TARGET/)
#   through its target, then fuzzes each target for N seconds (default 20) from its seeds.
#   TARGET (e.g. "feed") limits the replay and the run to one target.
# Runs one target at a time on one core. Fails on any crash, leak, sanitizer report, broken
# property or input slower than 10 seconds; the input is kept as build-fuzz/artifacts/TARGET-*.
# The seeds are copied to a scratch corpus in build-fuzz/corpus/, so the repository is never
# written; the corpus a run grows stays there for a later, longer run of the same target.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) only=$1; shift ;;
  esac
done

bash scripts/setup.sh --fuzz build-fuzz

# The project's own sample data that seeds each target, beside the hand-made seeds in
# fuzz/corpus/TARGET/. (The regression inputs are not seeds: some are large on purpose, and
# libFuzzer's longest input is the longest seed's length.)
seeds_for() {
  case "$1" in
    listing) echo examples/listing.json tests/fixtures/period/listing-*.json \
      examples/period/data/listing-01.json examples/period/data/listing-final.json ;;
    ensemble) echo tests/fixtures/open-meteo/*.json tests/fixtures/period/forecast.json \
      examples/period/data/forecast-EGLC-1.json ;;
    observations) echo tests/fixtures/aviationweather/*.json tests/fixtures/period/observations.json \
      examples/period/data/observations-KLGA-2.json ;;
    fees) echo examples/period/data/fees.json tests/fixtures/period/fees.json ;;
    config) echo examples/korrin.toml tests/fixtures/period/korrin.toml ;;
    stations) echo examples/stations.toml tests/fixtures/period/stations.toml ;;
    feed | event | book_state) echo tests/fixtures/clob/book_event.json ;;
  esac
}

targets=()
for program in build-fuzz/fuzz/fuzz_*; do
  name=${program##*/fuzz_}
  if [ -z "$only" ] || [ "$only" = "$name" ]; then targets+=("$name"); fi
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no target named '$only' (see build-fuzz/fuzz/)" >&2
  exit 2
fi

mkdir -p build-fuzz/artifacts build-fuzz/logs
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Shows the end of a failed run's log and fails the script.
failed() {
  echo "FAILED: $1 (log: $2)" >&2
  grep -v '^INFO:\|NEW_FUNC\|^#' "$2" | tail -40 >&2
  exit 1
}

for name in "${targets[@]}"; do
  program=build-fuzz/fuzz/fuzz_$name
  log=build-fuzz/logs/$name.log
  regressions=(fuzz/regressions/"$name"/*)
  if [ -e "${regressions[0]}" ]; then
    "$program" -timeout=10 "${regressions[@]}" >"$log" 2>&1 || failed "$name: a regression input" "$log"
    echo "$name: ${#regressions[@]} regression inputs replayed"
  fi

  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  # shellcheck disable=SC2046  # the seed lists are globs of paths without spaces
  for seed in $(seeds_for "$name") fuzz/corpus/"$name"/*; do
    case "$seed" in *.md) continue ;; esac
    [ -f "$seed" ] && cp "$seed" "$corpus/seed-$(cksum <"$seed" | cut -d' ' -f1)"
  done
  # One process on one core; -print_funcs=0 leaves the newly covered functions out of the log.
  "$program" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -print_funcs=0 -artifact_prefix="build-fuzz/artifacts/$name-" \
    >"$log" 2>&1 || failed "$name: fuzzing" "$log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "$name: ${seconds} s, ${runs} executions (${rate}/s), corpus $(ls "$corpus" | wc -l) inputs"
done
