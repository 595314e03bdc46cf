#!/usr/bin/env bash
# examples/analysis/read_korrin.py on data korrin writes here: the example period replayed into
# a fresh ledger, a sweep of examples/analysis/grid.toml over it, and the recording of one
# offline scan. Its figures must be the ones korrin printed.
# Usage: tests/analysis/run.sh KORRIN_BINARY SOURCE_DIR
# Skips (77) without Debian's python3-pandas and python3-matplotlib, unless
# KORRIN_ANALYSIS_TEST=required, as scripts/test.sh sets after installing them.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 KORRIN_BINARY SOURCE_DIR" >&2
  exit 2
fi
korrin=$(realpath "$1")
source_dir=$(realpath "$2")

# Debian's interpreter holds Debian's packages, whatever python3 comes first on PATH.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3 || echo python3)
if ! "$python" -c 'import pandas, matplotlib' 2>/dev/null; then
  echo "analysis test: $python lacks pandas or matplotlib; scripts/setup.sh installs python3-pandas and python3-matplotlib" >&2
  [ "${KORRIN_ANALYSIS_TEST:-}" = "required" ] && exit 1
  exit 77
fi

work=$(mktemp -d /tmp/korrin-analysis.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$source_dir"
fail() {
  echo "analysis test: $*" >&2
  [ -f "$work/out.txt" ] && cat "$work/out.txt" >&2
  exit 1
}

"$korrin" --config examples/korrin.toml replay examples/period --db "$work/example.db" \
  >"$work/replay.txt" 2>"$work/replay.err" || fail "the replay failed: $(tail -1 "$work/replay.err")"
"$korrin" --log-level warn sweep examples/analysis/grid.toml examples/period --out "$work/sweep" \
  >/dev/null 2>"$work/sweep.err" || fail "the sweep failed: $(tail -1 "$work/sweep.err")"

# One scan of the example's first listing, recorded: every source a local file, so nothing
# leaves the machine. Its ledger's times carry fractions of a second, as a live ledger's do.
data="$source_dir/examples/period/data"
{
  sed -n '/^edge_threshold/,/^stations_path/p' examples/korrin.toml |
    sed -e 's|^db_path.*|db_path = "recorded.db"|' \
      -e "s|^stations_path.*|stations_path = \"$source_dir/examples/stations.toml\"|" \
      -e 's|^skip_same_day.*|skip_same_day = false|'
  cat <<TOML
[driver]
listing = "$data/listing-01.json"
forecast = "$data/forecast-KLGA-1.json"
fees = "$data/fees.json"
observations_url = "$work/no-observations-{station}.json"
http_retries = 0
TOML
} >"$work/korrin.toml"
"$korrin" --config "$work/korrin.toml" scan --once --record "$work/recording" \
  >/dev/null 2>"$work/scan.err" || fail "the recorded scan failed: $(tail -1 "$work/scan.err")"
# A recorder killed mid-line leaves its day's last line cut short; readers leave it out.
recorded_lines=$(cat "$work"/recording/*/timeline.jsonl | grep -c .)
printf '{"at":"2027-01-01T00:00:00Z","type":"sc' >>"$(ls "$work"/recording/*/timeline.jsonl | tail -1)"

"$python" examples/analysis/read_korrin.py --db "$work/example.db" --sweep "$work/sweep" \
  --timeline examples/period --timeline "$work/recording" --png "$work/equity.png" \
  >"$work/out.txt" 2>"$work/err.txt" || fail "the script failed: $(cat "$work/err.txt")"

# The equity curve ends at the paper ledger's net result that the replay printed.
replay_net=$(sed -n 's/^paper: .* \([0-9]*\) settled .*net of fees \([-+][0-9.]*\) .*/\1 \2/p' "$work/replay.txt")
script_net=$(sed -n 's/^settled paper orders: \([0-9]*\), net \([-+][0-9.]*\)$/\1 \2/p' "$work/out.txt")
[ -n "$replay_net" ] || fail "no paper line in the replay's summary"
[ "$replay_net" = "$script_net" ] || fail "settled orders and net: replay '$replay_net', script '$script_net'"
[ "$(head -c 8 "$work/equity.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] ||
  fail "equity.png is not a PNG"

variants=$(($(wc -l <"$work/sweep/results.csv") - 1))
grep -q "^sweep $work/sweep: $variants variants, $variants rows in results.csv$" "$work/out.txt" ||
  fail "the sweep's variants are not the $variants rows of results.csv"
grep -q "^net_pnl by edge_threshold and maker_queue_model$" "$work/out.txt" ||
  fail "no pivot of net_pnl by the grid's two keys"

period_lines=$(grep -c . examples/period/timeline.jsonl)
grep -q "^timeline examples/period: $period_lines lines " "$work/out.txt" ||
  fail "the period's timeline is not its $period_lines lines"
grep -q "^timeline $work/recording: $recorded_lines lines " "$work/out.txt" ||
  fail "the recording's timeline is not its $recorded_lines whole lines"
grep -A1 "^timeline $work/recording:" "$work/out.txt" | grep -q "recording 1" ||
  fail "the recording's own line is not read"

# A closed day, compressed as a recorder leaves it, reads as it did open.
for day in "$work"/recording/*/timeline.jsonl; do zstd -q --rm "$day"; done
"$python" examples/analysis/read_korrin.py --db "$work/recorded.db" --timeline "$work/recording" \
  >"$work/out.txt" 2>"$work/err.txt" || fail "the script failed on a closed day: $(cat "$work/err.txt")"
grep -q "^timeline $work/recording: $recorded_lines lines " "$work/out.txt" ||
  fail "the closed day's timeline is not its $recorded_lines whole lines"

# A live-like ledger: open orders only, times with fractions of a second, no settlement yet.
"$python" examples/analysis/read_korrin.py --db "$work/recorded.db" >"$work/out.txt" 2>"$work/err.txt" ||
  fail "the script failed on the recorded scan's ledger: $(cat "$work/err.txt")"
grep -q "^settled paper orders: 0, net +0.00$" "$work/out.txt" ||
  fail "a ledger without settlements has no equity"
echo "analysis test: the script read the ledger, the sweep and both timelines as korrin wrote them"
