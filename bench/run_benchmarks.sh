#!/usr/bin/env bash
# Whole-program benchmarks of kyt, measured side by side in one run:
#
#   * kyt -Add -All on a fresh database, and kyt -All (report only) against
#     a database that holds half the corpus, next to read_all (every byte of
#     the corpus read once: the limit on a cached tree) and to fdupes -r,
#     jdupes -r, rdfind -dryrun true and rmlint (report-only) on the same
#     tree;
#   * the database-size sweep: a smaller tree weeded against databases of
#     10 thousand and 10 million records that both hold the tree's records,
#     with the load time (a kyt -Info run, which loads and ends) and kyt's
#     peak memory against the budget of 8 MiB + 16 bytes per record.
#
# Every measurement runs right after read_all has read what it will read
# (these machines evict file pages left untouched for about a minute), the
# compared commands take turns round by round, and the figures are medians.
#
# usage: bench/run_benchmarks.sh
# environment (all optional):
#   KYT_BENCH_DIR     work directory for corpus, databases, results (/tmp/kyt-bench)
#   KYT_BENCH_RUNS    rounds per comparison (5)
#   KYT_BENCH_SCALE   corpus scale, 1 = 30,000 files of about 3 GB (1)
#   KYT_SWEEP_SCALE   scale of the sweep's smaller tree (0.2)
#   KYT_SWEEP_RECORDS database sizes of the sweep ("10000 10000000")
#   KYT_BENCH_SKIP    "main" or "sweep" to leave that part out
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-bench-release
work=${KYT_BENCH_DIR:-/tmp/kyt-bench}
runs=${KYT_BENCH_RUNS:-5}
scale=${KYT_BENCH_SCALE:-1}
sweep_scale=${KYT_SWEEP_SCALE:-0.2}
sweep_records=${KYT_SWEEP_RECORDS:-"10000 10000000"}
skip=${KYT_BENCH_SKIP:-}

log() { printf '== %s\n' "$*" >&2; }

# --- build --------------------------------------------------------------------
log "building Release in $build"
cmake -S "$repo" -B "$build" -DKYT_BENCH=ON -DKYT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target kyt make_corpus read_all make_database >/dev/null
kyt=$build/kyt
read_all=$build/bench/read_all

