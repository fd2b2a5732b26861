#!/usr/bin/env bash
# Weeding 1,000 new files against databases of 1 M, 10 M and 100 M records:
# wall time and peak memory (RSS) of kyt -All and kyt -All -File, with the
# index cache (kyt.idx beside the database) in place and without it (the
# whole database loaded, as before the cache). The two take turns round by
# round; medians are printed. Then the time one run takes to load a
# database and write its cache. Every second file of a tree is in the
# database, and a copy of that tree is weeded (with -File the original the
# database names must be another file), so half the files are reported.
#
# usage: bench/run_scale_bench.sh
# environment (all optional):
#   KYT_BENCH_DIR      work directory (/tmp/kyt-bench-scale)
#   KYT_BENCH_RUNS     rounds (5)
#   KYT_BENCH_SIZES    record counts ("1000000 10000000 100000000")
#   KYT_BENCH_CLEAN=1  remove each size's database files when done with it
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-bench-release
work=${KYT_BENCH_DIR:-/tmp/kyt-bench-scale}
runs=${KYT_BENCH_RUNS:-5}
sizes=${KYT_BENCH_SIZES:-"1000000 10000000 100000000"}
clean=${KYT_BENCH_CLEAN:-0}
files=1000

# shellcheck source=bench/bench_common.sh
source "$repo/bench/bench_common.sh"

build_release make_small_tree make_database read_all

mkdir -p "$work/results"
results=$work/results
rm -f "$results"/*
tree=$work/tree-$files
[[ -d $tree ]] || "$build/bench/make_small_tree" "$tree" "$files" >&2
copy=$work/copy-$files
[[ -d $copy ]] || cp -a "$tree" "$copy"

# A database is never below the cache's threshold here; this one keeps a
# run from writing a cache where it is to run without one.
no_cache_written=999999999999999

# run NAME DATABASE CACHE(on|off) OPTIONS...: one timed weeding of the tree.
run() {
  local name=$1 database=$2 cache=$3
  shift 3
  local idx=${database%.dat}.idx
  if [[ $cache == off ]]; then mv "$idx" "$idx.off"; fi
  "$read_all" "$tree" "$copy" >/dev/null
  timed "$name" "$work" env KYT_INDEX_CACHE_RECORDS=$no_cache_written \
    "$kyt" -All -StdOut -Base="$database" "$@" "$copy"
  local code=$timed_code
  if [[ $cache == off ]]; then mv "$idx.off" "$idx"; fi
  local found
  found=$(grep -a 'Duplicate files' "$results/.stdout" | awk '{ print $5 }' | tr -d .)
  if [[ $code != 10 || $found != $((files / 2)) ]]; then
    log "$name: exit code $code, $found duplicates"
    tail -n 5 "$results/.stdout" "$results/.stderr" >&2
    exit 1
  fi
}

report() {
  local name=$1
  printf '%-26s wall %8.3f s (min %.3f, max %.3f)  peak RSS %8s MiB\n' "$name" \
    "$(median "$results/$name.wall")" "$(minimum "$results/$name.wall")" "$(maximum "$results/$name.wall")" \
    "$(mib "$(median "$results/$name.rss")")"
}

for records in $sizes; do
  database=$work/db-$records.dat
  idx=$work/db-$records.idx
  if [[ ! -f $database ]]; then
    log "making a database of $records records"
    start=$(date +%s%N)
    "$build/bench/make_database" "$database" "$records" "$tree" 2 >&2
    end=$(date +%s%N)
    awk -v s="$start" -v e="$end" -v r="$records" 'BEGIN { printf "made %d records in %.1f s\n", r, (e - s) / 1e9 }'
  fi
  du -h "$database" "${database%.dat}.lst" | sed 's/^/  /'
  "$read_all" "$database" "${database%.dat}.lst" >/dev/null

  log "$records records: the load that writes the cache"
  rm -f "$idx"
  timed "build-$records" "$work" env KYT_INDEX_CACHE_RECORDS=1 "$kyt" -Info -StdOut -Base="$database"
  [[ -f $idx ]] || { log "no cache was written"; cat "$results/.stdout" >&2; exit 1; }
  du -h "$idx" | sed 's/^/  /'

  for ((round = 1; round <= runs; round++)); do
    log "$records records: round $round of $runs"
    run "cache-$records" "$database" on
    run "load-$records" "$database" off
    run "cache-file-$records" "$database" on -File
    run "load-file-$records" "$database" off -File
  done
  echo "== $records records, $files files (medians of $runs rounds)"
  for name in "build-$records" "cache-$records" "load-$records" "cache-file-$records" "load-file-$records"; do
    report "$name"
  done
  if [[ $clean == 1 ]]; then rm -f "$database" "${database%.dat}.lst" "$idx"; fi
done
