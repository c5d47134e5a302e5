#!/usr/bin/env bash
# The man pages: groff and man format them without a warning, their NAME lines make whatis
# entries, and each has the sections a reader looks for.
#   man_pages.sh MAN1DIR
set -euo pipefail
dir=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
for name in morvaskelding quorrelby; do
  page=$dir/$name.1
  [[ -f $page ]] || fail "no man page $page"
  warnings=$({ groff -ww -z -t -man "$page"; LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >/dev/null; } 2>&1)
  [[ -z $warnings ]] || fail "$page: $warnings"
  whatis=$(lexgrog "$page") || fail "$page: no whatis entry: $whatis"
  [[ $whatis == *"\"$name - "* ]] || fail "$page: whatis entry is $whatis"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
    grep -q "^\.SH \"\?$section\"\?\$" "$page" || fail "$page: no section $section"
  done
done
echo "man pages ok"
