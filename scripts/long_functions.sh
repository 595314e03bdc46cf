#!/usr/bin/env bash
# Usage: scripts/long_functions.sh [MAX] [DIR]
#
# Lists the function definitions under DIR (default: this checkout's driver/) longer than MAX
# lines (default 60), longest first, as "file  name  lines"; exits 1 when there is one, 0 when
# there is none and 2 on a wrong argument or without universal-ctags. A function that does not fit on a screen
# is usually two: this finds the ones to look at. It reads definitions through universal-ctags,
# which CI does not install, so it is a tool for the desk, not a check of CTest or CI.
set -euo pipefail

max=${1:-60}
if [[ -n ${2:-} ]]; then
  dir=$2
else
  # From the checkout, so that the files read driver/... as everywhere else.
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
  dir=driver
fi
[[ $max =~ ^[0-9]+$ ]] || { echo "long_functions: MAX must be a number of lines, not '$max'" >&2; exit 2; }
[[ -d $dir ]] || { echo "long_functions: no folder $dir" >&2; exit 2; }
ctags --version 2>/dev/null | grep -q 'Universal Ctags' ||
  { echo "long_functions: needs universal-ctags (apt-get install universal-ctags)" >&2; exit 2; }

# --excmd=number puts the line number in the third field, so a tab inside a source line cannot
# shift the fields. dashboard_css is a literal style sheet returned whole: its length is the
# style's, and cutting it would split one string, not one piece of work.
long=$(ctags --excmd=number --fields=+ne --kinds-C++=f -o - -R "$dir" |
  awk -F'\t' -v max="$max" '
    {
      ln = ""; en = ""
      for (i = 4; i <= NF; i++) {
        if ($i ~ /^line:/) ln = substr($i, 6)
        if ($i ~ /^end:/) en = substr($i, 5)
      }
      if (ln == "" || en == "" || $1 == "dashboard_css") next
      n = en - ln + 1
      if (n > max) print n "\t" $2 "\t" $1
    }' |
  sort -t$'\t' -k1,1nr -k2,2 -k3,3 |
  awk -F'\t' '{ print $2 "  " $3 "  " $1 }')

[[ -z $long ]] && exit 0
echo "$long"
exit 1