# --- tools --------------------------------------------------------------------
missing=()
for tool in fdupes jdupes rdfind rmlint; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[[ -x /usr/bin/time ]] || missing+=(time)
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    { apt-get update -qq >/dev/null && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
fi

# --- corpus and databases -------------------------------------------------------
mkdir -p "$work/cwd" "$work/results"
corpus=$work/corpus
small=$work/corpus-small

# Makes TARGET with COMMAND... unless its stamp says that it was made from
# the same KEY already (the generator's source, its arguments, and for a
# database the stamp of its tree).
make_once() {
  local target=$1 key=$2
  shift 3
  local stamp="$target.stamp"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$key" ]]; then return; fi
  log "making $target"
  rm -rf "$target" "${target%.dat}.lst" "$stamp"
  "$@" >&2
  printf '%s' "$key" >"$stamp"
}
source_key() { sha256sum "$repo/bench/$1" | cut -c1-16; }

file_count() { find "$1" -type f | wc -l; }

corpus_key="$(source_key make_corpus.cc) scale $scale"
small_key="$(source_key make_corpus.cc) scale $sweep_scale"
if [[ $skip != main ]]; then
  make_once "$corpus" "$corpus_key" -- "$build/bench/make_corpus" "$corpus" "$scale"
  corpus_files=$(file_count "$corpus")
  half_records=$(((corpus_files + 1) / 2 + 1))
  make_once "$work/db-half.dat" "$(source_key make_database.cc) $half_records every 2 of $corpus_key" -- \
    "$build/bench/make_database" "$work/db-half.dat" "$half_records" "$corpus" 2
fi
if [[ $skip != sweep ]]; then
  make_once "$small" "$small_key" -- "$build/bench/make_corpus" "$small" "$sweep_scale"
  for records in $sweep_records; do
    make_once "$work/db-$records.dat" "$(source_key make_database.cc) $records of $small_key" -- \
      "$build/bench/make_database" "$work/db-$records.dat" "$records" "$small"
  done
fi

# --- measuring ------------------------------------------------------------------
results=$work/results
rm -f "$results"/*

# measure NAME WARM_PATHS OK_CODES SETUP -- COMMAND...
# Runs SETUP (not timed), reads WARM_PATHS with read_all, then times the
# command once: wall seconds, CPU seconds (user + system) and peak RSS (KiB)
# are appended to $results/NAME.{wall,cpu,rss}; for a kyt run that weeds,
# its own "Weeding time needed" (the walk alone, without the load) goes to
# $results/NAME.walk. An exit code outside OK_CODES (blank-separated) stops
# the script.
measure() {
  local name=$1 warm=$2 ok=$3 setup=$4
  shift 5
  [[ -n $setup ]] && eval "$setup"
  # shellcheck disable=SC2086
  "$read_all" $warm >/dev/null
  local start end code
  start=$(date +%s%N)
  set +e
  (cd "$work/cwd" && /usr/bin/time -f '%U %S %M' -o "$results/.time" "$@" >"$results/.stdout" 2>"$results/.stderr")
  code=$?
  set -e
  end=$(date +%s%N)
  if [[ " $ok " != *" $code "* ]]; then
    log "$name: exit code $code from: $*"
    cat "$results/.stderr" >&2
    exit 1
  fi
  local user system rss
  read -r user system rss < <(grep -E '^[0-9.]+ [0-9.]+ [0-9]+$' "$results/.time")
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", (e - s) / 1e9 }' >>"$results/$name.wall"
  awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f\n", u + s }' >>"$results/$name.cpu"
  echo "$rss" >>"$results/$name.rss"
  grep -a 'Weeding time needed' "$results/.stdout" | awk '{ split($NF, t, ":"); print t[1] * 60 + t[2] }' \
    >>"$results/$name.walk" || true
}

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { sort -g "$1" | head -1; }
maximum() { sort -g "$1" | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The commands in the order they alternate within a round.
declare -A commands
main_cases=(read_all kyt_add kyt_weed_half fdupes jdupes rdfind rmlint)
fresh_db=$work/run-add.dat
commands[read_all]="$read_all $corpus"
commands[kyt_add]="$kyt -Add -All -StdOut -Base=$fresh_db $corpus"
commands[kyt_weed_half]="$kyt -All -StdOut -Base=$work/db-half.dat $corpus"
commands[fdupes]="fdupes -r -q $corpus"
commands[jdupes]="jdupes -r -q $corpus"
commands[rdfind]="rdfind -dryrun true -makeresultsfile false $corpus"
# Not to /dev/null: rmlint replaces its output file, and /dev/null with it.
commands[rmlint]="rmlint -T df -o fdupes:$work/results/rmlint.fdupes $corpus"

run_main() {
  local round name warm ok setup
  for ((round = 1; round <= runs; ++round)); do
    log "main comparison, round $round of $runs"
    for name in "${main_cases[@]}"; do
      warm=$corpus ok=0 setup=
      case $name in
        kyt_add) ok="0 10" setup="rm -f $fresh_db ${fresh_db%.dat}.lst" ;;
        kyt_weed_half) ok="0 10" warm="$corpus $work/db-half.dat" ;;
        jdupes) ok="0 1" ;;
      esac
      # shellcheck disable=SC2086
      measure "$name" "$warm" "$ok" "$setup" -- ${commands[$name]}
    done
  done
  rm -f "$fresh_db" "${fresh_db%.dat}.lst"
}

run_sweep() {
  local round records
  for ((round = 1; round <= runs; ++round)); do
    log "database-size sweep, round $round of $runs"
    for records in $sweep_records; do
      measure "load_$records" "$work/db-$records.dat" 0 "" -- \
        "$kyt" -Info -StdOut "-Base=$work/db-$records.dat"
      measure "weed_$records" "$small $work/db-$records.dat" "0 10" "" -- \
        "$kyt" -All -StdOut "-Base=$work/db-$records.dat" "$small"
    done
  done
}

[[ $skip != main ]] && run_main
[[ $skip != sweep ]] && run_sweep

# --- report ---------------------------------------------------------------------
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo
echo "kyt benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, revision $(git -C "$repo" rev-parse --short HEAD)"
echo "median of $runs alternating runs, each right after read_all of the paths it reads"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shows here)"

if [[ $skip != main ]]; then
  read -r files bytes _ < <("$read_all" "$corpus" | awk '{ print $2, $4 }')
  echo
  echo "corpus $corpus: $files files, $bytes bytes"
  printf '%-14s %8s %8s %8s %8s %8s %10s %10s\n' case "wall s" min max "cpu s" "rss MiB" "wall x r_a" "cpu x r_a"
  base=$(median "$results/read_all.wall")
  base_cpu=$(median "$results/read_all.cpu")
  for name in "${main_cases[@]}"; do
    wall=$(median "$results/$name.wall")
    cpu=$(median "$results/$name.cpu")
    printf '%-14s %8.3f %8.3f %8.3f %8.2f %8s %10s %10s\n' "$name" "$wall" "$(minimum "$results/$name.wall")" \
      "$(maximum "$results/$name.wall")" "$cpu" "$(mib "$(median "$results/$name.rss")")" \
      "$(ratio "$wall" "$base")" "$(ratio "$cpu" "$base_cpu")"
  done
  echo "(cpu s: user + system time, the measure least disturbed by other work on the machine;"
  echo " rmlint hashes on several threads, so its cpu time can exceed its wall time)"
  add=$(median "$results/kyt_add.wall")
  weed=$(median "$results/kyt_weed_half.wall")
  add_cpu=$(median "$results/kyt_add.cpu")
  weed_cpu=$(median "$results/kyt_weed_half.cpu")
  echo
  echo "kyt -Add / read_all: wall $(ratio "$add" "$base"), cpu $(ratio "$add_cpu" "$base_cpu")   (target at most 1.30)"
  echo "kyt weeding against half / read_all: wall $(ratio "$weed" "$base"), cpu $(ratio "$weed_cpu" "$base_cpu")"
  for peer in fdupes jdupes rdfind rmlint; do
    p=$(median "$results/$peer.wall")
    echo "kyt -Add / $peer: $(ratio "$add" "$p")   kyt weeding against half / $peer: $(ratio "$weed" "$p")   (wall; target below 1)"
  done
  echo
  echo "commands:"
  for name in "${main_cases[@]}"; do echo "  $name: ${commands[$name]}"; done
fi

if [[ $skip != sweep ]]; then
  read -r files bytes _ < <("$read_all" "$small" | awk '{ print $2, $4 }')
  echo
  echo "database-size sweep: tree $small ($files files, $bytes bytes), every file's record in each database"
  printf '%-10s %8s %8s %10s %10s %9s %9s %9s\n' records "load s" "weed s" "weed-load" "kyt walk" "rss MiB" "budget" "load rss"
  first_net='' first_walk=''
  for records in $sweep_records; do
    load=$(median "$results/load_$records.wall")
    weed=$(median "$results/weed_$records.wall")
    walk=$(median "$results/weed_$records.walk")
    net=$(awk -v w="$weed" -v l="$load" 'BEGIN { printf "%.4f", w - l }')
    [[ -z $first_net ]] && first_net=$net first_walk=$walk first_records=$records
    budget=$(awk -v r="$records" 'BEGIN { printf "%.1f", (8 * 1048576 + 16 * r) / 1048576 }')
    printf '%-10s %8.3f %8.3f %10.3f %10.2f %9s %9s %9s\n' "$records" "$load" "$weed" "$net" "$walk" \
      "$(mib "$(median "$results/weed_$records.rss")")" "$budget" "$(mib "$(median "$results/load_$records.rss")")"
    last_net=$net last_walk=$walk last_records=$records last_load=$load
  done
  echo "(load: kyt -Info; weed-load: difference of the two medians; kyt walk: kyt's own"
  echo " \"Weeding time needed\", the walk without the load, in hundredths of a second)"
  echo
  echo "weeding excluding load, $last_records / $first_records records: weed-load $(ratio "$last_net" "$first_net")," \
    "kyt walk $(ratio "$last_walk" "$first_walk")   (target at most 1.30)"
  printf 'load of %s records: %.3f s   (target at most 2 s)\n' "$last_records" "$last_load"
  echo "peak RSS weeding against $last_records records: $(mib "$(median "$results/weed_$last_records.rss")") MiB," \
    "budget 8 MiB + 16 B/record = $(awk -v r="$last_records" 'BEGIN { printf "%.1f", (8 * 1048576 + 16 * r) / 1048576 }') MiB"
  echo
  echo "commands:"
  for records in $sweep_records; do
    echo "  load_$records: $kyt -Info -StdOut -Base=$work/db-$records.dat"
    echo "  weed_$records: $kyt -All -StdOut -Base=$work/db-$records.dat $small"
  done
fi
echo
echo "raw figures: $results/*.wall *.cpu *.rss *.walk"
