#!/usr/bin/env bash
# Coverage-guided fuzzing of the readers of outside input (fuzz/README.md).
# Usage: scripts/fuzz.sh [--seconds N] [--parallel J] [TARGET]
#   Installs what is missing (clang-14, libFuzzer's runtime), builds the targets in build-fuzz/
#   with clang-14, ASan and UBSan, replays every regression input (fuzz/regressions/TARGET/)
#   through its target, then fuzzes each target for N seconds (default 20) from its seeds.
#   TARGET (e.g. "feed") limits the replay and the run to one target.
#   Each target runs as one process on one core, one target at a time; --parallel J runs J
#   targets at once (CI runs two, one per core, on a machine of its own).
# Fails on any crash, leak, sanitizer report, broken property or input slower than 10 seconds;
# the input is kept as build-fuzz/artifacts/TARGET-*.
# The seeds are copied to a scratch corpus in build-fuzz/corpus/, so the repository is never
# written; the corpus a run grows stays there for a later, longer run of the same target.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
parallel=1
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
    fee_schedule) echo tests/fixtures/venue/nt_clob_fee_rate_response_*.json \
      tests/fixtures/venue/nt_gamma_*.json tests/fixtures/venue/nt_http_events_list.json \
      tests/fixtures/clob/fee_rate_response.json ;;
    config) echo examples/korrin.toml tests/fixtures/period/korrin.toml ;;
    stations) echo examples/stations.toml tests/fixtures/period/stations.toml ;;
    sweep_grid) echo examples/korrin.toml ;;  # every configuration key, for the grid to use
    feed | event | book_state) echo tests/fixtures/clob/book_event.json ;;
    channel_frame) echo tests/fixtures/clob/book_event.json tests/fixtures/venue/nt_ws_*.json ;;
    books_answer) echo tests/fixtures/venue/nt_http_book.json ;;
    timeline) echo examples/period/timeline.jsonl tests/fixtures/period/timeline.jsonl ;;
  esac
}

# Longer inputs than libFuzzer's guess from the seeds: one frame or feed line may hold a whole
# recorded book (10 KB), and a read several of them.
max_len_for() {
  case "$1" in
    feed | channel_frame) echo 65536 ;;
    *) echo 0 ;;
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

# Every regression input first, through its target: a fault fixed once stays fixed.
for name in "${targets[@]}"; do
  regressions=(fuzz/regressions/"$name"/*)
  [ -e "${regressions[0]}" ] || continue
  log=build-fuzz/logs/$name-regressions.log
  "build-fuzz/fuzz/fuzz_$name" -timeout=10 "${regressions[@]}" >"$log" 2>&1 ||
    failed "$name: a regression input" "$log"
  echo "$name: ${#regressions[@]} regression inputs replayed"
done

# Fuzzes one target from a scratch copy of its seeds, one process on one core.
fuzz_one() {
  local name=$1 program=build-fuzz/fuzz/fuzz_$1 log=build-fuzz/logs/$1.log
  local corpus=build-fuzz/corpus/$1 seed runs rate
  mkdir -p "$corpus"
  # shellcheck disable=SC2046  # the seed lists are globs of paths without spaces
  for seed in $(seeds_for "$name") fuzz/corpus/"$name"/*; do
    case "$seed" in *.md) continue ;; esac
    [ -f "$seed" ] && cp "$seed" "$corpus/seed-$(cksum <"$seed" | cut -d' ' -f1)"
  done
  # -print_funcs=0 leaves the newly covered functions out of the log.
  "$program" "$corpus" -max_total_time="$seconds" -max_len="$(max_len_for "$name")" \
    -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -print_funcs=0 -artifact_prefix="build-fuzz/artifacts/$name-" \
    >"$log" 2>&1 || failed "$name: fuzzing" "$log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "$name: ${seconds} s, ${runs} executions (${rate}/s), corpus $(ls "$corpus" | wc -l) inputs"
}

# Up to `parallel` targets at once, each a single process; the first failure fails the run.
running=0
status=0
for name in "${targets[@]}"; do
  if [ "$parallel" -le 1 ]; then
    fuzz_one "$name"
    continue
  fi
  fuzz_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit "$status"
