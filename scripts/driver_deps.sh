#!/usr/bin/env bash
# Usage: scripts/driver_deps.sh [--check] [ROOT]
#
# The includes between the driver's folders (ROOT/driver, default: this checkout): every
# folder-to-folder edge with its count of include lines, then the includes that run back up
# the layers, each with its file. The layers, from the top:
#
#   main.cpp -> commands -> run -> web -> jobs -> record -> feed -> sources -> log
#
# commands/ wires the command line and prints; run/ holds the live loops that the commands
# start (and `korrin run` starts together); web/ is the dashboard they serve, which reads the
# ledger's verification cases through jobs/; jobs/ runs one job over a ledger, reading through
# sources/ and replaying recordings from record/; record/ writes and reads recordings, whose
# book frames are feed/'s messages; feed/ reads the order-book feed through sources/' fetch;
# sources/ holds the configuration, files, fetch, the listing and the live sources; log/ is the
# program's log output, which the commands set up and a sweep's variants write to files of
# their own, and includes no other folder.
#
# --check exits 1 when a file of jobs/, sources/, record/ or feed/ includes commands/, when
# the folders' includes make a circle, or when the core (src/korrin) includes the driver.
set -euo pipefail

check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
driver=$root/driver
[[ -d $driver ]] || { echo "driver_deps: no folder $driver" >&2; exit 2; }

layers=(main commands run web jobs record feed sources log)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

# One line "FROM TO FILE" per include of another folder of the driver.
edges=$(
  cd "$driver"
  for file in main.cpp */*.h */*.cpp; do
    [[ -f $file ]] || continue
    from=${file%%/*}
    [[ $file == main.cpp ]] && from=main
    [[ -n ${rank[$from]:-} ]] || continue
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)\/.*/\1/p' "$file" |
      while read -r to; do
        if [[ -n ${rank[$to]:-} && $to != "$from" ]]; then echo "$from $to $file"; fi
      done
  done
)

echo "include edges between the driver's folders (include lines):"
if [[ -n $edges ]]; then
  awk '{ print $1 " -> " $2 }' <<<"$edges" | sort | uniq -c |
    awk '{ printf "  %-22s %d\n", $2 " " $3 " " $4, $1 }'
fi

back=$(
  while read -r from to file; do
    if [[ -n ${from:-} ]] && ((rank[$to] < rank[$from])); then echo "  $from -> $to: $file"; fi
  done <<<"$edges"
)
echo "running back up: $(grep -c . <<<"$back" || true)"
if [[ -n $back ]]; then echo "$back"; fi

failed=0
down=$(grep -E '^(jobs|sources|record|feed) commands ' <<<"$edges" || true)
if [[ -n $down ]]; then
  echo "includes of commands/ from jobs/, sources/, record/ or feed/:"
  awk '{ print "  " $3 }' <<<"$down"
  failed=1
fi
if [[ -n $edges ]] && ! loop=$(awk '{ print $1, $2 }' <<<"$edges" | sort -u | tsort 2>&1 >/dev/null); then
  echo "the folders' includes make a circle:"
  echo "$loop" | sed 's/^/  /'
  failed=1
else
  echo "no circle among the folders"
fi
core=$(grep -rlE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(commands|run|web|jobs|record|feed|sources|log)/' \
  "$root/src" 2>/dev/null || true)
if [[ -n $core ]]; then
  echo "the core includes the driver:"
  echo "$core" | sed "s|^$root/|  |"
  failed=1
fi

((check == 0 || failed == 0))
