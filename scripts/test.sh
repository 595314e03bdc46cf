#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite under CTest.
# Usage: scripts/test.sh            the normal build in build/, with the dashboard's browser test
#        scripts/test.sh --sanitize the same tests built with ASan and UBSan in build-asan/,
#                                   without the browser and Slurm tests (labels "browser", "slurm")
set -euo pipefail
cd "$(dirname "$0")/.."
# setup.sh installs pandas and matplotlib for every test build: the Python example's test runs.
export KORRIN_ANALYSIS_TEST=required
if [ "${1:-}" = "--sanitize" ]; then
  bash scripts/setup.sh build-asan -DKORRIN_SANITIZE=ON -DKORRIN_BENCH=OFF
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir build-asan --output-on-failure -j2 -LE 'browser|slurm'
else
  bash scripts/setup.sh --browser --slurm build
  export KORRIN_BROWSER_TEST=required
  ctest --test-dir build --output-on-failure -j2
fi
