#!/usr/bin/env bash
# The main job on the bundled example data: installs what is missing, builds, then replays
# the example period (examples/period) into a fresh ledger out/example.db (db_path of
# examples/korrin.toml, so that report, dashboard, explain and verify read it without --db),
# prints the summary and writes the research dashboard of that ledger to out/dashboard.html.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --program build
mkdir -p out
rm -f out/example.db out/example.db-wal out/example.db-shm
# A replay refuses a ledger that holds rows: the run before this one is replaced whole.
./build/korrin --config examples/korrin.toml replay examples/period
./build/korrin --config examples/korrin.toml dashboard --out out/dashboard.html
