#!/usr/bin/env bash
# The cost of -Known: kyt -All -Known=LIST over the bench corpus against the
# hashing limit, read_all -sha256 (the best of one and two reading threads),
# measured side by side: the three take turns round by round, each right
# after read_all has read the corpus (these machines evict file pages left
# untouched for about a minute). The list holds the sha256sum lines of every
# tenth corpus file and random hashes up to KYT_BENCH_KNOWN_HASHES; beside
# it kyt runs with an empty list, which reads every file whole as -Known
# does and looks nothing up: the floor of kyt's own whole read. Then the
# load alone: kyt -Known over an empty directory with a generated list of
# KYT_BENCH_LOAD_HASHES bare hashes. Prints the medians and the ratio.
#
# usage: bench/run_known_bench.sh
# environment (all optional):
#   KYT_BENCH_DIR           work directory for corpus and lists (/tmp/kyt-bench)
#   KYT_BENCH_RUNS          rounds (5)
#   KYT_BENCH_SCALE         corpus scale, 1 = 30,000 files of about 3 GB (1)
#   KYT_BENCH_KNOWN_HASHES  hashes in the list of the corpus runs (1000000)
#   KYT_BENCH_LOAD_HASHES   hashes in the list of the load runs (10000000)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-bench-release
work=${KYT_BENCH_DIR:-/tmp/kyt-bench}
runs=${KYT_BENCH_RUNS:-5}
scale=${KYT_BENCH_SCALE:-1}
known_hashes=${KYT_BENCH_KNOWN_HASHES:-1000000}
load_hashes=${KYT_BENCH_LOAD_HASHES:-10000000}

# shellcheck source=bench/bench_common.sh
source "$repo/bench/bench_common.sh"

build_release make_corpus read_all

use_corpus

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
db=$results/none.dat  # never created: nothing is known to the database
empty=$results/empty
mkdir "$empty"
empty_list=$results/empty.txt
: >"$empty_list"

# random_hashes N: N random SHA-256 values, one bare hash a line.
random_hashes() {
  python3 -c '
import os, sys
n = int(sys.argv[1])
out = sys.stdout.buffer
for start in range(0, n, 100000):
    block = os.urandom(32 * min(100000, n - start)).hex()
    out.write("".join(block[i:i + 64] + "\n" for i in range(0, len(block), 64)).encode())
' "$1"
}

list=$work/known-$scale-$known_hashes.txt
if [[ ! -f $list ]]; then
  log "making the list $list"
  find "$corpus" -type f | sort | awk 'NR % 10 == 0' | xargs -d '\n' sha256sum >"$list.tmp"
  random_hashes $((known_hashes - $(wc -l <"$list.tmp"))) >>"$list.tmp"
  mv "$list.tmp" "$list"
fi
load_list=$work/known-load-$load_hashes.txt
if [[ ! -f $load_list ]]; then
  log "making the list $load_list"
  random_hashes "$load_hashes" >"$load_list.tmp"
  mv "$load_list.tmp" "$load_list"
fi

# measure NAME COMMAND...: warms the corpus, times one run.
measure() {
  local name=$1
  shift
  "$read_all" "$corpus" >/dev/null
  timed "$name" . "$@"
  if [[ $timed_code != 0 && $timed_code != 10 ]]; then
    log "$name: exit code $timed_code"
    tail -5 "$results/.stdout" "$results/.stderr" >&2
    exit 1
  fi
}

for ((round = 1; round <= runs; ++round)); do
  log "round $round of $runs"
  measure sha256_1 "$read_all" -sha256 "$corpus"
  measure sha256_2 "$read_all" -j 2 -sha256 "$corpus"
  measure known "$kyt" -All -StdOut "-Known=$list" "-Base=$db" "$corpus"
  grep -a 'Files in known lists' "$results/.stdout" >"$results/known.count" || true
  measure whole_read "$kyt" -All -StdOut "-Known=$empty_list" "-Base=$db" "$corpus"
  # The best of the two hashing limits, round by round.
  paste "$results/sha256_1.wall" "$results/sha256_2.wall" | tail -1 |
    awk '{ print ($1 < $2 ? $1 : $2) }' >>"$results/sha256_best.wall"
  timed load "$empty" "$kyt" -StdOut "-Known=$load_list" "-Base=$db" .
  [[ $timed_code == 0 ]] || { log "load: exit code $timed_code"; exit 1; }
  grep -a 'Known list used' "$results/.stdout" >"$results/load.line" || true
done

read -r files bytes _ < <("$read_all" "$corpus" | awk '{ print $2, $4 }')
echo "kyt -Known benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, revision $(git -C "$repo" rev-parse --short HEAD)"
echo "corpus $corpus: $files files, $bytes bytes; list $list ($(wc -l <"$list") lines); median of $runs alternating runs"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shows here)"
for name in sha256_1 sha256_2 known whole_read; do
  printf '%-10s wall %8.3f s  cpu %8.2f s\n' "$name" "$(median "$results/$name.wall")" "$(median "$results/$name.cpu")"
done
echo "known files in the run: $(head -1 "$results/known.count")"
echo "kyt -All -Known / read_all -sha256 (best of 1 and 2 threads): wall $(round_ratio "$results/known.wall" "$results/sha256_best.wall")   (target at most 1.3)"
echo "kyt -All -Known=<empty list> / read_all -sha256 (best of 1 and 2 threads): wall $(round_ratio "$results/whole_read.wall" "$results/sha256_best.wall")   (kyt's whole read, nothing looked up)"
printf 'load of %s hashes (kyt -Known over an empty directory): wall %.3f s (min %.3f s), cpu %.2f s, peak RSS %s MiB   (target at most 3 s)\n' \
  "$load_hashes" "$(median "$results/load.wall")" "$(minimum "$results/load.wall")" "$(median "$results/load.cpu")" \
  "$(mib "$(median "$results/load.rss")")"
echo "  $(head -1 "$results/load.line")"
