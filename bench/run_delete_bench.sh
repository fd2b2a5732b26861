#!/usr/bin/env bash
# What deleting costs: `kyt -File -Del` and `kyt -File -Del -Log` over a
# fresh copy of the name-line benchmark's tree each round (every file is a
# copy of an original that the database names, so every file is deleted),
# with this build and, with KYT_BASE_KYT set, another build (e.g. an
# earlier revision's) in the same rounds.
#
# Each run comes right after its copy of the tree was made (which leaves
# the tree and both database files in memory), the runs take turns round
# by round, and the figures are medians.
#
# usage: bench/run_delete_bench.sh
# environment (all optional):
#   KYT_BENCH_DIR    work directory for trees, databases, results (/tmp/kyt-delete)
#   KYT_BENCH_RUNS   rounds (5)
#   KYT_DELETE_FILES files in the tree (40000)
#   KYT_BASE_KYT     a second kyt binary to measure the same way
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-bench-release
work=${KYT_BENCH_DIR:-/tmp/kyt-delete}
runs=${KYT_BENCH_RUNS:-5}
files=${KYT_DELETE_FILES:-40000}
base_kyt=${KYT_BASE_KYT:-}

# shellcheck source=bench/bench_common.sh
source "$repo/bench/bench_common.sh"

log "building Release in $build"
cmake -S "$repo" -B "$build" -DKYT_BENCH=ON -DKYT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target kyt make_small_tree make_database >/dev/null
kyt=$build/kyt
[[ -x /usr/bin/time ]] || apt-get install -y -qq --no-install-recommends time >/dev/null

results=$work/results
rm -rf "$work"
mkdir -p "$work/cwd" "$results"

# The originals and their database, made once; the tree to weed is a copy
# of the originals, so that the database names other files than its own.
log "making $files originals and their database"
"$build/bench/make_small_tree" "$work/originals" "$files" >&2
"$build/bench/make_database" "$work/db.dat" $((files + 1)) "$work/originals" >&2

# measure NAME BINARY OPTIONS...: a fresh copy of the tree, then one timed
# run that must delete every file of it.
measure() {
  local name=$1 binary=$2
  shift 2
  rm -rf "$work/tree" "$work/cwd/KYT.LOG"
  cp -a "$work/originals" "$work/tree"
  cat "$work/db.dat" "$work/db.lst" >/dev/null
  timed "$name" "$work/cwd" "$binary" "$@" -All -StdOut "-Base=$work/db.dat" "$work/tree"
  local left
  left=$(find "$work/tree" -type f | wc -l)
  if [[ $timed_code != 10 || $left != 0 ]]; then
    log "$name: exit code $timed_code, $left files left"
    tail -n 5 "$results/.stdout" "$results/.stderr" >&2
    exit 1
  fi
}

cases="del log"
[[ -n $base_kyt ]] && cases="$cases base_del base_log"
for ((round = 1; round <= runs; ++round)); do
  log "round $round of $runs"
  for name in $cases; do
    binary=$kyt
    [[ $name == base_* ]] && binary=$base_kyt
    options=(-File -Del)
    [[ $name == *log ]] && options+=(-Log)
    measure "$name" "$binary" "${options[@]}"
  done
done

echo
echo "kyt -File -Del, $files files, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores," \
  "revision $(git -C "$repo" rev-parse --short HEAD)"
echo "median of $runs alternating runs, each over a fresh copy of the tree"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %8s %8s %10s\n' case "wall s" "cpu s" "wall/del"
del_wall=$(median "$results/del.wall")
for name in $cases; do
  wall=$(median "$results/$name.wall")
  printf '%-10s %8.3f %8.2f %10s\n' "$name" "$wall" "$(median "$results/$name.cpu")" "$(ratio "$wall" "$del_wall")"
done
if [[ -n $base_kyt ]]; then
  echo "this build / base: -File -Del $(ratio "$(median "$results/del.wall")" "$(median "$results/base_del.wall")")," \
    "-File -Del -Log $(ratio "$(median "$results/log.wall")" "$(median "$results/base_log.wall")") (wall)"
  echo "(base_ rows: $base_kyt)"
fi
echo "raw figures: $results/*.wall *.cpu"
