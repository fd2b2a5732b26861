#!/usr/bin/env bash
# The cost of -Scan: kyt -Add -All -Scan (kyt's own rules) against
# kyt -Add -All on the bench corpus, measured side by side: the two take
# turns round by round, each right after read_all has read the corpus (these
# machines evict file pages left untouched for about a minute), on a fresh
# database each time. Prints the medians of wall and CPU time and their ratio.
# A third case scans with one rule that looks for no string, over the files
# that kyt's own rules look at (their kyt_max_filesize): what YARA costs at
# the least for the bytes it is given.
#
# usage: bench/run_scan_bench.sh
# environment (all optional):
#   KYT_BENCH_DIR    work directory for corpus and databases (/tmp/kyt-bench)
#   KYT_BENCH_RUNS   rounds (5)
#   KYT_BENCH_SCALE  corpus scale, 1 = 30,000 files of about 3 GB (1)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-bench-release
work=${KYT_BENCH_DIR:-/tmp/kyt-bench}
runs=${KYT_BENCH_RUNS:-5}
scale=${KYT_BENCH_SCALE:-1}

# shellcheck source=bench/bench_common.sh
source "$repo/bench/bench_common.sh"

log "building Release in $build"
cmake -S "$repo" -B "$build" -DKYT_BENCH=ON -DKYT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target kyt make_corpus read_all >/dev/null
kyt=$build/kyt
read_all=$build/bench/read_all
rules=$repo/share/kyt/kyt.yar

use_corpus

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
db=$results/run.dat
floor_rules=$results/floor.yar
own_limit=$(sed -n 's/^ *kyt_max_filesize = \([0-9]*\)$/\1/p' "$rules" | sort -n | tail -1)
echo "rule no_string { meta: kyt_max_filesize = $own_limit condition: false }" >"$floor_rules"

# measure NAME COMMAND...: warms the corpus, times one run on a fresh database.
measure() {
  local name=$1
  shift
  rm -f "$db" "${db%.dat}.lst"
  "$read_all" "$corpus" >/dev/null
  timed "$name" . "$@"
  if [[ $timed_code != 0 && $timed_code != 10 ]]; then
    log "$name: exit code $timed_code"
    tail -5 "$results/.stdout" "$results/.stderr" >&2
    exit 1
  fi
  grep -a 'Files with findings' "$results/.stdout" >"$results/$name.findings" || true
}


for ((round = 1; round <= runs; ++round)); do
  log "round $round of $runs"
  measure add "$kyt" -Add -All -StdOut "-Base=$db" "$corpus"
  measure add_scan "$kyt" -Add -All -StdOut "-Scan=$rules" "-Base=$db" "$corpus"
  measure add_floor "$kyt" -Add -All -StdOut "-Scan=$floor_rules" "-Base=$db" "$corpus"
done

read -r files bytes _ < <("$read_all" "$corpus" | awk '{ print $2, $4 }')
echo "kyt -Scan benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, revision $(git -C "$repo" rev-parse --short HEAD)"
echo "corpus $corpus: $files files, $bytes bytes; median of $runs alternating runs"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shows here)"
for name in add add_scan add_floor; do
  printf '%-9s wall %8.3f s  cpu %8.2f s\n' "$name" "$(median "$results/$name.wall")" "$(median "$results/$name.cpu")"
done
echo "findings of the scanning run: $(head -1 "$results/add_scan.findings")"
echo "kyt -Add -All -Scan / kyt -Add -All: wall $(ratio "$(median "$results/add_scan.wall")" "$(median "$results/add.wall")")," \
  "cpu $(ratio "$(median "$results/add_scan.cpu")" "$(median "$results/add.cpu")")   (target at most 1.5)"
echo "kyt -Add -All -Scan=<one rule, no string> / kyt -Add -All: wall $(ratio "$(median "$results/add_floor.wall")" "$(median "$results/add.wall")")," \
  "cpu $(ratio "$(median "$results/add_floor.cpu")" "$(median "$results/add.cpu")")   (YARA's floor)"
