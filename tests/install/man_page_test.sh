#!/usr/bin/env bash
# The manual page formats without a single warning, and documents every
# option that the help pages list.
set -euo pipefail
page=$1
screens=$2
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "groff warns about $page:"
  echo "$warnings"
  exit 1
fi
text=$(MANWIDTH=200 groff -man -Tutf8 -P-c -P-b -P-u "$page" 2>/dev/null)
missing=0
# The option lines of the help pages: "-Name", "-Name=value", "-Name[=x]".
for option in $(grep -o '"-[A-Za-z?]*' "$screens" | tr -d '"' | sort -u) --version -Json; do
  if ! grep -qF -- "$option" <<<"$text"; then
    echo "option $option is not in the manual page"
    missing=1
  fi
done
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO" "JSON REPORT"; do
  grep -q "^$section" <<<"$text" || { echo "section $section missing"; missing=1; }
done
[ "$missing" = 0 ] && echo "manual page: ok"
