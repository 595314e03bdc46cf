#!/usr/bin/env bash
# Runs the dashboard browser test: korrin serve over the example replay's ledger, seen in
# Debian's Chromium. Usage: tests/browser/run.sh KORRIN_BINARY OUT_DIR
# Without Chromium, Node.js or the installed playwright-core it skips (exit 77), unless
# KORRIN_BROWSER_TEST=required, as scripts/test.sh sets after installing them.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ $# -ne 2 ]; then
  echo "usage: $0 KORRIN_BINARY OUT_DIR" >&2
  exit 2
fi

missing=()
command -v node >/dev/null || missing+=("node")
command -v sqlite3 >/dev/null || missing+=("sqlite3")
[ -x "${KORRIN_CHROMIUM:-/usr/bin/chromium}" ] || missing+=("${KORRIN_CHROMIUM:-/usr/bin/chromium}")
[ -n "$(fc-list :lang=zh 2>/dev/null)" ] || missing+=("a Chinese font (fonts-wqy-microhei)")
[ -f "$here/node_modules/playwright-core/package.json" ] || missing+=("tests/browser/node_modules (npm ci)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "browser test: missing ${missing[*]}; scripts/setup.sh --browser installs them" >&2
  [ "${KORRIN_BROWSER_TEST:-}" = "required" ] && exit 1
  exit 77
fi

exec node "$here/dashboard.mjs" --korrin "$1" --out "$2"
