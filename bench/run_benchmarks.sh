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
#   KYT_BENCH_COLD    1: every run starts with an empty page cache (as root,
#                     it drops the cache before each run), for storage that
#                     is read for the first time; the database-size sweep is
#                     left out
#   KYT_BENCH_SMALL   scale of the small-file tree (200,000 files of 1 to 8 KiB
#                     at 1), weeded beside the corpus; 0 leaves it out (1)
#   KYT_READ_THREADS  threads of the parallel read limit; without it, the
#                     fastest of 2, 4, 8 and 16 in a first pass
#   KYT_THREAD_SWEEP  reader counts to measure kyt -Add with, e.g. "1 2 4 8 16"
#                     (on the small-file tree as well, when it is measured)
#   KYT_BENCH_PEERS   0 leaves fdupes, jdupes, rdfind and rmlint out (1)
#
# Without the cold mode, the hashing limit is measured too: read_all -sha256
# (every file read and hashed with SHA-256) with 1, 2 and 4 threads, the
# fastest of them in each round; kyt -Add (which hashes every file) is set
# against it round by round, on the corpus and on the small-file tree. In
# the cold mode kyt -Add is set against the parallel read round by round,
# and against read_all -sha256 with 16 threads: on storage that reads
# faster than the processors hash, that is the limit.
#   KYT_BASE_KYT      another kyt binary (say, a build of an earlier revision)
#                     measured in the same rounds as base_*, for before and
#                     after figures from one run
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-bench-release
work=${KYT_BENCH_DIR:-/tmp/kyt-bench}
runs=${KYT_BENCH_RUNS:-5}
scale=${KYT_BENCH_SCALE:-1}
sweep_scale=${KYT_SWEEP_SCALE:-0.2}
sweep_records=${KYT_SWEEP_RECORDS:-"10000 10000000"}
skip=${KYT_BENCH_SKIP:-}
cold=${KYT_BENCH_COLD:-0}
small_scale=${KYT_BENCH_SMALL:-1}
read_threads=${KYT_READ_THREADS:-}
thread_sweep=${KYT_THREAD_SWEEP:-}
peers=${KYT_BENCH_PEERS:-1}
if [[ $cold == 1 ]]; then
  if [[ $(id -u) != 0 || ! -w /proc/sys/vm/drop_caches ]]; then
    echo "cold mode drops the page cache before each run: it needs root (and a writable /proc/sys/vm/drop_caches)" >&2
    exit 2
  fi
  skip=sweep
fi
base_kyt=${KYT_BASE_KYT:+$(realpath "$KYT_BASE_KYT")}

# shellcheck source=bench/bench_common.sh
source "$repo/bench/bench_common.sh"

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
tiny=$work/corpus-small-files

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
tiny_key="$(source_key make_corpus.cc) scale $small_scale small-files"
if [[ $skip != main ]]; then
  make_once "$corpus" "$corpus_key" -- "$build/bench/make_corpus" "$corpus" "$scale"
  [[ $small_scale != 0 ]] && make_once "$tiny" "$tiny_key" -- "$build/bench/make_corpus" "$tiny" "$small_scale" small-files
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
  if [[ $cold == 1 ]]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches
  else
    # shellcheck disable=SC2086
    "$read_all" $warm >/dev/null
  fi
  timed "$name" "$work/cwd" "$@"
  if [[ " $ok " != *" $timed_code "* ]]; then
    log "$name: exit code $timed_code from: $*"
    cat "$results/.stderr" >&2
    exit 1
  fi
  grep -a 'Weeding time needed' "$results/.stdout" | awk '{ split($NF, t, ":"); print t[1] * 60 + t[2] }' \
    >>"$results/$name.walk" || true
}


