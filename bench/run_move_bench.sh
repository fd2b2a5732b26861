#!/usr/bin/env bash
# -Del -File against -Del -File -Move=DIR, side by side, and the restore of
# what the move put aside: the name-line bench's tree of small files (every
# one known to the database, its original where it was made), copied afresh
# for every run and weeded so that every copy is deleted, or moved into DIR
# on the same file system, against its original. After each move,
# -Restore=DIR puts every file back and is timed too.
#
# Every run comes right after read_all has read the copy, the originals and
# both database files (these machines evict file pages left untouched for
# about a minute), the runs take turns round by round, and the figures are
# medians.
#
# usage: bench/run_move_bench.sh
# environment (all optional):
#   KYT_BENCH_DIR    work directory for trees, databases, results (/tmp/kyt-move)
#   KYT_BENCH_RUNS   rounds (5)
#   KYT_MOVE_FILES   files in the tree (20000)
#   KYT_KEEP_TREES   1 keeps the originals and the database for the next run
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-bench-release
work=${KYT_BENCH_DIR:-/tmp/kyt-move}
runs=${KYT_BENCH_RUNS:-5}
files=${KYT_MOVE_FILES:-20000}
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

aside=$work/aside

# measure NAME -- COMMAND...: a fresh copy of the originals, warmed with
# them and the database files, then the command timed once. Every copy must
# be reported and deleted or moved (exit code 10), every original kept.
measure() {
  local name=$1
  shift 2
  rm -rf "$copy" "$aside"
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
}

# restore: every file moved aside comes back into the copy (exit code 0).
restore() {
  timed restore "$work/cwd" "$kyt" -Restore="$aside" -StdOut
  local back
  back=$(find "$copy" -type f | wc -l)
  if [[ $timed_code != 0 || $back != "$files" ]]; then
    log "restore: exit code $timed_code, $back files back"
    tail -n 5 "$results/.stdout" "$results/.stderr" >&2
    exit 1
  fi
}

for ((round = 1; round <= runs; ++round)); do
  log "round $round of $runs"
  for name in del move; do
    options=(-File -Del -All -StdOut "-Base=$database")
    [[ $name == move ]] && options+=("-Move=$aside")
    measure "$name" -- "$kyt" "${options[@]}" "$copy"
    [[ $name == move ]] && restore
  done
done

echo
echo "kyt -File -Del against -File -Del -Move, and -Restore, $files files, $(date -u '+%Y-%m-%d %H:%M UTC')," \
  "$(nproc) cores, revision $(git -C "$repo" rev-parse --short HEAD)"
echo "median of $runs alternating runs, each over a fresh copy, right after read_all of it, the originals and the database"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %8s %8s %12s %12s\n' case "wall s" "cpu s" "wall/del" "round ratio"
del_wall=$(median "$results/del.wall")
for name in del move restore; do
  wall=$(median "$results/$name.wall")
  cpu=$(median "$results/$name.cpu")
  printf '%-10s %8.3f %8.2f %12s %12s\n' "$name" "$wall" "$cpu" "$(ratio "$wall" "$del_wall")" \
    "$(round_ratio "$results/$name.wall" "$results/del.wall")"
done
echo "(wall/del: ratio of the medians; round ratio: median of the wall ratios within each round)"
echo "commands: kyt -File -Del -All -StdOut -Base=$database [-Move=$aside] $copy; kyt -Restore=$aside -StdOut"
echo "raw figures: $results/*.wall *.cpu"

if [[ $keep != 1 ]]; then
  log "removing the originals, the copy, the folder and the database"
  rm -rf "$originals" "$copy" "$aside" "$database" "${database%.dat}.lst" "$stamp"
fi
