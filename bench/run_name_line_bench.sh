#!/usr/bin/env bash
# Weeding with -File against weeding without it, measured side by side:
# a tree of small files, every one of them in the database under the name
# it was made with (so every file is a duplicate whose original's name line
# is read back with -File), weeded without
# -Del at each size in KYT_NAME_SIZES (FILES files against FILES records,
# the creation record besides).
#
# Every run comes right after read_all has read the tree and both database
# files (these machines evict file pages left untouched for about a
# minute), the runs take turns round by round, and the figures are
# medians. With KYT_BASE_KYT set, that binary (e.g. an earlier revision's)
# is measured the same way at the sizes in KYT_BASE_SIZES, in the same
# rounds.
#
# usage: bench/run_name_line_bench.sh
# environment (all optional):
#   KYT_BENCH_DIR    work directory for trees, databases, results (/tmp/kyt-names)
#   KYT_BENCH_RUNS   rounds (3)
#   KYT_NAME_SIZES   tree sizes ("40000 400000")
#   KYT_BASE_KYT     a second kyt binary to measure the same way
#   KYT_BASE_SIZES   the sizes at which to measure it (the first size)
#   KYT_KEEP_TREES   1 keeps the trees and databases for the next run
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-bench-release
work=${KYT_BENCH_DIR:-/tmp/kyt-names}
runs=${KYT_BENCH_RUNS:-3}
sizes=${KYT_NAME_SIZES:-"40000 400000"}
base_kyt=${KYT_BASE_KYT:-}
base_sizes=${KYT_BASE_SIZES:-${sizes%% *}}
keep=${KYT_KEEP_TREES:-0}

# shellcheck source=bench/bench_common.sh
source "$repo/bench/bench_common.sh"

log "building Release in $build"
cmake -S "$repo" -B "$build" -DKYT_BENCH=ON -DKYT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target kyt make_small_tree read_all make_database >/dev/null
kyt=$build/kyt
read_all=$build/bench/read_all
[[ -x /usr/bin/time ]] || apt-get install -y -qq --no-install-recommends time >/dev/null

mkdir -p "$work/cwd" "$work/results"
results=$work/results
rm -f "$results"/*

# The tree and its database, made again only when the generators changed.
for files in $sizes; do
  key="$(sha256sum "$repo/bench/make_small_tree.cc" "$repo/bench/make_database.cc" | cut -c1-16 | tr '\n' ' ')$files"
  stamp=$work/tree-$files.stamp
  if [[ -f $stamp && "$(cat "$stamp")" == "$key" ]]; then continue; fi
  log "making a tree of $files files and its database"
  rm -rf "$work/tree-$files" "$work/originals-$files" "$work/db-$files.dat" "$work/db-$files.lst" "$stamp"
  # The database names the files where they were made; the tree is then
  # moved, so that its files are copies of those originals (with -File, a
  # file whose own name is on its line is the original, not a duplicate).
  "$build/bench/make_small_tree" "$work/originals-$files" "$files" >&2
  "$build/bench/make_database" "$work/db-$files.dat" $((files + 1)) "$work/originals-$files" >&2
  mv "$work/originals-$files" "$work/tree-$files"
  printf '%s' "$key" >"$stamp"
done

# measure NAME FILES -- COMMAND...: warms the tree and the database files,
# then times the command once (wall and CPU seconds). Every file must be
# reported as a duplicate (exit code 10), and with -File no report may say
# that its name line could not be read.
measure() {
  local name=$1 files=$2
  shift 3
  "$read_all" "$work/tree-$files" "$work/db-$files.dat" "$work/db-$files.lst" >/dev/null
  timed "$name" "$work/cwd" "$@"
  local code=$timed_code
  if [[ $code != 10 ]] || grep -aqE 'File Access Error|out of step' "$results/.stdout"; then
    log "$name: exit code $code or unread name lines from: $*"
    tail -n 5 "$results/.stdout" "$results/.stderr" >&2
    exit 1
  fi
  local reports
  reports=$(grep -ac 'DUP:' "$results/.stdout" || true)
  if [[ $reports != "$files" ]]; then
    log "$name: $reports duplicates reported, $files expected"
    exit 1
  fi
  # The report without its clock readings, to compare with the base binary's.
  [[ -f $results/$name.report ]] || grep -av -e 'Scan started at' -e 'Weeding time needed' "$results/.stdout" \
    >"$results/$name.report"
}


# The cases of one size, in the order they take turns.
cases_of() {
  local files=$1
  echo "file_$files plain_$files"
  if [[ -n $base_kyt && " $base_sizes " == *" $files "* ]]; then echo "base_file_$files base_plain_$files"; fi
}

for ((round = 1; round <= runs; ++round)); do
  for files in $sizes; do
    log "round $round of $runs, $files files"
    for name in $(cases_of "$files"); do
      binary=$kyt
      [[ $name == base_* ]] && binary=$base_kyt
      options=(-All -StdOut "-Base=$work/db-$files.dat")
      [[ $name == *file_* ]] && options=(-File "${options[@]}")
      measure "$name" "$files" -- "$binary" "${options[@]}" "$work/tree-$files"
    done
  done
done

echo
echo "kyt -File against kyt without -File, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores," \
  "revision $(git -C "$repo" rev-parse --short HEAD)"
echo "median of $runs alternating runs, each right after read_all of the tree and both database files"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-20s %8s %8s %12s %12s %14s\n' case "wall s" "cpu s" "wall/plain" "cpu/plain" "round ratio"
for files in $sizes; do
  for prefix in "" base_; do
    [[ -f $results/${prefix}file_$files.wall ]] || continue
    plain_wall=$(median "$results/${prefix}plain_$files.wall")
    plain_cpu=$(median "$results/${prefix}plain_$files.cpu")
    for name in "${prefix}plain_$files" "${prefix}file_$files"; do
      wall=$(median "$results/$name.wall")
      cpu=$(median "$results/$name.cpu")
      printf '%-20s %8.3f %8.2f %12s %12s %14s\n' "$name" "$wall" "$cpu" "$(ratio "$wall" "$plain_wall")" \
        "$(ratio "$cpu" "$plain_cpu")" "$(round_ratio "$results/$name.wall" "$results/${prefix}plain_$files.wall")"
    done
  done
done
echo "(wall/plain, cpu/plain: ratios of the medians; round ratio: median of the wall ratios within each round)"
echo "(target: file / plain at most 1.30 at every size; base_ rows: $base_kyt)"
for files in $base_sizes; do
  for mode in plain file; do
    [[ -f $results/base_${mode}_$files.report ]] || continue
    if cmp -s "$results/${mode}_$files.report" "$results/base_${mode}_$files.report"; then
      echo "${mode}_$files: report identical to the base binary's (clock readings aside)"
    else
      echo "${mode}_$files: REPORT DIFFERS from the base binary's: diff $results/${mode}_$files.report $results/base_${mode}_$files.report"
    fi
  done
done
echo
echo "commands (FILES files against FILES + 1 records):"
echo "  plain_FILES: kyt -All -StdOut -Base=$work/db-FILES.dat $work/tree-FILES"
echo "  file_FILES:  kyt -File -All -StdOut -Base=$work/db-FILES.dat $work/tree-FILES"
echo "raw figures: $results/*.wall *.cpu, reports of the first round: $results/*.report"

if [[ $keep != 1 ]]; then
  log "removing the trees and databases"
  for files in $sizes; do rm -rf "$work/tree-$files" "$work/db-$files.dat" "$work/db-$files.lst" "$work/tree-$files.stamp"; done
fi