# The parallel read limit: read_all with the number of threads that reads
# the corpus fastest here, found in a first pass unless given.
if [[ $skip != main && -z $read_threads ]]; then
  best=''
  for n in 2 4 8 16; do
    measure "probe_read_$n" "$corpus" 0 "" -- "$read_all" -j "$n" "$corpus"
    t=$(cat "$results/probe_read_$n.wall")
    if [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t read_threads=$n; fi
  done
  log "parallel read limit: $read_threads threads"
fi

# The commands in the order they alternate within a round.
declare -A commands
main_cases=(read_all read_par kyt_add kyt_weed_half fdupes jdupes rdfind rmlint)
fresh_db=$work/run-add.dat
commands[read_all]="$read_all $corpus"
commands[read_par]="$read_all -j $read_threads $corpus"
commands[kyt_add]="$kyt -Add -All -StdOut -Base=$fresh_db $corpus"
commands[kyt_weed_half]="$kyt -All -StdOut -Base=$work/db-half.dat $corpus"
commands[fdupes]="fdupes -r -q $corpus"
commands[jdupes]="jdupes -r -q $corpus"
commands[rdfind]="rdfind -dryrun true -makeresultsfile false $corpus"
# Not to /dev/null: rmlint replaces its output file, and /dev/null with it.
commands[rmlint]="rmlint -T df -o fdupes:$work/results/rmlint.fdupes $corpus"
if [[ -n $base_kyt ]]; then
  main_cases=(read_all read_par kyt_add base_add kyt_weed_half base_weed_half fdupes jdupes rdfind rmlint)
  commands[base_add]="$base_kyt -Add -All -StdOut -Base=$fresh_db $corpus"
  commands[base_weed_half]="$base_kyt -All -StdOut -Base=$work/db-half.dat $corpus"
fi
if [[ $peers == 0 ]]; then
  kept=()
  for name in "${main_cases[@]}"; do
    [[ " fdupes jdupes rdfind rmlint " == *" $name "* ]] || kept+=("$name")
  done
  main_cases=("${kept[@]}")
fi
hash_threads="1 2 4"
[[ $cold == 1 ]] && hash_threads=16
# sweep_and_hash_cases SUFFIX TREE: the thread sweep of kyt -Add on TREE and
# its hashing limit, as cases kyt_add_SUFFIXt<n> and hash_SUFFIXj<n>.
sweep_and_hash_cases() {
  local suffix=$1 tree=$2 n
  for n in $thread_sweep; do
    main_cases+=("kyt_add_${suffix}t$n")
    commands[kyt_add_${suffix}t$n]="$kyt -Add -All -StdOut -Threads=$n -Base=$fresh_db $tree"
  done
  for n in $hash_threads; do
    main_cases+=("hash_${suffix}j$n")
    commands[hash_${suffix}j$n]="$read_all -j $n -sha256 $tree"
  done
}
sweep_and_hash_cases "" "$corpus"
if [[ $small_scale != 0 ]]; then
  main_cases+=(read_all_small read_par_small kyt_add_small)
  commands[read_all_small]="$read_all $tiny"
  commands[read_par_small]="$read_all -j $read_threads $tiny"
  commands[kyt_add_small]="$kyt -Add -All -StdOut -Base=$fresh_db $tiny"
  sweep_and_hash_cases small_ "$tiny"
fi

run_main() {
  local round name warm ok setup
  for ((round = 1; round <= runs; ++round)); do
    log "main comparison, round $round of $runs"
    for name in "${main_cases[@]}"; do
      warm=$corpus ok=0 setup=
      case $name in
        *_small | *_small_*) warm=$tiny ;;&
        kyt_add* | base_add) ok="0 10" setup="rm -f $fresh_db ${fresh_db%.dat}.lst" ;;
        kyt_weed_half | base_weed_half) ok="0 10" warm="$corpus $work/db-half.dat" ;;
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
      if [[ -n $base_kyt ]]; then
        measure "base_load_$records" "$work/db-$records.dat" 0 "" -- \
          "$base_kyt" -Info -StdOut "-Base=$work/db-$records.dat"
        measure "base_weed_$records" "$small $work/db-$records.dat" "0 10" "" -- \
          "$base_kyt" -All -StdOut "-Base=$work/db-$records.dat" "$small"
      fi
    done
  done
}

[[ $skip != main ]] && run_main
[[ $skip != sweep ]] && run_sweep

# --- report ---------------------------------------------------------------------

echo
echo "kyt benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, revision $(git -C "$repo" rev-parse --short HEAD)"
if [[ $cold == 1 ]]; then
  echo "median of $runs alternating runs, each right after the page cache was dropped (cold)"
else
  echo "median of $runs alternating runs, each right after read_all of the paths it reads"
