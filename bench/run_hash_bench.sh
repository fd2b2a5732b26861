#!/usr/bin/env bash
# The cost of knowing contents by SHA-256, measured side by side in one run:
#
#   * the hashing limit: read_all -sha256 (every file of the corpus read and
#     hashed) with 1 and 2 threads, the better of the two per round;
#   * kyt -Add -All on a fresh database against that limit;
#   * weeding the corpus against a database that does not know it (records
#     of typical sizes and head sums, so that most files are read whole and
#     ruled out by their checksum), against an earlier kyt (KYT_BASE_KYT);
#   * with KYT_BENCH_COLD=1 (as root), kyt -Add against the parallel read
#     limit (read_all with 16 threads), the page cache dropped before each run.
#
# Each round warms the corpus with read_all right before it (these machines
# evict file pages left untouched for about a minute), the commands take
# turns, and the figures are medians and per-round ratios.
#
# usage: bench/run_hash_bench.sh
# environment (all optional):
#   KYT_BENCH_DIR    work directory (/tmp/kyt-hash-bench)
#   KYT_BENCH_RUNS   rounds (5)
#   KYT_HASH_SCALE   corpus scale (0.33: about 10,000 files, 1 GB)
#   KYT_HASH_RECORDS records of the database that does not know the corpus (1000000)
#   KYT_BASE_KYT     an earlier kyt binary for the weeding comparison
#   KYT_BENCH_COLD   1: the cold comparison instead of the warm ones
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-bench-release
work=${KYT_BENCH_DIR:-/tmp/kyt-hash-bench}
runs=${KYT_BENCH_RUNS:-5}
scale=${KYT_HASH_SCALE:-0.33}
records=${KYT_HASH_RECORDS:-1000000}
base_kyt=${KYT_BASE_KYT:+$(realpath "$KYT_BASE_KYT")}
cold=${KYT_BENCH_COLD:-0}
results=$work/results
mkdir -p "$work" "$results"
rm -f "$results"/*.wall "$results"/*.cpu "$results"/*.rss

# shellcheck source=bench/bench_common.sh
source "$repo/bench/bench_common.sh"
build_release make_corpus read_all make_database

corpus=$work/corpus
if [[ ! -d $corpus ]]; then
  log "making the corpus (scale $scale)"
  "$build/bench/make_corpus" "$corpus" "$scale" >"$work/corpus.txt"
fi
unknown=$work/unknown.dat
if [[ ! -f $unknown ]]; then
  log "making a database of $records records that does not know the corpus"
  "$build/bench/make_database" "$unknown" "$records" >/dev/null
fi
fresh=$work/fresh.dat
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

declare -A commands
if [[ $cold == 1 ]]; then
  [[ $(id -u) == 0 ]] || { echo "cold mode drops the page cache: it needs root" >&2; exit 2; }
  commands[read16]="$read_all -j 16 $corpus"
  commands[kyt_add]="$kyt -Add -All -StdOut -Base=$fresh $corpus"
  order="read16 kyt_add"
else
  commands[hash1]="$read_all -j 1 -sha256 $corpus"
  commands[hash2]="$read_all -j 2 -sha256 $corpus"
  commands[kyt_add]="$kyt -Add -All -StdOut -Base=$fresh $corpus"
  commands[kyt_weed]="$kyt -All -StdOut -Base=$unknown $corpus"
  order="hash1 hash2 kyt_add kyt_weed"
  if [[ -n $base_kyt ]]; then
    commands[base_weed]="$base_kyt -All -StdOut -Base=$unknown $corpus"
    order="$order base_weed"
  fi
fi

for ((round = 1; round <= runs; round++)); do
  log "round $round of $runs"
  for name in $order; do
    rm -f "$work"/fresh.*
    if [[ $cold == 1 ]]; then drop_caches; else "$read_all" "$corpus" >/dev/null; fi
    # shellcheck disable=SC2086
    timed "$name" "$work" ${commands[$name]}
  done
done

{
  echo "corpus: $(cat "$work/corpus.txt" 2>/dev/null || echo "$corpus")"
  for name in $order; do
    echo "$name: median $(median "$results/$name.wall") s, peak $(mib "$(maximum "$results/$name.rss")") MiB"
  done
  if [[ $cold == 1 ]]; then
    echo "kyt -Add / parallel read (cold): $(round_ratio "$results/kyt_add.wall" "$results/read16.wall")"
  else
    paste "$results/hash1.wall" "$results/hash2.wall" | awk '{ print ($1 < $2) ? $1 : $2 }' >"$results/hash_best.wall"
    echo "kyt -Add / hashing limit: $(round_ratio "$results/kyt_add.wall" "$results/hash_best.wall")"
    if [[ -n $base_kyt ]]; then
      echo "weeding an unknown tree, this kyt / earlier kyt: $(round_ratio "$results/kyt_weed.wall" "$results/base_weed.wall")"
    fi
  fi
} | tee "$results/summary.txt"
