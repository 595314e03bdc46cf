#!/usr/bin/env bash
# The main job on the bundled example data: installs what is missing, builds, runs korrin.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
./build/korrin --config examples/korrin.toml events