fi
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
  par=$(median "$results/read_par.wall")
  echo "kyt -Add / read_all: wall $(ratio "$add" "$base"), cpu $(ratio "$add_cpu" "$base_cpu")"
  echo "kyt -Add / parallel read limit ($read_threads threads): wall $(ratio "$add" "$par")" \
    "  (target at most $([[ $cold == 1 ]] && echo 1.25 || echo 1.20))"
  if [[ $small_scale != 0 ]]; then
    echo "small-file tree: kyt -Add / parallel read limit: wall" \
      "$(ratio "$(median "$results/kyt_add_small.wall")" "$(median "$results/read_par_small.wall")")   (target at most 1.30)"
  fi
  for n in $thread_sweep; do
    echo "kyt -Add -Threads=$n: wall $(median "$results/kyt_add_t$n.wall") s, cpu $(median "$results/kyt_add_t$n.cpu") s," \
      "peak RSS $(mib "$(median "$results/kyt_add_t$n.rss")") MiB"
  done
  echo "kyt weeding against half / read_all: wall $(ratio "$weed" "$base"), cpu $(ratio "$weed_cpu" "$base_cpu")"
  echo
  # best_of FILE NAME...: the fastest of the named cases in each round, to FILE.
  best_of() {
    local out=$1
    shift
    local files=()
    for name in "$@"; do files+=("$results/$name.wall"); done
    paste "${files[@]}" | awk '{ m = $1; for (i = 2; i <= NF; ++i) if ($i < m) m = $i; print m }' >"$out"
  }
  hash_cases() { for n in $hash_threads; do printf '%s ' "$1$n"; done; }
  if [[ $cold == 1 ]]; then
    echo "kyt -Add / read with $read_threads threads, cold, per round: $(round_ratio "$results/kyt_add.wall" "$results/read_par.wall")" \
      "  (target at most 1.15)"
    for n in $thread_sweep; do
      echo "kyt -Add -Threads=$n / read with $read_threads threads, cold, per round:" \
        "$(round_ratio "$results/kyt_add_t$n.wall" "$results/read_par.wall")"
    done
    echo "kyt -Add / read and SHA-256 with 16 threads, cold, per round:" \
      "$(round_ratio "$results/kyt_add.wall" "$results/hash_j16.wall")"
  else
    # shellcheck disable=SC2046
    best_of "$results/hash_best.wall" $(hash_cases hash_j)
    echo "hashing limit (read_all -sha256, best of $hash_threads threads in each round): median $(median "$results/hash_best.wall") s"
    echo "kyt -Add / hashing limit, per round: $(round_ratio "$results/kyt_add.wall" "$results/hash_best.wall")   (target at most 1.15)"
    for n in $thread_sweep; do
      echo "kyt -Add -Threads=$n / hashing limit, per round: $(round_ratio "$results/kyt_add_t$n.wall" "$results/hash_best.wall")"
    done
    if [[ $small_scale != 0 ]]; then
      # shellcheck disable=SC2046
      best_of "$results/hash_small_best.wall" $(hash_cases hash_small_j)
      echo "small-file tree: hashing limit median $(median "$results/hash_small_best.wall") s;" \
        "kyt -Add / hashing limit, per round: $(round_ratio "$results/kyt_add_small.wall" "$results/hash_small_best.wall")   (target at most 1.2)"
      for n in $thread_sweep; do
        echo "small-file tree: kyt -Add -Threads=$n / hashing limit, per round:" \
          "$(round_ratio "$results/kyt_add_small_t$n.wall" "$results/hash_small_best.wall")"
      done
    fi
  fi
  for peer in fdupes jdupes rdfind rmlint; do
    [[ $peers == 0 ]] && continue
    p=$(median "$results/$peer.wall")
    echo "kyt -Add / $peer: $(ratio "$add" "$p")   kyt weeding against half / $peer: $(ratio "$weed" "$p")   (wall; target below 1)"
  done
  if [[ -n $base_kyt ]]; then
    echo "kyt / base: -Add wall $(ratio "$add" "$(median "$results/base_add.wall")")," \
      "cpu $(ratio "$add_cpu" "$(median "$results/base_add.cpu")");" \
      "weeding against half wall $(ratio "$weed" "$(median "$results/base_weed_half.wall")")," \
      "cpu $(ratio "$weed_cpu" "$(median "$results/base_weed_half.cpu")")"
  fi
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
  if [[ -n $base_kyt ]]; then
    for records in $sweep_records; do
      echo "base at $records records: load $(median "$results/base_load_$records.wall") s," \
        "weed $(median "$results/base_weed_$records.wall") s, kyt walk $(median "$results/base_weed_$records.walk")," \
        "peak RSS $(mib "$(median "$results/base_weed_$records.rss")") MiB;" \
        "kyt / base weed $(ratio "$(median "$results/weed_$records.wall")" "$(median "$results/base_weed_$records.wall")")"
    done
  fi
  echo
  echo "commands:"
  for records in $sweep_records; do
    echo "  load_$records: $kyt -Info -StdOut -Base=$work/db-$records.dat"
    echo "  weed_$records: $kyt -All -StdOut -Base=$work/db-$records.dat $small"
  done
fi
echo
echo "raw figures: $results/*.wall *.cpu *.rss *.walk"
