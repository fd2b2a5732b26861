#!/usr/bin/env bash
# The false-positive check of kyt's own scan rules: kyt -All -Scan over the
# system's own files (by default /usr/share, /usr/lib and /usr/bin), which
# hold no script virus. Prints every finding and the number of files
# scanned; ends non-zero when there is a finding.
#
# usage: bench/scan_system_files.sh [KYT_BINARY [DIRECTORY...]]
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kyt=${1:-$repo/build/kyt}
shift || true
directories=("$@")
((${#directories[@]})) || directories=(/usr/share /usr/lib /usr/bin)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/empty"
# An empty database, so that nothing is a duplicate and every file is read whole.
"$kyt" -StdOut -Add "-Base=$work/db.dat" "$work/empty" >/dev/null
set +e
"$kyt" -StdOut -All "-Scan=$repo/share/kyt/kyt.yar" "-Base=$work/db.dat" "${directories[@]}" >"$work/out" 2>&1
code=$?
set -e
# 10: empty files are duplicates of the database's record of the empty file.
[[ $code == 0 || $code == 10 ]] || { echo "kyt ended with exit code $code" >&2; tail -20 "$work/out" >&2; exit 1; }
echo "kyt -All -Scan over ${directories[*]} ($(date -u '+%Y-%m-%d'), $(. /etc/os-release && echo "$PRETTY_NAME"))"
grep -a 'SCAN:' "$work/out" || true
grep -a 'WARNING' "$work/out" | head -5 || true
# One statistics block per run: the totals over all directories.
grep -a -E 'Files (total|checked|with findings)' "$work/out"
# Only files up to the rules' own limit reach YARA (no rule matches a larger
# one); kyt names that size in its start line.
limit=$(grep -a -o 'files up to [0-9.]* bytes' "$work/out" | tr -dc '0-9')
echo "regular files up to $limit bytes (handed to YARA): $(find "${directories[@]}" -type f -size -$((limit + 1))c 2>/dev/null | wc -l)"
findings=$(grep -a 'Files with findings' "$work/out" | awk '{ print $(NF-1) }')
[[ $findings == 0 ]]
