#!/usr/bin/env bash
# Installs the Debian packages korrin needs (only those missing), then configures and builds.
# Usage: scripts/setup.sh [--program|--browser|--slurm|--fuzz]... [BUILD_DIR] [extra cmake args...]
# --program installs and builds only what the korrin program needs (no tests, no benchmarks);
# --browser also installs what the dashboard's browser test needs: Debian's Chromium, Node.js
# and npm, and the test's pinned npm packages (never a browser download of their own);
# --slurm also installs Slurm and MUNGE, which the cluster test starts as a one-node cluster;
# --fuzz installs clang-14 with libFuzzer's runtime and builds the fuzz targets (fuzz/) with it,
# by default in build-fuzz/ (scripts/fuzz.sh runs them).
# Warnings are errors in these builds (KORRIN_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."

program_only=0
browser=0
slurm=0
fuzz=0
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program_only=1 ;;
    --browser) browser=1 ;;
    --slurm) slurm=1 ;;
    --fuzz) fuzz=1 ;;
    *) break ;;
  esac
  shift
done

# What building the program takes.
packages=(build-essential cmake pkg-config ccache tzdata libsqlite3-dev nlohmann-json3-dev
  libtomlplusplus-dev libpcre2-dev libhowardhinnant-date-dev libexpected-dev libfmt-dev
  libspdlog-dev libcli11-dev libcpp-httplib-dev libcurl4-openssl-dev libboost-dev libssl-dev
  zlib1g-dev libzstd-dev)
if [ "$fuzz" -eq 1 ]; then
  # libFuzzer's runtime (libclang_rt.fuzzer) comes with the compiler's runtime libraries.
  packages+=(clang-14 libclang-rt-14-dev)
elif [ "$program_only" -eq 0 ]; then
  # Tests, benchmarks and the tools of development (sqlite3 reads ledgers back in tests;
  # pandas and matplotlib run the Python example of examples/analysis/ in its test, which
  # reads a recording's closed days through the zstd tool).
  packages+=(sqlite3 googletest libgtest-dev libgmock-dev libbenchmark-dev clang-format
    python3-pandas python3-matplotlib zstd)
fi
if [ "$browser" -eq 1 ]; then
  # A CJK font, so that the screenshot shows the Chinese texts rather than empty boxes.
  packages+=(chromium fonts-wqy-microhei)
  # Node.js may come from another source than Debian's archive; only a missing one is installed.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi
if [ "$slurm" -eq 1 ]; then
  packages+=(slurmctld slurmd slurm-client munge)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# The lock file pins playwright-core, which drives the system's Chromium and downloads nothing.
if [ "$browser" -eq 1 ] && { [ ! -f tests/browser/node_modules/.package-lock.json ] ||
  [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; }; then
  echo "installing the browser test's npm packages"
  (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund >/dev/null)
fi

default_dir=build
if [ "$fuzz" -eq 1 ]; then default_dir=build-fuzz; fi
build_dir=${1:-$default_dir}
shift || true
if [ "$fuzz" -eq 1 ]; then
  # -O1 with line tables: the usual trade of fuzzing between speed and readable stack traces.
  cmake -S . -B "$build_dir" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DKORRIN_FUZZ=ON \
    -DKORRIN_WERROR=ON -DBUILD_TESTING=OFF -DKORRIN_BENCH=OFF "$@" >/dev/null
  cmake --build "$build_dir" -j2
elif [ "$program_only" -eq 1 ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORRIN_WERROR=ON \
    -DBUILD_TESTING=OFF -DKORRIN_BENCH=OFF "$@" >/dev/null
  cmake --build "$build_dir" -j2 --target korrin
else
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORRIN_WERROR=ON \
    -DBUILD_TESTING=ON -DKORRIN_BENCH=ON "$@" >/dev/null
  cmake --build "$build_dir" -j2
fi
