#!/usr/bin/env bash
# Deleting with -File, with and without a log, measured side by side: the
# name-line bench's tree of small files (every one of them known to the
# database, its original where it was made), copied afresh for every run
# and weeded with -File -Del, so that every copy is deleted against its
# original; once without a log and once with -Log, whose every line goes to
# the kernel as it ends.
#
# Every run comes right after read_all has read the copy, the originals and
# both database files (these machines evict file pages left untouched for
# about a minute), the runs take turns round by round, and the figures are
# medians. With KYT_BASE_KYT set, that binary (e.g. an earlier revision's)
# is measured the same way in the same rounds.
#
# usage: bench/run_delete_bench.sh
# environment (all optional):
#   KYT_BENCH_DIR    work directory for trees, databases, results (/tmp/kyt-delete)
#   KYT_BENCH_RUNS   rounds (5)
#   KYT_DELETE_FILES files in the tree (40000)
#   KYT_BASE_KYT     a second kyt binary to measure the same way
#   KYT_KEEP_TREES   1 keeps the originals and the database for the next run
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-bench-release
work=${KYT_BENCH_DIR:-/tmp/kyt-delete}
runs=${KYT_BENCH_RUNS:-5}
files=${KYT_DELETE_FILES:-40000}
base_kyt=${KYT_BASE_KYT:-}
keep=${KYT_KEEP_TREES:-0}

# shellcheck source=bench/bench_common.sh
source "$repo/bench/bench_common.sh"

build_release make_small_tree read_all make_database

mkdir -p "$work/cwd" "$work/results"
results=$work/results
rm -f "$results"/*
originals=$work/originals-$files
database=$work/db-$files.dat
copy=$work/copy-$files

stamp=$work/originals-$files.stamp
small_tree_and_database "$originals" "$database" "$files" "$stamp"

# measure NAME -- COMMAND...: a fresh copy of the originals, warmed with
# them and the database files, then the command timed once. Every copy must
# be reported and deleted (exit code 10), every original kept.
measure() {
  local name=$1
  shift 2
  rm -rf "$copy" "$work/run.log"
  cp -a "$originals" "$copy"
  "$read_all" "$copy" "$originals" "$database" "${database%.dat}.lst" >/dev/null
  timed "$name" "$work/cwd" "$@"
  local code=$timed_code deleted left
  deleted=$(grep -a 'Files deleted' "$results/.stdout" | awk '{ print $5 }' | tr -d .)
  left=$(find "$copy" -type f | wc -l)
  if [[ $code != 10 || $deleted != "$files" || $left != 0 ]]; then
    log "$name: exit code $code, $deleted deleted, $left left, from: $*"
    tail -n 5 "$results/.stdout" "$results/.stderr" >&2
    exit 1
  fi
  if [[ $* == *-Log=* ]] && [[ $(grep -ac ' DUP:' "$work/run.log") != "$files" ]]; then
    log "$name: the log does not name every deletion"
    exit 1
  fi
}

cases="del del_log"
[[ -n $base_kyt ]] && cases="$cases base_del base_del_log"
for ((round = 1; round <= runs; ++round)); do
  log "round $round of $runs"
  for name in $cases; do
    binary=$kyt
    [[ $name == base_* ]] && binary=$base_kyt
    options=(-File -Del -All -StdOut "-Base=$database")
    [[ $name == *_log ]] && options+=("-Log=$work/run.log")
    measure "$name" -- "$binary" "${options[@]}" "$copy"
  done
done

echo
echo "kyt -File -Del with and without -Log, $files files, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores," \
  "revision $(git -C "$repo" rev-parse --short HEAD)"
echo "median of $runs alternating runs, each over a fresh copy, right after read_all of it, the originals and the database"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-14s %8s %8s %12s %12s\n' case "wall s" "cpu s" "wall/del" "round ratio"
for prefix in "" base_; do
  [[ -f $results/${prefix}del.wall ]] || continue
  del_wall=$(median "$results/${prefix}del.wall")
  for name in "${prefix}del" "${prefix}del_log"; do
    wall=$(median "$results/$name.wall")
    cpu=$(median "$results/$name.cpu")
    printf '%-14s %8.3f %8.2f %12s %12s\n' "$name" "$wall" "$cpu" "$(ratio "$wall" "$del_wall")" \
      "$(round_ratio "$results/$name.wall" "$results/${prefix}del.wall")"
  done
done
if [[ -n $base_kyt ]]; then
  for name in del del_log; do
    echo "$name against base_$name: round ratio $(round_ratio "$results/$name.wall" "$results/base_$name.wall")"
  done
fi
echo "(wall/del: ratio of the medians; round ratio: median of the wall ratios within each round)"
echo "commands: kyt -File -Del -All -StdOut -Base=$database [-Log=$work/run.log] $copy"
echo "raw figures: $results/*.wall *.cpu"

if [[ $keep != 1 ]]; then
  log "removing the originals, the copy and the database"
  rm -rf "$originals" "$copy" "$database" "${database%.dat}.lst" "$stamp" "$work/run.log"
fi
